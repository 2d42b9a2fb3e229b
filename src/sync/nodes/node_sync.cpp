#include "sync/nodes/node_sync.h"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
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

// The walk of one container, shared by the threads that fetch its listings. A folder is taken
// from the queue, listed, handed to the writer, and only once its listing is committed do its
// subfolders join the queue; the walk ends when the queue is empty and no listing is under way,
// or when a billing or authentication error (or the application's shutdown) stops it.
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

  // One fetching thread's part: lists folders until the walk is over.
  void fetch() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stopped_ || !queue_.empty() || in_flight_ == 0; });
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
      lock.unlock();
      std::optional<std::vector<std::string>> subfolders = list_and_write(folder_id);
      lock.lock();
      --in_flight_;
      if (subfolders) {
        for (std::string& id : *subfolders) queue_.push_back(std::move(id));
      }
      changed_.notify_all();
    }
  }

  // After every fetching thread has ended.
  void finish() {
    if (stopped_) return;
    KESTRO_LOG_INFO(kNodeSyncTarget, fmt::format("Completed {} node sync", container_.label),
                    log::field("folders", counts_.folders_processed),
                    log::field("files", counts_.files),
                    log::field("subfolders", counts_.subfolders));
    outcome_.listing_complete = !listing_failed_;
  }

 private:
  void stop(bool listing_failed) {
    stopped_ = true;
    listing_failed_ = listing_failed_ || listing_failed;
    outcome_.listing_complete = false;
    changed_.notify_all();
  }

  // Lists one folder and writes it; the ids of its subfolders once the listing is committed.
  std::optional<std::vector<std::string>> list_and_write(const std::string& folder_id) {
    Result<api::FolderListing> listing =
        api::storage_folder_list(app_.api(), access_token_, container_.api_type, container_id_,
                                 folder_id, app_.shutdown_token());
    if (!listing) {
      std::lock_guard lock(mutex_);
      if (stopped_) return std::nullopt;
      switch (classify_listing_error(container_, container_id_, folder_id, listing.error(),
                                     outcome_)) {
        case ListingFailure::Billing:
        case ListingFailure::Auth:
          stop(/*listing_failed=*/true);
          break;
        case ListingFailure::Skip:
          listing_failed_ = true;
          break;
      }
      return std::nullopt;
    }

    std::uint32_t processed = 0;
    {
      std::lock_guard lock(mutex_);
      counts_.files += listing->files.size() + listing->notes.size();
      counts_.subfolders += listing->folders.size();
      processed = ++counts_.folders_processed;
    }

    const std::vector<ListedFile> files = listed_files(*listing);
    ListingWrite write;
    write.scope = ListingScope{container_.api_type, std::string(container_id_),
                               folder_id == kRootFolder ? std::string(container_id_) : folder_id,
                               time::format_rfc3339(app_.clock().utc_now())};
    write.files = files;
    write.folders = listing->folders;
    write.pending = outcome_.pending_set.get();
    write.folder_id = folder_id;
    const bool written = writer_.write(write);

    if (processed % 10 == 0) {
      KESTRO_LOG_DEBUG(kNodeSyncTarget, fmt::format("{} sync progress", container_.label),
                       log::field("folders_processed", processed));
    }
    if (!written) {
      // Its subfolders would be stored under a folder row that was never written.
      std::lock_guard lock(mutex_);
      listing_failed_ = true;
      return std::nullopt;
    }
    std::vector<std::string> subfolders;
    subfolders.reserve(listing->folders.size());
    for (const api::Folder& folder : listing->folders) {
      if (is_listable_folder_id(folder.id)) subfolders.push_back(folder.id);
    }
    return subfolders;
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
  std::size_t in_flight_ = 0;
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
  {
    // This thread fetches too; the others are helpers, and a helper that cannot start only
    // makes the walk slower.
    std::vector<runtime::Thread> helpers;
    for (std::size_t i = 1; i < kParallelListings; ++i) {
      Result<runtime::Thread> helper =
          runtime::spawn(runtime::ThreadOptions{"node-listing"}, [&walk] { walk.fetch(); });
      if (!helper) break;
      helpers.push_back(std::move(*helper));
    }
    walk.fetch();
  }  // the helpers are joined here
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
