// The mount's write journal: what was written in the folder and not yet taken by the
// extension, kept on disk so that no close() that returned 0 is lost to a crash or a kill.
//
// The journal is one owner-only folder ("mount-writes" of the domain's temporary folder). Each
// write buffer is a file "<key>.data" there; once a writer's close has flushed it, a record
// "<key>.json" names where it belongs: the parent's identifier, the parent's path of names
// from the root (the parent may have been made here, under an identifier the service replaces),
// the file's name, and the item's identifier when the file existed before. A record is
// written whole or not at all (a new file renamed over the old), after the buffer's bytes are
// on disk; it goes once the extension has taken the contents.
//
// `open` refuses a journal folder that is a link or not a folder, and returns what an earlier
// run left: every readable record with its buffer. Buffers without a record are leftovers of
// writes never closed and are removed; unreadable records are set aside under ".unreadable",
// never deleted. Not thread-safe: the mount calls it under its own lock.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error/error.h"
#include "platform/fileprovider/fuse/node_table.h"

namespace kestro::platform::fileprovider::mount {

struct JournalEntry {
  std::string key;
  std::string parent;                    // the parent folder's identifier
  std::vector<std::string> parent_path;  // the parent's names from the root
  std::string name;
  std::optional<std::string> item;       // the file's identifier when it existed before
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
  // Whether the entry has a record (a close or fsync kept what it had).
  bool has_record(const std::string& key) const;
  // Removes an entry of an earlier run: its record and its buffer.
  void remove(const std::string& key);
  std::filesystem::path data_path(const std::string& key) const;

 private:
  explicit WriteJournal(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path record_path(const std::string& key) const;

  std::filesystem::path dir_;
};

}  // namespace kestro::platform::fileprovider::mount
