/*
 * Stores each write buffer as two files that share one random key, so that a later run can pair
 * them again. new_buffer makes the data file, and record flushes it and then puts the JSON beside
 * it. open sorts the folder's files by key, hands back the complete pairs and clears the other
 * buffers away. The object holds only the folder path; the rest of the state is on disk.
 */
#include "platform/fileprovider/fuse/write_journal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <set>

#include "core/json/codec.h"
#include "core/json/record.h"
#include "path/owner_only.h"

namespace kestro::platform::fileprovider::mount {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDataSuffix = ".data";
constexpr std::string_view kRecordSuffix = ".json";
// Hex digits in a key: 16 random bytes, two digits each. With another length, open would pass over
// the files that earlier runs named.
constexpr std::size_t kKeyLength = 32;

// The record as it is written.
struct RecordFile {
  std::string parent;
  std::vector<std::string> parent_path;
  std::string name;
  std::optional<std::string> item;

  static constexpr auto json_description() {
    return json::record<RecordFile>(
        "MountWriteRecord", json::field("parent", &RecordFile::parent),
        json::field("parent_path", &RecordFile::parent_path),
        json::field("name", &RecordFile::name), json::field("item", &RecordFile::item));
  }
};

// Accepts only lowercase digits, as new_key prints them, so that open leaves foreign files alone.
bool is_key(std::string_view text) {
  if (text.size() != kKeyLength) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Result<std::string> new_key() {
  std::array<unsigned char, kKeyLength / 2> bytes{};
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted, so the loop resumes at `got`.
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(fmt::format("no random bytes for a write buffer: {}", std::strerror(errno)));
    got += static_cast<std::size_t>(n);
  }
  std::string key;
  for (unsigned char b : bytes) key += fmt::format("{:02x}", b);
  return key;
}

}  // namespace

fs::path WriteJournal::data_path(const std::string& key) const {
  return dir_ / (key + std::string(kDataSuffix));
}

fs::path WriteJournal::record_path(const std::string& key) const {
  return dir_ / (key + std::string(kRecordSuffix));
}

Result<std::unique_ptr<WriteJournal>> WriteJournal::open(const fs::path& dir,
                                                         std::vector<JournalEntry>& found) {
  struct stat st {};
  // lstat does not follow the link, so even a link to a real folder is refused; a missing folder
  // goes on to ensure_private_dir.
  if (::lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    return fail(fmt::format("{} is not a folder (a link?): the mount keeps no writes there",
                            dir.string()));
  KESTRO_TRY(path::ensure_private_dir(dir));
  auto journal = std::unique_ptr<WriteJournal>(new WriteJournal(dir));
  std::error_code ec;
  std::set<std::string> data_keys;
  std::set<std::string> record_keys;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string file = entry.path().filename().string();
    // Files set aside earlier also yield a valid key here, but they match neither suffix below and
    // stay untouched.
    const std::string key = file.substr(0, file.find('.'));
    // is_regular_file follows links, hence the separate is_symlink test.
    if (!is_key(key) || !entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
    if (file == key + std::string(kDataSuffix)) data_keys.insert(key);
    if (file == key + std::string(kRecordSuffix)) record_keys.insert(key);
  }
  for (const std::string& key : record_keys) {
    std::string text;
    const int read = path::read_file_no_follow(journal->record_path(key), text);
    auto record = read == 0 ? json::read_text<RecordFile>(text)
                            : Result<RecordFile>(fail(std::strerror(read)));
    // `record` must be tested first, since its name can be read only after a successful parse.
    if (!record || !data_keys.contains(key) || record->name.empty()) {
      // Kept for a person to look at, never read again.
      fs::rename(journal->record_path(key), dir / (key + ".unreadable"), ec);
      if (data_keys.contains(key)) fs::rename(journal->data_path(key), dir / (key + ".unreadable-data"), ec);
      data_keys.erase(key);
      continue;
    }
    found.push_back(JournalEntry{key, std::move(record->parent), std::move(record->parent_path),
                                 std::move(record->name), std::move(record->item)});
    // Claimed buffers must leave the set, because the last loop deletes whatever is still in it.
    data_keys.erase(key);
  }
  // What is left was never closed (or was taken already): nothing to keep.
  for (const std::string& key : data_keys) fs::remove(journal->data_path(key), ec);
  return journal;
}

Result<std::shared_ptr<WriteBuffer>> WriteJournal::new_buffer() {
  KESTRO_ASSIGN_OR_RETURN(std::string key, new_key());
  const fs::path path = data_path(key);
  // O_EXCL turns a key clash into an error instead of opening a buffer that already exists.
  const int fd =
      ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0)
    return fail(fmt::format("cannot make a write buffer in {}: {}", dir_.string(),
                            std::strerror(errno)));
  return std::make_shared<WriteBuffer>(std::move(key), path.string(), fd);
}

Status WriteJournal::record(const JournalEntry& entry, const WriteBuffer& buffer) {
  // With the order reversed, a crash could leave a record for bytes that never reached the disk.
  if (::fdatasync(buffer.fd) != 0)
    return fail(fmt::format("cannot flush the write buffer {}: {}", buffer.path,
                            std::strerror(errno)));
  RecordFile file{entry.parent, entry.parent_path, entry.name, entry.item};
  return path::write_file_atomically(record_path(buffer.key), json::write(file));
}

bool WriteJournal::has_record(const std::string& key) const {
  std::error_code ec;
  // A failed lookup counts as a record, so an error is not reported as absence.
  return fs::exists(record_path(key), ec) || ec;
}

void WriteJournal::remove_record(const std::string& key) {
  std::error_code ec;
  fs::remove(record_path(key), ec);
}

void WriteJournal::remove(const std::string& key) {
  std::error_code ec;
  // The record goes first: a crash in between leaves a lone buffer, which open deletes, while a
  // lone record would be set aside as unreadable.
  fs::remove(record_path(key), ec);
  fs::remove(data_path(key), ec);
}

}  // namespace kestro::platform::fileprovider::mount
