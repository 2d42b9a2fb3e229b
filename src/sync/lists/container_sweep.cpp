/*
 * Finds containers that have gone stale and deletes them with their contents, through one shared
 * path that takes its statements, log texts and identifier prefix from a table for the kind. The
 * caller first gets identifiers from the query and then passes them to the sweep, which does not
 * check again whether they are stale. The sweep deletes in one transaction and, after the commit,
 * records the identifiers for a kind that has a prefix. The workspace and share functions only
 * pick the table.
 */
#include "sync/lists/container_sweep.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "core/log/log.h"
#include "db/records/load.h"
#include "db/records/projections.h"
#include "db/sql/run.h"
#include "db/sqlite/transaction.h"
#include "db/statements/share_nodes.h"
#include "db/statements/shares.h"
#include "db/statements/workspace_nodes.h"
#include "db/statements/workspaces.h"
#include "path/app_group.h"
#include "path/change_records.h"
#include "sync/lists/transaction_errors.h"
#include "sync/log_targets.h"

namespace kestro::sync {

// The initialisers must keep the member order of the struct. A const object at namespace scope is
// reachable from other files only because the header declares it extern.
const ContainerSweepKind kWorkspaceSweep{
    .log_target = kWorkspaceSyncTarget,
    .query_failed_message = "Failed to query stale workspace IDs",
    .swept_message = "Swept stale workspaces (with cascade)",
    .sweep_failed_message = "Failed to sweep stale workspaces",
    .item_identifier_prefix = {},  // the workspace's folder goes with its organisation's listing
    .select_stale_ids = &db::select_stale_workspace_ids,
    .delete_files_of = &db::delete_workspace_files_of_workspaces,
    .delete_folders_of = &db::delete_workspace_folders_of_workspaces,
    .delete_containers = &db::delete_workspaces_by_ids,
};

// The non-empty prefix is what makes this kind record its deletions, as sweep_stale_containers
// stops after the commit without one.
const ContainerSweepKind kShareSweep{
    .log_target = kShareSyncTarget,
    .query_failed_message = "Failed to query stale share IDs",
    .swept_message = "Swept stale shares (with cascade)",
    .sweep_failed_message = "Failed to sweep stale shares",
    .item_identifier_prefix = "share:",
    .select_stale_ids = &db::select_stale_share_ids,
    .delete_files_of = &db::delete_share_files_of_shares,
    .delete_folders_of = &db::delete_share_folders_of_shares,
    .delete_containers = &db::delete_shares_by_ids,
};

namespace {

// The deletes and the commit; the error of the first step that failed.
Status delete_in_transaction(const ContainerSweepKind& kind, db::Connection& connection,
                             std::span<const std::string> ids) {
  Result<db::ImmediateTransaction> transaction = db::ImmediateTransaction::begin(connection);
  if (!transaction) return fail(begin_transaction_error(transaction.error()));

  // The lambda gives KESTRO_TRY a scope to return from, so a failing delete reaches the rollback
  // below instead of leaving the whole function. The contents are deleted before their containers.
  Result<std::int64_t> deleted = [&]() -> Result<std::int64_t> {
    KESTRO_TRY(db::execute(connection, kind.delete_files_of(ids)));
    KESTRO_TRY(db::execute(connection, kind.delete_folders_of(ids)));
    // Only this statement's count becomes the result: two shares with forty files between them are
    // logged as 2, not 42.
    return db::execute(connection, kind.delete_containers(ids));
  }();
  if (!deleted) {
    (void)transaction->rollback();  // the statement's error is the one reported
    return fail(deleted.error());
  }
  if (*deleted > 0) {
    KESTRO_LOG_INFO(kind.log_target, kind.swept_message, log::field("count", *deleted));
  }
  if (Status committed = transaction->commit(); !committed) {
    // After a failed commit SQLite may still have the transaction open, for instance when the
    // database is busy, or may have ended it already, so the rollback depends on the state.
    if (transaction->active()) (void)transaction->rollback();  // the commit error is reported
    return fail(commit_transaction_error(committed.error()));
  }
  return ok();
}

}  // namespace

std::vector<std::string> query_stale_container_ids(const ContainerSweepKind& kind,
                                                   db::Connection& connection,
                                                   std::string_view cutoff,
                                                   std::span<const std::string> keep) {
  Result<std::vector<std::string>> ids =
      db::load_all_records(connection, kind.select_stale_ids(cutoff), db::decode_text_row);
  // The empty list makes a following sweep do nothing, so a failed query cannot lead to a delete.
  if (!ids) {
    KESTRO_LOG_ERROR(kind.log_target, kind.query_failed_message, log::field("error", ids.error()));
    return {};
  }
  // With x, y and z stale and y in keep, x and z remain in that order. Each identifier is searched
  // for linearly in keep.
  std::erase_if(*ids, [&](const std::string& id) {
    return std::find(keep.begin(), keep.end(), id) != keep.end();
  });
  return std::move(*ids);
}

void sweep_stale_containers(const ContainerSweepKind& kind, db::Connection& connection,
                            std::span<const std::string> container_ids) {
  // Returning before the transaction begins means an empty list takes no write lock and no delete
  // is built from it.
  if (container_ids.empty()) return;
  if (Status swept = delete_in_transaction(kind, connection, container_ids); !swept) {
    KESTRO_LOG_ERROR(kind.log_target, kind.sweep_failed_message,
                     log::field("error", swept.error()));
    return;
  }
  if (kind.item_identifier_prefix.empty()) return;
  std::vector<std::string> identifiers;
  identifiers.reserve(container_ids.size());
  for (const std::string& id : container_ids) {
    // An identifier abc is recorded as share:abc.
    identifiers.push_back(std::string(kind.item_identifier_prefix) + id);
  }
  // Without the container nothing can be told to the extension; that is not logged again here.
  if (std::optional<std::filesystem::path> container = path::app_group_container_path()) {
    path::record_deleted_identifiers(*container, identifiers);
  }
}

std::vector<std::string> query_stale_workspace_ids(db::Connection& connection,
                                                   std::string_view cutoff,
                                                   std::span<const std::string> keep) {
  return query_stale_container_ids(kWorkspaceSweep, connection, cutoff, keep);
}

void sweep_stale_workspaces(db::Connection& connection,
                            std::span<const std::string> workspace_ids) {
  sweep_stale_containers(kWorkspaceSweep, connection, workspace_ids);
}

std::vector<std::string> query_stale_share_ids(db::Connection& connection, std::string_view cutoff,
                                               std::span<const std::string> keep) {
  return query_stale_container_ids(kShareSweep, connection, cutoff, keep);
}

void sweep_stale_shares(db::Connection& connection, std::span<const std::string> share_ids) {
  sweep_stale_containers(kShareSweep, connection, share_ids);
}

}  // namespace kestro::sync
