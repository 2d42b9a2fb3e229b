/*
 * Queues listings from many threads and writes them in shared transactions on one thread. An entry
 * passes from submit through queue_ to run, which hands the whole queue to write_group; that keeps
 * taking new entries until a limit or a commit wish ends the group, then commits, makes the
 * records and answers each done. mutex_ guards the queue, the numbering, the commit wish and the
 * stop flag, and is released while rows are written or callbacks run. Without a thread, submit
 * runs write_group itself under inline_mutex_.
 */
#include "sync/writers/listing_writer.h"

#include <sqlite3.h>

#include <string>
#include <thread>
#include <utility>

#include "core/error/causes.h"
#include "core/log/log.h"
#include "db/sqlite/transaction.h"
#include "sync/log_targets.h"
#include "sync/writers/file_writer.h"
#include "sync/writers/folder_writer.h"
#include "sync/writers/listing_transaction.h"

namespace kestro::sync {
namespace {

// Between two attempts at the write lock; the busy timeout of the connection already waited.
constexpr std::chrono::milliseconds kBeginPause{20};

bool is_busy(const Error& error) {
  const auto* cause = error.find<SqliteCause>();
  return cause != nullptr && (cause->code == SQLITE_BUSY || cause->code == SQLITE_LOCKED);
}

Result<db::ImmediateTransaction> begin_with_retry(db::Connection& connection) {
  for (int attempt = 1;; ++attempt) {
    Result<db::ImmediateTransaction> transaction = begin_listing_transaction(connection);
    // Success is tested first, so error() is read only from a failed result; an error other than
    // busy or locked returns at once.
    if (transaction || attempt >= ListingWriter::kBeginAttempts || !is_busy(transaction.error())) {
      return transaction;
    }
    KESTRO_LOG_DEBUG(kNodeSyncTarget, "Database busy, trying the listing write again",
                     log::field("attempt", attempt), log::field("error", transaction.error()));
    // The pause grows with the attempt: 20, 40, 60 and 80 ms, so five attempts sleep 200 ms in
    // total besides the connection's own busy timeout.
    std::this_thread::sleep_for(kBeginPause * attempt);
  }
}

void log_not_written(const ListingWrite& listing, const Error& error) {
  KESTRO_LOG_WARN(kNodeSyncTarget, "Failed to write listed files",
                  log::field("folder_id", listing.folder_id), log::field("error", error));
  KESTRO_LOG_WARN(kNodeSyncTarget, "Failed to write listed folders",
                  log::field("folder_id", listing.folder_id), log::field("error", error));
}

}  // namespace

// An entry joins entries before it is written and gets its record only afterwards, so the two
// vectors match in length only once the write loop has ended normally.
struct ListingWriter::Group {
  // What one listing leaves to record once its group has committed.
  struct AfterCommit {
    std::vector<std::string> resolved_temps;
    std::vector<std::string> changed_containers;
  };

  std::vector<Entry> entries;
  std::vector<AfterCommit> records;  // one per written entry, in the same order
  std::size_t rows = 0;
};

ListingWriter::ListingWriter(db::Connection& connection, const WriterEnvironment& env)
    : connection_(connection), env_(env) {
  Result<runtime::Thread> thread =
      runtime::spawn(runtime::ThreadOptions{"listing-writer"}, [this] { run(); });
  if (thread) {
    thread_ = std::move(*thread);
  } else {
    KESTRO_LOG_WARN(kNodeSyncTarget, "Listing writer thread did not start, writing inline",
                    log::field("error", thread.error()));
  }
}

ListingWriter::~ListingWriter() {
  {
    // Setting the flag under the mutex keeps the notification from falling between the writer's
    // check of its condition and its sleep.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ListingWriter::submit(const ListingWrite& listing, Done done, Written written) {
  // thread_ is assigned only in the constructor, so callers can test it here without a lock.
  if (!thread_.joinable()) {
    std::lock_guard inline_lock(inline_mutex_);
    std::deque<Entry> one;
    one.push_back(Entry{&listing, std::move(done), std::move(written)});
    write_group(std::move(one), /*take_more=*/false);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(Entry{&listing, std::move(done), std::move(written), submitted_++});
  }
  changed_.notify_all();
}

Status ListingWriter::write(const ListingWrite& listing) {
  std::mutex mutex;
  std::condition_variable answered;
  std::optional<Status> committed;
  submit(listing, [&](const Status& result) {
    // The notification is sent with the mutex held: the waiter cannot return and destroy these
    // locals, which the callback captures by reference, before the callback has finished with
    // them.
    std::lock_guard lock(mutex);
    committed = result;
    answered.notify_all();
  });
  commit_soon();
  std::unique_lock lock(mutex);
  answered.wait(lock, [&] { return committed.has_value(); });
  return *committed;
}

void ListingWriter::commit_soon() {
  {
    std::lock_guard lock(mutex_);
    // With entries 0 to 4 handed over this becomes 5: a group starting at 3 ends early since 5 >
    // 3, while a later group starting at 5 still waits out its span.
    commit_wanted_below_ = submitted_;
  }
  changed_.notify_all();
}

void ListingWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and everything handed over is written
    std::deque<Entry> batch;
    batch.swap(queue_);
    lock.unlock();
    write_group(std::move(batch), /*take_more=*/true);
    lock.lock();
  }
}

void ListingWriter::write_group(std::deque<Entry> batch, bool take_more) {
  Result<db::ImmediateTransaction> transaction = begin_with_retry(connection_);
  if (!transaction) {
    // Only the entries already taken fail; those submitted during the retries stay in queue_ for
    // the next group.
    const Status failed = fail(transaction.error());
    for (Entry& entry : batch) {
      log_not_written(*entry.listing, transaction.error());
      entry.done(failed);
    }
    return;
  }
  // statements_ outlives the transaction, and other writers may change temporary rows between two
  // groups, so what was known of them is dropped here.
  statements_.forget_temp_rows();
  const auto deadline = std::chrono::steady_clock::now() + kTransactionSpan;
  // A wish for any entry from the group's first on ends the group once nothing is left to write.
  const std::uint64_t first = batch.front().number;
  Group group;
  try {
    for (;;) {
      while (!batch.empty()) {
        // Moved into the group before writing, so that an entry whose write throws is still among
        // those answered in the catch block.
        group.entries.push_back(std::move(batch.front()));
        batch.pop_front();
        write_entry(group, group.entries.back());
      }
      // The limits are checked only when the batch is drained, so a group may pass them: at 1990
      // rows, a batch adding 300 is still written whole.
      if (!take_more || group.rows >= kRowsPerTransaction ||
          std::chrono::steady_clock::now() >= deadline) {
        break;
      }
      std::unique_lock lock(mutex_);
      changed_.wait_until(lock, deadline, [&] {
        return !queue_.empty() || commit_wanted_below_ > first || stopping_;
      });
      // The queue decides, not the reason for waking: entries that arrived along with a commit
      // wish or a stop still join this transaction.
      if (queue_.empty()) break;  // a commit is wanted, the writer stops, or the span is over
      batch.swap(queue_);
    }
  } catch (...) {
    // Out of memory halfway: the open transaction rolls back; nothing of the group is
    // written, and the writer stays usable for the next one.
    KESTRO_LOG_ERROR(kNodeSyncTarget, "Listing write ended abnormally",
                     log::field("error", runtime::describe_current_exception()));
    // Entries not yet reached are gathered too, so each one taken from the queue gets its answer
    // after the rollback.
    for (Entry& entry : batch) group.entries.push_back(std::move(entry));
    (void)transaction->rollback();
    const Status failed =
        fail("Listing write ended abnormally: " + runtime::describe_current_exception());
    for (Entry& entry : group.entries) entry.done(failed);
    return;
  }
  if (Status committed = commit_listing_transaction(*transaction); !committed) {
    for (Entry& entry : group.entries) {
      log_not_written(*entry.listing, committed.error());
      entry.done(committed);
    }
    return;
  }
  // The records read each listing's scope, and its owner may free it once done has run, so all
  // records come before the first done.
  for (std::size_t i = 0; i < group.entries.size(); ++i) {
    record_resolved_file_temps(group.entries[i].listing->scope.kind,
                               group.records[i].resolved_temps, env_);
    record_changed_folders(group.records[i].changed_containers, env_);
  }
  for (Entry& entry : group.entries) entry.done(ok());
}

void ListingWriter::write_entry(Group& group, const Entry& entry) {
  const ListingWrite& listing = *entry.listing;
  Group::AfterCommit after;
  after.resolved_temps = write_listed_files(connection_, listing.scope, listing.files,
                                            *listing.pending, env_, statements_);
  after.changed_containers = write_listed_folders(connection_, listing.scope, listing.folders,
                                                  *listing.pending, env_, statements_);
  // A listing with 3 files and 2 folders adds 6 rows. The spans are measured before written()
  // runs, because the caller may free them from then on.
  group.records.push_back(std::move(after));
  // The listing itself counts as one: a group of empty folders commits too.
  group.rows += listing.files.size() + listing.folders.size() + 1;
  if (entry.written) entry.written();
}

}  // namespace kestro::sync
