/*
 * Answers the transfer screen's request in two stages. The command prunes old history, loads the
 * recent rows and the grouping tables, and passes them to group_transfers, which works on its
 * arguments alone and needs no database. That function files rows one by one into unsorted tables
 * and sorts groups and containers only at the end. Entries are appended as they come, so their
 * order within a container is the order of the query.
 */
#include "commands/sync_activity/transfer_activity.h"

#include <string>

#include "commands/orgs/container_groups.h"
#include "core/json/json.h"
#include "core/log/log.h"
#include "core/time/format.h"
#include "db/records/load.h"
#include "db/sql/run.h"
#include "db/statements/transfer_history.h"

namespace kestro::commands {
namespace {

constexpr std::string_view kTarget = "kestro_desktop_lib::commands::sync_activity";

// The initialisers go by position and must follow the field order of TransferHistoryEntry.
// Swapping two neighbours of one type, such as direction and status, would still compile and mix
// up the values.
TransferHistoryEntry entry_of(const db::TransferHistoryRow& row) {
  return TransferHistoryEntry{
      row.id,         row.direction,      row.status,       row.file_name,
      row.file_size,  row.workspace_id,   row.share_id,     row.error_message,
      row.created_at, row.operation_type, row.old_file_name};
}

}  // namespace

TransferActivityResponse group_transfers(std::span<const db::TransferHistoryRow> rows,
                                         const OrgLookup& orgs,
                                         std::span<const db::WorkspaceRow> workspaces,
                                         std::span<const db::ShareRow> shares) {
  const ContainerIndex index(workspaces, shares);
  OrgTable<TransferHistoryEntry> groups;
  ContainerTable<TransferHistoryEntry> shared_with_me;
  auto append = [](ContainerTable<TransferHistoryEntry>& table, const std::string& id,
                   const std::string& name, TransferHistoryEntry entry) {
    container_entries(table, id, [&] { return name; }).entries.push_back(std::move(entry));
  };

  for (const db::TransferHistoryRow& row : rows) {
    // The workspace is tested first, so a row with both ids counts as a workspace transfer and is
    // not tried as a share when its workspace cannot be placed.
    if (row.workspace_id) {
      const db::WorkspaceRow* w = index.workspace(*row.workspace_id);
      // Without a domain there is nothing to look the organisation up by, so such a row is dropped
      // too.
      if (w == nullptr || !w->org_domain) continue;
      const db::OrgRow* org = orgs.by_domain(*w->org_domain);
      if (org == nullptr) continue;
      append(org_entries(groups, *org).workspaces, *row.workspace_id, w->name, entry_of(row));
    } else if (row.share_id) {
      const db::ShareRow* s = index.share(*row.share_id);
      if (s == nullptr) {
        // An unknown share has no title to show, so its id doubles as the container name.
        append(shared_with_me, *row.share_id, *row.share_id, entry_of(row));
      } else if (!s->parent_org) {
        append(shared_with_me, *row.share_id, s->title, entry_of(row));
      } else if (const db::OrgRow* org = orgs.by_parent_org(*s->parent_org)) {
        append(org_entries(groups, *org).shares, *row.share_id, s->title, entry_of(row));
      }
    }
  }

  TransferActivityResponse response;
  response.orgs = sorted_org_groups<OrgTransferGroup, ContainerTransferGroup>(groups);
  response.shared_with_me = sorted_container_groups<ContainerTransferGroup>(shared_with_me);
  return response;
}

Result<json::Value> get_transfer_activity_command(const CommandContext& context,
                                                  const CommandArgs&) {
  const app::AppHandle& app = context.app;
  state::AppState& state = app.state();
  if (!state.get_current_auth()) return fail("Not logged in");
  std::optional<db::PooledConnection> connection = state.get_pooled_connection();
  if (!connection) return fail("No database connection");
  db::Connection& db = connection->get();

  const std::string prune_cutoff =
      time::format_db_timestamp(app.clock().utc_now() - kTransferHistoryWindow);
  // A failed prune does not end the request: the query below has its own cutoff, so leftover rows
  // stay out of the answer.
  if (auto pruned = db::execute(db, db::delete_transfer_history_before(prune_cutoff)); !pruned) {
    KESTRO_LOG_WARN(kTarget, "Failed to prune old transfer history",
                    log::field("error", pruned.error()));
  }
  // The clock is read again here, so this cutoff can differ slightly from the one used for
  // pruning.
  const std::string since =
      time::format_db_timestamp(app.clock().utc_now() - kTransferHistoryWindow);
  auto rows = db::load_all_records(db, db::select_transfer_history_since(since),
                                   db::decode_transfer_history_row);
  if (!rows) return fail(rows.error().message());

  // A table that cannot be loaded counts as empty: the entries that need it are left out.
  const GroupingTables tables = load_grouping_tables(db);
  return json::to_value(group_transfers(*rows, tables.orgs, tables.workspaces, tables.shares));
}

}  // namespace kestro::commands
