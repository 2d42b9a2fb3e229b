#include "sync/nodes/node_sync.h"

#include <fmt/format.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/log/log.h"
#include "core/runtime/thread.h"
#include "core/time/format.h"
#include "kestro/api/error.h"
#include "kestro/api/request.h"
#include "kestro/api/storage/folder_list.h"
#include "sync/nodes/listing_window.h"
#include "sync/writers/listed_file.h"
#include "sync/writers/listing_scope.h"
#include "sync/writers/listing_writer.h"

namespace kestro::sync {
namespace {

constexpr std::string_view kRootFolder = "root";

struct WalkCounts {
  std::uint64_t files = 0;
  std::uint64_t subfolders = 0;
  std::uint32_t folders_processed = 0;
};

// What one failed listing means for the walk.
enum class ListingFailure { Billing, Auth, Skip };

ListingFailure classify_listing_error(const NodeContainer& container, std::string_view container_id,
                                      std::string_view folder_id, const Error& error,
                                      NodeSyncOutcome& outcome) {
  std::optional<api::KestroApiError> api_error = api::find_kestro_api_error(error);
  if (!api_error) {
    KESTRO_LOG_WARN(kNodeSyncTarget, "Failed to fetch folder", log::field("folder_id", folder_id),
                    log::field("error", error.to_string()));
    return ListingFailure::Skip;
  }
  const api::ApiError& record = api_error->api_error;
  if (std::optional<api::BillingErrorKind> kind = api::billing_error_kind(record.code)) {
    KESTRO_LOG_WARN(
        kNodeSyncTarget, fmt::format("{} billing error \u2014 {}", container.label, record.text),
        log::field("container_id", container_id), log::field("kind", api::to_string(*kind)));
    outcome.billing_error = state::BillingError{*kind, record.text};
    return ListingFailure::Billing;
  }
  if (api::is_auth_failure_code(record.code)) {
    KESTRO_LOG_WARN(kNodeSyncTarget,
                    fmt::format("{} auth error \u2014 aborting node sync", container.label),
                    log::field("container_id", container_id));
    outcome.auth_error = true;
    return ListingFailure::Auth;
  }
  KESTRO_LOG_WARN(kNodeSyncTarget, "API error fetching folder", log::field("folder_id", folder_id),
                  log::field("error", error.to_string()));
  return ListingFailure::Skip;
}

// A folder whose id cannot stand as one path segment ("", ".", "..") can never be listed. It is
// left out of the walk with a WARN, so that it does not keep the container's listing
// incomplete (and its stale rows unswept) for ever.
bool is_listable_folder_id(std::string_view folder_id) {
  Result<std::string> segment = api::path_segment(folder_id);
  if (segment) return true;
  KESTRO_LOG_WARN(kNodeSyncTarget, "Skipping folder whose id cannot be listed",
                  log::field("folder_id", folder_id), log::field("error", segment.error()));
  return false;
}

// Rows handed to the writer and not yet written into its transaction, above which a fetching
// thread waits before it lists the next folder: the listings held in memory stay bounded
// whatever the tree. A written listing keeps only its subfolders' ids until its commit, and the
// fetching threads go on listing while the writer commits. (Counting the rows until their
// commit instead held the threads back at every commit: a third of their time.)
constexpr std::size_t kMaxRowsAwaitingWrite = ListingWriter::kRowsPerTransaction / 4;

// The calling thread's processor time so far.
std::chrono::nanoseconds thread_cpu_time() {
  timespec now{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return std::chrono::nanoseconds(0);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// A fetched listing on its way through the writer. Once written, only the ids of its
// subfolders are kept until its commit is answered.
struct HandedListing {
  std::string folder_id;
  api::FolderListing listing;
  std::vector<ListedFile> files;
  ListingWrite write;
  std::size_t rows = 0;                 // counted in `rows_awaiting_write_` until written
  std::vector<std::string> subfolders;  // the listable ones, once written
};

// The walk of one container, shared by the threads that fetch its listings. A folder is taken
// from the queue, listed and handed to the writer, and the thread goes on with the next queued
// folder; only once a listing is committed do its subfolders join the queue. The walk ends
// when the queue is empty and no listing is being fetched or written, or when a billing or
// authentication error (or the application's shutdown) stops it.
class Walk {
 public:
  Walk(const NodeContainer& container, const app::AppHandle& app, std::string_view access_token,
       std::string_view container_id, ListingWriter& writer, NodeSyncOutcome& outcome)
      : container_(container),
        app_(app),
        access_token_(access_token),
        container_id_(container_id),
        writer_(writer),
        outcome_(outcome) {}

  // The walk on the calling thread, with helper threads started as its window widens; returns
  // once the walk is over and every helper has ended.
  void run() {
    fetch();
    std::vector<runtime::Thread> helpers;
    {
      // No helper starts once the walk is over: one starts only with a listing under way.
      std::lock_guard lock(mutex_);
      helpers.swap(helpers_);
    }
    helpers.clear();  // joins them
  }

  // After every fetching thread has ended: waits for the writer's answers still due, which
  // refer to this walk.
  void finish() {
    std::unique_lock lock(mutex_);
    while (listings_awaiting_commit_ > 0) {
      writer_.commit_soon();
      ++waiting_;
      changed_.wait(lock);
      --waiting_;
    }
    if (stopped_) return;
    KESTRO_LOG_INFO(kNodeSyncTarget, fmt::format("Completed {} node sync", container_.label),
                    log::field("folders", counts_.folders_processed),
                    log::field("files", counts_.files),
                    log::field("subfolders", counts_.subfolders));
    outcome_.listing_complete = !listing_failed_;
  }

 private:
  // One fetching thread's part: lists folders until the walk is over.
  void fetch() {
    std::unique_lock lock(mutex_);
    for (;;) {
      while (!stopped_ && in_flight_ != 0 &&
             (queue_.empty() || rows_awaiting_write_ >= kMaxRowsAwaitingWrite ||
              fetching_ >= window_.size())) {
        // Nothing to list until the writer commits: it need not wait for more.
        if (queue_.empty() && listings_awaiting_commit_ > 0) writer_.commit_soon();
        ++waiting_;
        changed_.wait(lock);
        --waiting_;
      }
      if (stopped_ || queue_.empty()) {
        // Over: stopped, or nothing queued and nothing under way that could queue more.
        changed_.notify_all();
        return;
      }
      if (app_.shutdown_token().is_cancelled()) {
        // The rest of the tree goes unlisted: incomplete, so nothing of it may be swept.
        stop(/*listing_failed=*/true);
        return;
      }
      std::string folder_id = std::move(queue_.front());
      queue_.pop_front();
      if (!visited_.insert(folder_id).second) {
        KESTRO_LOG_WARN(kNodeSyncTarget, "Folder already visited, skipping",
                        log::field("folder_id", folder_id));
        continue;
      }
      ++in_flight_;
      ++fetching_;
      add_fetcher_if_wanted();
      wake_fetcher();  // another folder may be ready for a waiting thread too
      lock.unlock();
      list_and_hand_over(folder_id);
      lock.lock();
    }
  }

  // Under `mutex_`, after a change that may let a waiting thread go on: wakes one thread when
  // a folder can be listed (a thread that takes one passes the wake on), every thread when the
  // walk is over. Waking them all at every change cost more than the listings' own work.
  void wake_fetcher() {
    if (waiting_ == 0) return;
    if (stopped_ || in_flight_ == 0) {
      changed_.notify_all();
    } else if (!queue_.empty() && rows_awaiting_write_ < kMaxRowsAwaitingWrite &&
               fetching_ < window_.size()) {
      changed_.notify_one();
    }
  }

  // Under `mutex_`, once this thread has taken a folder: starts one more fetching thread when
  // every thread is listing, more folders wait and the window has room. A thread that cannot
  // start only keeps the window narrower.
  void add_fetcher_if_wanted() {
    if (threads_ >= window_.size() || fetching_ < threads_ || queue_.empty() || !can_add_threads_) {
      return;
    }
    Result<runtime::Thread> helper =
        runtime::spawn(runtime::ThreadOptions{"node-listing"}, [this] { fetch(); });
    if (!helper) {
      can_add_threads_ = false;
      return;
    }
    helpers_.push_back(std::move(*helper));
    ++threads_;
  }

  void stop(bool listing_failed) {
    stopped_ = true;
    listing_failed_ = listing_failed_ || listing_failed;
    outcome_.listing_complete = false;
    changed_.notify_all();
  }

  // Lists one folder and hands it to the writer; `in_flight_` counts it until its commit is
  // answered (or its listing failed).
  void list_and_hand_over(const std::string& folder_id) {
    Result<api::FolderListing> listing = fetch_listing(folder_id);
    if (!listing) {
      std::lock_guard lock(mutex_);
      --in_flight_;
      wake_fetcher();
      if (stopped_) return;
      switch (
          classify_listing_error(container_, container_id_, folder_id, listing.error(), outcome_)) {
        case ListingFailure::Billing:
        case ListingFailure::Auth:
          stop(/*listing_failed=*/true);
          break;
        case ListingFailure::Skip:
          listing_failed_ = true;
          break;
      }
      return;
    }

    auto handed = std::make_shared<HandedListing>();
    handed->listing = std::move(*listing);
    // The writer takes the files from `files`; only the folders are read again, at the answer.
    handed->files = take_listed_files(handed->listing);
    handed->rows = handed->files.size() + handed->listing.folders.size() + 1;
    std::uint32_t processed = 0;
    {
      std::lock_guard lock(mutex_);
      counts_.files += handed->files.size();
      counts_.subfolders += handed->listing.folders.size();
      processed = ++counts_.folders_processed;
      ++listings_awaiting_commit_;
      rows_awaiting_write_ += handed->rows;
    }
    if (processed % 10 == 0) {
      KESTRO_LOG_DEBUG(kNodeSyncTarget, fmt::format("{} sync progress", container_.label),
                       log::field("folders_processed", processed));
    }

    ListingWrite& write = handed->write;
    write.scope = ListingScope{container_.api_type, std::string(container_id_),
                               folder_id == kRootFolder ? std::string(container_id_) : folder_id,
                               time::format_rfc3339(app_.clock().utc_now())};
    write.files = handed->files;
    write.folders = handed->listing.folders;
    write.pending = outcome_.pending_set.get();
    handed->folder_id = folder_id;
    write.folder_id = handed->folder_id;
    writer_.submit(
        write, [this, handed](const Status& committed) { answered(*handed, committed); },
        [this, handed] { written(*handed); });
  }

  // The listing's requests, under one of the application's listing permits; `fetching_`
  // counts it until they are answered.
  Result<api::FolderListing> fetch_listing(const std::string& folder_id) {
    runtime::Permits::Held permit = app_.listing_requests().acquire();
    const auto started = std::chrono::steady_clock::now();
    const std::chrono::nanoseconds busy_before = thread_cpu_time();
    Result<api::FolderListing> listing =
        api::storage_folder_list(app_.api(), access_token_, container_.api_type, container_id_,
                                 folder_id, app_.shutdown_token());
    const std::chrono::nanoseconds busy = thread_cpu_time() - busy_before;
    const auto wall = std::chrono::steady_clock::now() - started;
    permit.release();
    std::lock_guard lock(mutex_);
    --fetching_;
    window_.answered(wall - busy, rows_awaiting_write_ < kMaxRowsAwaitingWrite / 2);
    wake_fetcher();
    return listing;
  }

  // The listing's rows stand in the writer's open transaction, on the writer's thread.
  void written(HandedListing& handed) {
    handed.subfolders.reserve(handed.listing.folders.size());
    for (api::Folder& folder : handed.listing.folders) {
      if (is_listable_folder_id(folder.id)) handed.subfolders.push_back(std::move(folder.id));
    }
    handed.write.files = {};
    handed.write.folders = {};
    std::vector<ListedFile>().swap(handed.files);
    handed.listing = api::FolderListing();
    {
      std::lock_guard lock(mutex_);
      rows_awaiting_write_ -= handed.rows;
      handed.rows = 0;
      wake_fetcher();
    }
  }

  // The writer's answer for one listing, on the writer's thread (the writer logged a failure).
  void answered(HandedListing& handed, const Status& committed) {
    std::lock_guard lock(mutex_);
    if (committed) {
      for (std::string& id : handed.subfolders) queue_.push_back(std::move(id));
    } else {
      // Its subfolders would be stored under a folder row that was never written.
      listing_failed_ = true;
    }
    --listings_awaiting_commit_;
    rows_awaiting_write_ -= handed.rows;  // not written: its transaction never began
    handed.rows = 0;
    --in_flight_;
    wake_fetcher();
  }

  const NodeContainer& container_;
  const app::AppHandle& app_;
  std::string_view access_token_;
  std::string_view container_id_;
  ListingWriter& writer_;
  NodeSyncOutcome& outcome_;  // billing_error and auth_error are set under `mutex_`

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_{std::string(kRootFolder)};
  std::unordered_set<std::string> visited_;
  std::size_t in_flight_ = 0;  // being fetched, or handed to the writer and not yet answered
  std::size_t listings_awaiting_commit_ = 0;
  std::size_t rows_awaiting_write_ = 0;
  std::size_t waiting_ = 0;   // threads waiting on `changed_`
  std::size_t fetching_ = 0;  // listings whose requests are under way
  ListingWindow window_{kParallelListings, kMaxParallelListings};  // the most `fetching_` may be
  std::size_t threads_ = 1;  // fetching threads: the calling one and the helpers
  bool can_add_threads_ = true;
  std::vector<runtime::Thread> helpers_;
  WalkCounts counts_;
  bool listing_failed_ = false;
  bool stopped_ = false;
};

}  // namespace

NodeSyncOutcome sync_container_nodes(const NodeContainer& container, const app::AppHandle& app,
                                     std::string_view access_token, db::Connection& connection,
                                     std::string_view container_id) {
  ListingWriter writer(connection, WriterEnvironment{app.domain(), app.clock()});
  return sync_container_nodes(container, app, access_token, connection, container_id, writer);
}

NodeSyncOutcome sync_container_nodes(const NodeContainer& container, const app::AppHandle& app,
                                     std::string_view access_token, db::Connection& connection,
                                     std::string_view container_id, ListingWriter& writer) {
  KESTRO_LOG_DEBUG(container.log_target, container.start_message,
                   log::field(std::string(container.id_field), container_id));

  NodeSyncOutcome outcome;
  outcome.pending_set.reset(new mutations::PendingSet(
      mutations::load_pending_set(connection, container.container_type, container_id)));

  Walk walk(container, app, access_token, container_id, writer, outcome);
  walk.run();
  walk.finish();
  return outcome;
}

NodeSyncOutcome sync_workspace_nodes(const app::AppHandle& app, std::string_view access_token,
                                     db::Connection& connection, std::string_view workspace_id) {
  return sync_container_nodes(workspace_node_container(), app, access_token, connection,
                              workspace_id);
}

NodeSyncOutcome sync_share_nodes(const app::AppHandle& app, std::string_view access_token,
                                 db::Connection& connection, std::string_view share_id) {
  return sync_container_nodes(share_node_container(), app, access_token, connection, share_id);
}

}  // namespace kestro::sync
