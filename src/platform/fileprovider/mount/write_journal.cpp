/*
 * Keeps each written buffer and its JSON record as two files that share one random key, with the
 * suffix telling them apart. A caller takes a buffer from new_buffer, and record flushes its bytes
 * before it puts the record in place; rewrite replaces the record alone. At the next start, open
 * sorts the folder's files by suffix, pairs records with data and returns the pairs as entries.
 * The object holds just the folder's path: the files themselves are the journal's state.
 */
#include "platform/fileprovider/mount/write_journal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <set>

#include "core/hash/sha256.h"
#include "core/json/codec.h"
#include "core/json/record.h"
#include "path/owner_only.h"

namespace kestro::platform::fileprovider::mount {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDataSuffix = ".data";
constexpr std::string_view kRecordSuffix = ".json";
constexpr std::string_view kCopySuffix = ".copy";
// Counted in hex digits, two for each random byte, so it must stay even: 32 digits come from 16
// bytes.
constexpr std::size_t kKeyLength = 32;

// The record as it is written. The fields after `item` came later: a record without them is
// an earlier version's, read as a written file.
struct RecordFile {
  std::string parent;
  std::vector<std::string> parent_path;
  std::string name;
  std::optional<std::string> item;
  std::optional<std::int64_t> size = {};
  std::optional<std::string> sha256 = {};
  std::optional<std::string> state = {};
  std::optional<std::uint32_t> tries = {};
  std::optional<std::string> last_error = {};
  std::optional<std::string> taken_from = {};
  std::optional<std::vector<std::string>> earlier = {};
  std::optional<bool> earlier_forgotten = {};

  static constexpr auto json_description() {
    return json::record<RecordFile>(
        "MountWriteRecord", json::field("parent", &RecordFile::parent),
        json::field("parent_path", &RecordFile::parent_path),
        json::field("name", &RecordFile::name), json::field("item", &RecordFile::item),
        json::field("size", &RecordFile::size).omit_if_absent(),
        json::field("sha256", &RecordFile::sha256).omit_if_absent(),
        json::field("state", &RecordFile::state).omit_if_absent(),
        json::field("tries", &RecordFile::tries).omit_if_absent(),
        json::field("last_error", &RecordFile::last_error).omit_if_absent(),
        json::field("taken_from", &RecordFile::taken_from).omit_if_absent(),
        json::field("earlier", &RecordFile::earlier).omit_if_absent(),
        json::field("earlier_forgotten", &RecordFile::earlier_forgotten).omit_if_absent());
  }
};

RecordFile record_of(const JournalEntry& entry) {
  RecordFile file{entry.parent, entry.parent_path, entry.name, entry.item};
  file.size = entry.size;
  file.sha256 = entry.digest;
  file.state = std::string(write_state_name(entry.state));
  file.tries = entry.tries;
  file.last_error = entry.last_error;
  file.taken_from = entry.taken_from;
  // An empty list and a false flag are left out of the record; entry_of turns their absence back
  // into the same values.
  if (!entry.earlier_digests.empty()) file.earlier = entry.earlier_digests;
  if (entry.earlier_forgotten) file.earlier_forgotten = true;
  return file;
}

// An earlier run's record as an entry; none when it names a state this version does not know.
std::optional<JournalEntry> entry_of(std::string key, RecordFile&& file) {
  JournalEntry entry{std::move(key), std::move(file.parent), std::move(file.parent_path),
                     std::move(file.name), std::move(file.item)};
  entry.size = file.size;
  entry.digest = std::move(file.sha256);
  // Without a state the entry keeps its default, Written. An unknown name yields no entry, and
  // open then sets the record aside.
  if (file.state) {
    const std::optional<WriteState> state = write_state_named(*file.state);
    if (!state) return std::nullopt;
    entry.state = *state;
  }
  entry.tries = file.tries.value_or(0);
  entry.last_error = std::move(file.last_error);
  entry.taken_from = std::move(file.taken_from);
  entry.earlier_digests = std::move(file.earlier).value_or(std::vector<std::string>());
  entry.earlier_forgotten = file.earlier_forgotten.value_or(false);
  return entry;
}

// Takes just what new_key makes, lower-case digits included, so open passes over files with other
// names.
bool is_key(std::string_view text) {
  if (text.size() != kKeyLength) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Result<std::string> new_key() {
  std::array<unsigned char, kKeyLength / 2> bytes{};
  std::size_t got = 0;
  // getrandom may give fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // until the array is full.
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      return fail(fmt::format("no random bytes for a write buffer: {}", std::strerror(errno)));
    got += static_cast<std::size_t>(n);
  }
  std::string key;
  // Padded to two digits: byte 10 becomes "0a". Unpadded, the key could come out short and is_key
  // would reject it.
  for (unsigned char b : bytes) key += fmt::format("{:02x}", b);
  return key;
}

}  // namespace

fs::path WriteJournal::data_path(const std::string& key) const {
  return dir_ / (key + std::string(kDataSuffix));
}

fs::path WriteJournal::copy_path(const std::string& key) const {
  return dir_ / (key + std::string(kCopySuffix));
}

fs::path WriteJournal::record_path(const std::string& key) const {
  return dir_ / (key + std::string(kRecordSuffix));
}

// Entries are appended to `found` in key order, which says nothing about when they were written.
Result<std::unique_ptr<WriteJournal>> WriteJournal::open(const fs::path& dir,
                                                         std::vector<JournalEntry>& found) {
  struct stat st {};
  // lstat looks at the link itself, where stat would follow it and see a folder. A path that does
  // not exist yet passes on to ensure_private_dir.
  if (::lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    return fail(
        fmt::format("{} is not a folder (a link?): the mount keeps no writes there", dir.string()));
  KESTRO_TRY(path::ensure_private_dir(dir));
  auto journal = std::unique_ptr<WriteJournal>(new WriteJournal(dir));
  std::error_code ec;
  std::set<std::string> data_keys;
  std::set<std::string> record_keys;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string file = entry.path().filename().string();
    // Cut at the first dot, "<key>.unreadable" also gives a valid key, but it matches none of the
    // three suffixes below and stays untouched.
    const std::string key = file.substr(0, file.find('.'));
    if (!is_key(key) || !entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
    if (file == key + std::string(kDataSuffix)) data_keys.insert(key);
    if (file == key + std::string(kCopySuffix)) fs::remove(entry.path(), ec);
    if (file == key + std::string(kRecordSuffix)) record_keys.insert(key);
  }
  // Starts after the whole listing, because a folder lists in no set order and a record may come
  // before its data.
  for (const std::string& key : record_keys) {
    std::string text;
    const int read = path::read_file_no_follow(journal->record_path(key), text);
    auto record = read == 0 ? json::read_text<RecordFile>(text)
                            : Result<RecordFile>(fail(std::strerror(read)));
    std::optional<JournalEntry> entry;
    if (record && data_keys.contains(key) && !record->name.empty())
      entry = entry_of(key, std::move(*record));
    if (!entry) {
      // Kept for a person to look at, never read again.
      journal->set_aside(key);
      // Keeps the data out of the final sweep, which would delete it if set_aside could not rename
      // it.
      data_keys.erase(key);
      continue;
    }
    found.push_back(std::move(*entry));
    data_keys.erase(key);
  }
  // What is left was never closed (or was taken already): nothing to keep.
  for (const std::string& key : data_keys) fs::remove(journal->data_path(key), ec);
  return journal;
}

Result<std::shared_ptr<WriteBuffer>> WriteJournal::new_buffer() {
  KESTRO_ASSIGN_OR_RETURN(std::string key, new_key());
  const fs::path path = data_path(key);
  // O_EXCL makes a key already in use an error instead of opening another write's bytes.
  const int fd =
      ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0)
    return fail(
        fmt::format("cannot make a write buffer in {}: {}", dir_.string(), std::strerror(errno)));
  return std::make_shared<WriteBuffer>(std::move(key), path.string(), fd);
}

Status WriteJournal::record(const JournalEntry& entry, const WriteBuffer& buffer) {
  // Comes before the record, which must not name bytes that a crash could still lose. If it fails,
  // an earlier record stays as it was.
  if (::fdatasync(buffer.fd) != 0)
    return fail(
        fmt::format("cannot flush the write buffer {}: {}", buffer.path, std::strerror(errno)));
  // The buffer's key replaces whatever key the caller's entry has, so record and data pair up in
  // open.
  JournalEntry named = entry;
  named.key = buffer.key;
  return rewrite(named);
}

// Uses the entry's own key, unlike record, so the caller must have filled it in.
Status WriteJournal::rewrite(const JournalEntry& entry) {
  return path::write_file_atomically(record_path(entry.key), json::write(record_of(entry)));
}

void WriteJournal::set_aside(const std::string& key) {
  std::error_code ec;
  fs::rename(record_path(key), dir_ / (key + ".unreadable"), ec);
  if (fs::exists(data_path(key), ec))
    fs::rename(data_path(key), dir_ / (key + ".unreadable-data"), ec);
}

bool WriteJournal::committed_bytes_intact(const JournalEntry& entry) const {
  if (!entry.size && !entry.digest) return true;
  const fs::path path = data_path(entry.key);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // The cheap check goes first: with 4096 recorded and 5000 bytes in the file, the answer is no
  // without hashing.
  if (entry.size && static_cast<std::int64_t>(st.st_size) != *entry.size) return false;
  if (!entry.digest) return true;
  auto digest = hash::Sha256::of_file(path);
  // A file that cannot be hashed counts as not intact.
  return digest && *digest == *entry.digest;
}

bool WriteJournal::has_record(const std::string& key) const {
  std::error_code ec;
  // A missing file leaves `ec` clear, so an error here means the lookup itself failed. The answer
  // is then yes, as the record may exist.
  return fs::exists(record_path(key), ec) || ec;
}

void WriteJournal::remove_record(const std::string& key) {
  std::error_code ec;
  fs::remove(record_path(key), ec);
}

void WriteJournal::remove(const std::string& key) {
  std::error_code ec;
  // The record goes first: if the run ends between the two, open finds data alone and removes it.
  // The other way round, it would set aside a record without data.
  fs::remove(record_path(key), ec);
  fs::remove(data_path(key), ec);
}

}  // namespace kestro::platform::fileprovider::mount
