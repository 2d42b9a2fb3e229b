// The one writer of the listings of a set of node syncs (a cycle's node syncs, or a single
// node sync): the syncs fetch their listings in parallel and hand each over with `submit`,
// which returns at once; the writer's own thread writes them and calls each listing's `done`
// once its rows are committed, or with the error once they cannot be. `write` is the same,
// waiting. A
// listing's `written`, when given, is called as soon as its rows stand in the open
// transaction: from then on the writer reads nothing of its `files` and `folders` (the caller
// may free them), only its `scope` and `folder_id` until its `done`.
//
// Writes are grouped: the writer's thread opens one immediate transaction, writes the listings
// handed over (files then folders of each, as the file and folder writers define them) as they
// come, and commits once it holds about `kRowsPerTransaction` rows, once `kTransactionSpan`
// has passed since the transaction began, or as soon as nothing is left to write and someone
// waits for the commit (`commit_soon`, or a `write` under way). Node syncs therefore never
// compete with each other for the database's write lock; only other writers (the extension,
// the job processors) do. A begin that meets their lock ("database is locked" once the busy
// timeout is spent) is tried again, `kBeginAttempts` times in all, with a short pause in
// between; only then, or when the commit fails, are the group's listings not written. After a
// commit, each listing's records (resolved temporary files, changed containers) are made in the
// order the listings came in, then the listings' `done` are called in that order; a group that
// rolled back records nothing.
//
// The writer keeps its upserts prepared for as long as it lives, and the transaction's
// knowledge of temporary rows (listing_statements.h).
//
// Durability stays that of every other write: each group commits as any transaction of the
// connection does (its synchronous setting is not touched), job rows it rewrites included.
//
// A listing that could not be written is logged (WARN "Failed to write listed files" and
// "Failed to write listed folders", target "kestro_desktop_lib::sync::node_sync", with the
// folder id and the error) and answered with that error: its node sync counts as incomplete,
// so no sweep follows it, and its subfolders are not walked.
//
// Threads: `submit`, `write` and `commit_soon` may be called from any number of threads at
// once; the connection is used by the writer's thread only while a listing is to be written,
// and no one else may use it then. When the writer's thread cannot be started, each call
// writes its listing on the caller's thread, one at a time. The destructor writes what was
// handed over, then ends the thread. `done` runs on the writer's thread and must not call
// back into the writer. The listings, their pending sets and the environment are borrowed and
// must outlive their `done`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/runtime/thread.h"
#include "db/sqlite/connection.h"
#include "jobs/mutations/pending_set.h"
#include "kestro/api/storage/node.h"
#include "sync/writers/listed_file.h"
#include "sync/writers/listing_scope.h"
#include "sync/writers/listing_statements.h"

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
  static constexpr std::size_t kRowsPerTransaction = 2000;
  static constexpr std::chrono::milliseconds kTransactionSpan{50};
  static constexpr int kBeginAttempts = 5;

  using Done = std::function<void(const Status& committed)>;
  using Written = std::function<void()>;

  ListingWriter(db::Connection& connection, const WriterEnvironment& env);
  ~ListingWriter();
  ListingWriter(const ListingWriter&) = delete;
  ListingWriter& operator=(const ListingWriter&) = delete;

  // Hands the listing over; `written()` once its rows are in the open transaction (before
  // `done`, and not for a listing whose transaction could not begin), `done(ok())` once they
  // are committed, `done` with the error once they cannot be.
  void submit(const ListingWrite& listing, Done done, Written written = {});
  // Once the listing's rows are committed, or with the error that kept them out.
  Status write(const ListingWrite& listing);
  // Commit what is written as soon as nothing else is left to write.
  void commit_soon();

 private:
  struct Entry {
    const ListingWrite* listing = nullptr;
    Done done;
    Written written;
    std::uint64_t number = 0;  // in the order handed over, from 0
  };

  // The entries of the open transaction and their after-commit records.
  struct Group;

  void run();
  // One transaction: `batch`, then (with `take_more`) what is handed over while it is open.
  void write_group(std::deque<Entry> batch, bool take_more);
  void write_entry(Group& group, const Entry& entry);

  db::Connection& connection_;
  // The upserts are prepared once for the writer's life, not once per row.
  ListingStatements statements_;
  WriterEnvironment env_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Entry> queue_;
  std::uint64_t submitted_ = 0;  // entries handed over so far
  // Entries numbered below this are waited for: the group that holds one commits as soon as
  // nothing else is left to write. (A flag cleared at each commit lost the wish of a caller
  // whose entry came just after that commit had begun.)
  std::uint64_t commit_wanted_below_ = 0;
  bool stopping_ = false;
  std::mutex inline_mutex_;  // without a thread: one caller writes at a time
  runtime::Thread thread_;   // last: started once everything above is ready
};

}  // namespace kestro::sync
