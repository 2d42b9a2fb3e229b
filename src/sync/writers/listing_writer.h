// The one writer of the listings of a set of node syncs (a cycle's node syncs, or a single
// node sync): the syncs fetch their listings in parallel and hand each to `write`, which
// returns once that listing's rows are committed, or once they cannot be.
//
// Writes are grouped: whoever finds the writer idle writes every listing handed over so far
// (up to `kMaxListingsPerTransaction`) in one immediate transaction, files then folders of each
// listing as the file and folder writers define them, and commits it; the others wait for
// that commit and the next group begins. Node syncs therefore never compete with each other
// for the database's write lock; only other writers (the extension, the job processors) do.
// A begin that meets their lock ("database is locked" once the busy timeout is spent) is tried
// again, `kBeginAttempts` times in all, with a short pause in between; only then, or when the
// commit fails, are the group's listings not written. After a commit, each listing's records
// (resolved temporary files, changed containers) are made in the order the listings came in;
// a group that rolled back records nothing.
//
// The writer keeps its statements prepared for as long as it lives (db::KeptStatements).
//
// Durability stays that of every other write: each group commits as any transaction of the
// connection does (its synchronous setting is not touched), job rows it rewrites included.
//
// A listing that could not be written is logged (WARN "Failed to write listed files" and
// "Failed to write listed folders", target "kestro_desktop_lib::sync::node_sync", with the
// folder id and the error) and answered false: its node sync counts as incomplete, so no sweep
// follows it, and its subfolders are not walked.
//
// Threads: `write` may be called from any number of threads at once; the connection is used by
// one of them at a time, so no one else may use it while the writer exists. The pending sets
// and the environment are borrowed and must outlive the calls.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "db/sqlite/connection.h"
#include "kestro/api/storage/node.h"
#include "mutations/pending_set.h"
#include "sync/writers/listed_file.h"
#include "sync/writers/listing_scope.h"

namespace kestro::sync {

struct ListingWrite {
  ListingScope scope;
  std::span<const ListedFile> files;
  std::span<const api::Folder> folders;
  mutations::PendingSet* pending = nullptr;
  std::string_view folder_id;  // the listed folder, for the log
};

class ListingWriter {
 public:
  static constexpr std::size_t kMaxListingsPerTransaction = 32;
  static constexpr int kBeginAttempts = 5;

  ListingWriter(db::Connection& connection, const WriterEnvironment& env);
  ListingWriter(const ListingWriter&) = delete;
  ListingWriter& operator=(const ListingWriter&) = delete;

  // True once the listing's rows are committed.
  bool write(const ListingWrite& listing);

 private:
  struct Entry {
    const ListingWrite* listing = nullptr;
    bool done = false;
    bool written = false;
  };

  void write_group(const std::vector<Entry*>& group);

  db::Connection& connection_;
  // The writers' statements are prepared once for the writer's life, not once per row.
  db::KeptStatements kept_;
  WriterEnvironment env_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Entry*> queue_;
  bool writing_ = false;
};

}  // namespace kestro::sync
