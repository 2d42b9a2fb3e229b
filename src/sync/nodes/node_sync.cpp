#include "sync/nodes/node_sync.h"

#include <fmt/format.h>

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/log/log.h"
#include "core/time/format.h"
#include "kestro/api/error.h"
#include "kestro/api/storage/folder_list.h"
#include "sync/writers/file_writer.h"
#include "sync/writers/folder_writer.h"
#include "sync/writers/listed_file.h"
#include "sync/writers/listing_scope.h"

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

// Writes one listing; false when a writer's transaction could not begin or commit.
bool write_listing(const NodeContainer& container, const app::AppHandle& app,
                   db::Connection& connection, std::string_view container_id,
                   std::string_view folder_id, std::string db_parent,
                   const api::FolderListing& listing, mutations::PendingSet& pending) {
  const ListingScope scope{container.api_type, std::string(container_id), std::move(db_parent),
                           time::format_rfc3339(app.clock().utc_now())};
  const WriterEnvironment env{app.domain(), app.clock()};
  const std::vector<ListedFile> files = listed_files(listing);
  bool written = true;
  if (Status status = upsert_listed_files(connection, scope, files, pending, env); !status) {
    KESTRO_LOG_WARN(kNodeSyncTarget, "Failed to write listed files",
                    log::field("folder_id", folder_id), log::field("error", status.error()));
    written = false;
  }
  if (Status status = upsert_listed_folders(connection, scope, listing.folders, pending, env);
      !status) {
    KESTRO_LOG_WARN(kNodeSyncTarget, "Failed to write listed folders",
                    log::field("folder_id", folder_id), log::field("error", status.error()));
    written = false;
  }
  return written;
}

}  // namespace

NodeSyncOutcome sync_container_nodes(const NodeContainer& container, const app::AppHandle& app,
                                     std::string_view access_token, db::Connection& connection,
                                     std::string_view container_id) {
  KESTRO_LOG_DEBUG(container.log_target, container.start_message,
                   log::field(std::string(container.id_field), container_id));

  NodeSyncOutcome outcome;
  outcome.pending_set.reset(new mutations::PendingSet(
      mutations::load_pending_set(connection, container.container_type, container_id)));

  std::deque<std::string> queue{std::string(kRootFolder)};
  std::unordered_set<std::string> visited;
  WalkCounts counts;
  bool listing_failed = false;
  const runtime::CancellationToken& shutdown = app.shutdown_token();

  while (!queue.empty()) {
    // The rest of the tree goes unlisted: incomplete, so nothing of it may be swept.
    if (shutdown.is_cancelled()) return outcome;
    std::string folder_id = std::move(queue.front());
    queue.pop_front();
    std::string db_parent = folder_id == kRootFolder ? std::string(container_id) : folder_id;
    if (!visited.insert(folder_id).second) {
      KESTRO_LOG_WARN(kNodeSyncTarget, "Folder already visited, skipping",
                      log::field("folder_id", folder_id));
      continue;
    }

    Result<api::FolderListing> listing = api::storage_folder_list(
        app.api(), access_token, container.api_type, container_id, folder_id, shutdown);
    if (!listing) {
      switch (
          classify_listing_error(container, container_id, folder_id, listing.error(), outcome)) {
        case ListingFailure::Billing:
        case ListingFailure::Auth:
          outcome.listing_complete = false;
          return outcome;
        case ListingFailure::Skip:
          listing_failed = true;
          continue;
      }
    }

    counts.files += listing->files.size() + listing->notes.size();
    counts.subfolders += listing->folders.size();
    ++counts.folders_processed;
    for (const api::Folder& folder : listing->folders) queue.push_back(folder.id);

    if (!write_listing(container, app, connection, container_id, folder_id, std::move(db_parent),
                       *listing, *outcome.pending_set)) {
      listing_failed = true;
    }

    if (counts.folders_processed % 10 == 0) {
      KESTRO_LOG_DEBUG(kNodeSyncTarget, fmt::format("{} sync progress", container.label),
                       log::field("folders_processed", counts.folders_processed));
    }
  }

  KESTRO_LOG_INFO(kNodeSyncTarget, fmt::format("Completed {} node sync", container.label),
                  log::field("folders", counts.folders_processed),
                  log::field("files", counts.files), log::field("subfolders", counts.subfolders));
  outcome.listing_complete = !listing_failed;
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
