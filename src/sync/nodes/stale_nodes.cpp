/*
 * Deletes the rows of a container that count as stale against a cutoff, and stamps a container's
 * sync activity. A sweep selects and deletes files, then folders, and writes their history rows,
 * all in one transaction; only after the commit does it record the deleted identifiers for the
 * change records. The descriptor passed in supplies the statements and texts for the kind of
 * container. Failures end in the log, since the public functions return nothing. Completeness of
 * the listing is not tested here: the caller must sweep only after a complete one, or unlisted
 * nodes could be taken for deleted ones.
 */
#include "sync/nodes/stale_nodes.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/log/log.h"
#include "db/helpers/transfer_history_rows.h"
#include "db/records/load.h"
#include "db/records/projections.h"
#include "db/sql/run.h"
#include "db/sqlite/transaction.h"
#include "path/change_records.h"
#include "sync/lists/transaction_errors.h"

namespace kestro::sync {
namespace {

// Rows selected as stale: (id, name), in the order the database gave them.
using NodeRows = std::vector<db::TextPairRow>;

// The rows removed by one sweep, kept apart by table because files and folders get different
// identifier prefixes after the commit.
struct SweptNodes {
  NodeRows files;
  NodeRows folders;
};

std::vector<std::string> ids_of(const NodeRows& rows) {
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const auto& row : rows) ids.push_back(row.first);
  return ids;
}

// Selects the stale rows of one table and deletes them; the INFO line comes before the commit.
Result<NodeRows> sweep_table(const NodeContainer& container, db::Connection& connection,
                             std::string_view container_id, const db::Select& select,
                             db::Delete (*delete_by_ids)(std::span<const std::string>),
                             std::string_view swept_message) {
  KESTRO_ASSIGN_OR_RETURN(NodeRows rows,
                          db::load_all_records(connection, select, db::decode_text_pair_row));
  // With nothing stale, neither the delete nor its log line runs.
  if (rows.empty()) return rows;
  const std::vector<std::string> ids = ids_of(rows);
  // Deletes by the ids just selected instead of repeating the stale condition, so the rows
  // returned to the caller are the ones the delete was aimed at.
  KESTRO_ASSIGN_OR_RETURN(const std::int64_t count, db::execute(connection, delete_by_ids(ids)));
  KESTRO_LOG_INFO(container.log_target, swept_message, log::field("count", count),
                  log::field(std::string(container.id_field), container_id));
  return rows;
}

// Adds one "delete" history row per swept node, using the name read before the deletion, as the
// node's own row is already gone.
void record_history(const NodeContainer& container, db::Connection& connection,
                    std::string_view container_id, const NodeRows& rows, const time::Clock& clock) {
  // Picks which of the two owner ids is filled: for a share "s1", share_id becomes "s1" and
  // workspace_id stays empty.
  const bool workspace = container.kind == ContainerKind::Type::Workspace;
  for (const auto& [id, name] : rows) {
    std::optional<std::string> workspace_id;
    std::optional<std::string> share_id;
    (workspace ? workspace_id : share_id) = std::string(container_id);
    // A missing history row loses only the journal line, never the sweep.
    (void)db::insert_transfer_history_row(
        connection, db::build_transfer_history_row("download", "completed", name, 0,
                                                   std::move(workspace_id), std::move(share_id),
                                                   std::nullopt, "delete", std::nullopt, clock));
  }
}

// Needs a transaction already open on the connection and leaves ending it to the caller: an error
// returns at once, with earlier deletes still pending until the rollback.
Result<SweptNodes> sweep_in_transaction(const NodeContainer& container, db::Connection& connection,
                                        std::string_view container_id, std::string_view cutoff,
                                        std::span<const std::string> protected_ids,
                                        const time::Clock& clock) {
  SweptNodes swept;
  KESTRO_ASSIGN_OR_RETURN(
      swept.files, sweep_table(container, connection, container_id,
                               container.select_stale_files(container_id, cutoff, protected_ids),
                               container.delete_files_by_ids, container.swept_files_message));
  KESTRO_ASSIGN_OR_RETURN(
      swept.folders,
      sweep_table(container, connection, container_id,
                  container.select_stale_folders(container_id, cutoff, protected_ids),
                  container.delete_folders_by_ids, container.swept_folders_message));
  // Written inside the same transaction as the deletes, so a rollback takes the history rows back
  // together with them.
  record_history(container, connection, container_id, swept.files, clock);
  record_history(container, connection, container_id, swept.folders, clock);
  return swept;
}

}  // namespace

void sweep_stale_nodes(const NodeContainer& container, db::Connection& connection,
                       std::string_view container_id, std::string_view cutoff,
                       const mutations::PendingSet& pending, const WriterEnvironment& env) {
  // One list serves both selections: the file and the folder statement each receive the same
  // protected ids.
  const std::vector<std::string> protected_ids = mutations::sweep_protected_nodes(pending);
  const auto log_failure = [&](const Error& error) {
    KESTRO_LOG_ERROR(container.log_target, container.sweep_failed_message,
                     log::field(std::string(container.id_field), container_id),
                     log::field("error", error));
  };

  // An immediate transaction takes SQLite's write lock at the start, so no other connection can
  // change the rows between the selection and the delete. If it cannot begin, there is nothing to
  // roll back.
  Result<db::ImmediateTransaction> transaction = db::ImmediateTransaction::begin(connection);
  if (!transaction) {
    log_failure(begin_transaction_error(transaction.error()));
    return;
  }
  Result<SweptNodes> swept =
      sweep_in_transaction(container, connection, container_id, cutoff, protected_ids, env.clock);
  if (!swept) {
    (void)transaction->rollback();  // its own failure changes nothing: the error is logged
    log_failure(swept.error());
    return;
  }
  // A failed commit returns before any identifier is recorded; otherwise nodes still in the
  // database would be reported as deleted.
  if (Status committed = transaction->commit(); !committed) {
    (void)transaction->rollback();
    log_failure(commit_transaction_error(committed.error()));
    return;
  }

  // In a workspace, a swept file "a1" and a swept folder "b2" give "wsfile:a1" and "wsf:b2", files
  // first.
  std::vector<std::string> identifiers;
  identifiers.reserve(swept->files.size() + swept->folders.size());
  for (const auto& row : swept->files) {
    identifiers.push_back(std::string(container.file_identifier_prefix) + row.first);
  }
  for (const auto& row : swept->folders) {
    identifiers.push_back(std::string(container.folder_identifier_prefix) + row.first);
  }
  if (identifiers.empty()) return;
  // Without a container directory the committed sweep stands and only the change record is left
  // out.
  if (std::optional<std::filesystem::path> dir = env.domain.container()) {
    path::record_deleted_identifiers(*dir, identifiers);
  }
}

void sweep_stale_workspace_nodes(db::Connection& connection, std::string_view workspace_id,
                                 std::string_view cutoff, const mutations::PendingSet& pending,
                                 const WriterEnvironment& env) {
  sweep_stale_nodes(workspace_node_container(), connection, workspace_id, cutoff, pending, env);
}

void sweep_stale_share_nodes(db::Connection& connection, std::string_view share_id,
                             std::string_view cutoff, const mutations::PendingSet& pending,
                             const WriterEnvironment& env) {
  sweep_stale_nodes(share_node_container(), connection, share_id, cutoff, pending, env);
}

// Runs as a single statement outside the sweep's transaction, so stamp and sweep succeed or fail
// independently.
void update_sync_activity(const NodeContainer& container, db::Connection& connection,
                          std::string_view container_id, std::string_view stamp) {
  Result<std::int64_t> updated =
      db::execute(connection, container.update_last_sync_activity(stamp, container_id));
  // Only a failed statement is logged; the number of updated rows is not looked at, so an id that
  // matches no row passes silently.
  if (!updated) {
    KESTRO_LOG_ERROR(container.log_target, container.stamp_failed_message,
                     log::field(std::string(container.id_field), container_id),
                     log::field("error", updated.error()));
  }
}

void update_workspace_sync_activity(db::Connection& connection, std::string_view workspace_id,
                                    std::string_view stamp) {
  update_sync_activity(workspace_node_container(), connection, workspace_id, stamp);
}

void update_share_sync_activity(db::Connection& connection, std::string_view share_id,
                                std::string_view stamp) {
  update_sync_activity(share_node_container(), connection, share_id, stamp);
}

}  // namespace kestro::sync
