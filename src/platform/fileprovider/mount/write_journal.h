// The mount's write journal: what was written in the folder and is not yet the service's
// version of the file, kept on disk so that no close() that returned 0 is lost to a crash or a
// kill, and so that the folder reads the written bytes until the service shows them.
//
// The journal is one owner-only folder ("mount-writes" of the domain's temporary folder). Each
// write buffer is a file "<key>.data" there; once a writer's close or fsync has committed it, a
// record "<key>.json" names where it belongs: the parent's identifier, the parent's path of
// names from the root (the parent may have been made here, under an identifier the service
// replaces), the file's name, the item's identifier (once the extension has one: a temporary
// one for a new file), the size and SHA-256 of the committed bytes, and the file's state
// (write_state.h) with its tries and last error. A record is written whole or not at all (a
// new file renamed over the old), after the buffer's bytes are on disk; record and buffer go
// once the file is confirmed (the service's version is the one written).
//
// The committed size and digest tell what a close committed from what a writer cut short by
// an error (a killed process, a lost connection) wrote after it: `committed_bytes_intact`
// checks them before an earlier run's bytes are handed over. Records of an earlier version of
// the mount, which have none of the new fields, read as written files whose bytes stand.
//
// `open` refuses a journal folder that is a link or not a folder, and returns what an earlier
// run left: every readable record with its buffer. Buffers without a record are leftovers of
// writes never committed and are removed, as are read copies; unreadable records are set aside
// under
// ".unreadable", never deleted. Not thread-safe: the mount calls it under its own lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error/error.h"
#include "platform/fileprovider/mount/node_table.h"
#include "platform/fileprovider/mount/write_state.h"

namespace kestro::platform::fileprovider::mount {

struct JournalEntry {
  std::string key;
  std::string parent;                    // the parent folder's identifier
  std::vector<std::string> parent_path;  // the parent's names from the root
  std::string name;
  std::optional<std::string> item;  // the file's identifier, once it has one
  // The committed bytes: none in a record of an earlier version of the mount.
  std::optional<std::int64_t> size = {};
  std::optional<std::string> digest = {};  // SHA-256, lower-case hex
  WriteState state = WriteState::Written;
  std::uint32_t tries = 0;
  std::optional<std::string> last_error = {};
  // The item's content version (its bytes as text) when the extension took the bytes.
  std::optional<std::string> taken_from = {};
  // The digests of earlier bytes the extension took for the file (their uploads may land first).
  std::vector<std::string> earlier_digests = {};
  // More were taken than `earlier_digests` holds (node_table.h, `WriteBack`).
  bool earlier_forgotten = false;
};

class WriteJournal {
 public:
  // Opens (makes) the journal folder; `found` gets the entries of earlier runs.
  static Result<std::unique_ptr<WriteJournal>> open(const std::filesystem::path& dir,
                                                    std::vector<JournalEntry>& found);

  const std::filesystem::path& dir() const { return dir_; }

  // A new, empty, owner-only buffer with a key of its own.
  Result<std::shared_ptr<WriteBuffer>> new_buffer();
  // Flushes the buffer's bytes to disk, then writes its record.
  Status record(const JournalEntry& entry, const WriteBuffer& buffer);
  // Removes an entry's record (its buffer stays while someone holds it).
  void remove_record(const std::string& key);
  // Writes the record alone (the buffer's bytes are on disk already).
  Status rewrite(const JournalEntry& entry);
  // Whether the entry has a record (a close or fsync kept what it had).
  bool has_record(const std::string& key) const;
  // Removes an entry of an earlier run: its record and its buffer.
  void remove(const std::string& key);
  // Sets an entry aside for a person to look at (".unreadable"): it is never read again.
  void set_aside(const std::string& key);
  // Whether the entry's buffer holds the bytes its record says were committed (an entry of an
  // earlier version of the mount, which says nothing, does).
  bool committed_bytes_intact(const JournalEntry& entry) const;
  std::filesystem::path data_path(const std::string& key) const;
  // Where a confirmed buffer goes when it becomes the file's read copy ("<key>.copy"): out of
  // the journal's buffers. An earlier run's copies are removed by `open`.
  std::filesystem::path copy_path(const std::string& key) const;

 private:
  explicit WriteJournal(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path record_path(const std::string& key) const;

  std::filesystem::path dir_;
};

}  // namespace kestro::platform::fileprovider::mount
