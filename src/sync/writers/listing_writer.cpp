#include "sync/writers/listing_writer.h"

#include <sqlite3.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "core/error/causes.h"
#include "core/log/log.h"
#include "core/runtime/thread.h"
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
    if (transaction || attempt >= ListingWriter::kBeginAttempts || !is_busy(transaction.error())) {
      return transaction;
    }
    KESTRO_LOG_DEBUG(kNodeSyncTarget, "Database busy, trying the listing write again",
                     log::field("attempt", attempt), log::field("error", transaction.error()));
    std::this_thread::sleep_for(kBeginPause * attempt);
  }
}

void log_not_written(const ListingWrite& listing, const Error& error) {
  KESTRO_LOG_WARN(kNodeSyncTarget, "Failed to write listed files",
                  log::field("folder_id", listing.folder_id), log::field("error", error));
  KESTRO_LOG_WARN(kNodeSyncTarget, "Failed to write listed folders",
                  log::field("folder_id", listing.folder_id), log::field("error", error));
}

// What one listing leaves to record once its group has committed.
struct AfterCommit {
  std::vector<std::string> resolved_temps;
  std::vector<std::string> changed_containers;
};

}  // namespace

ListingWriter::ListingWriter(db::Connection& connection, const WriterEnvironment& env)
    : connection_(connection), kept_(connection), env_(env) {}

bool ListingWriter::write(const ListingWrite& listing) {
  Entry entry{&listing};
  std::unique_lock lock(mutex_);
  queue_.push_back(&entry);
  for (;;) {
    if (entry.done) return entry.written;
    if (!writing_) {
      // Write everything queued so far, this listing among it.
      writing_ = true;
      std::vector<Entry*> group;
      while (!queue_.empty() && group.size() < kMaxListingsPerTransaction) {
        group.push_back(queue_.front());
        queue_.pop_front();
      }
      lock.unlock();
      try {
        write_group(group);
      } catch (...) {
        // Out of memory halfway: the open transaction rolled back as it went; nothing of
        // the group is written, and the writer stays usable for the next one.
        KESTRO_LOG_ERROR(kNodeSyncTarget, "Listing write ended abnormally",
                         log::field("error", runtime::describe_current_exception()));
        for (Entry* failed : group) failed->written = false;
      }
      lock.lock();
      for (Entry* done : group) done->done = true;
      writing_ = false;
      changed_.notify_all();
      continue;
    }
    changed_.wait(lock);
  }
}

void ListingWriter::write_group(const std::vector<Entry*>& group) {
  Result<db::ImmediateTransaction> transaction = begin_with_retry(connection_);
  if (!transaction) {
    for (Entry* entry : group) log_not_written(*entry->listing, transaction.error());
    return;
  }
  std::vector<AfterCommit> records;
  records.reserve(group.size());
  for (Entry* entry : group) {
    const ListingWrite& listing = *entry->listing;
    AfterCommit after;
    after.resolved_temps =
        write_listed_files(connection_, listing.scope, listing.files, *listing.pending, env_);
    after.changed_containers =
        write_listed_folders(connection_, listing.scope, listing.folders, *listing.pending, env_);
    records.push_back(std::move(after));
  }
  if (Status committed = commit_listing_transaction(*transaction); !committed) {
    for (Entry* entry : group) log_not_written(*entry->listing, committed.error());
    return;
  }
  for (std::size_t i = 0; i < group.size(); ++i) {
    record_resolved_file_temps(group[i]->listing->scope.kind, records[i].resolved_temps, env_);
    record_changed_folders(records[i].changed_containers, env_);
    group[i]->written = true;
  }
}

}  // namespace kestro::sync
