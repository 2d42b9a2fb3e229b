#include "commands/sync_activity/transfer_activity.h"

#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>

#include "core/json/json.h"
#include "core/log/log.h"
#include "core/time/format.h"
#include "db/records/load.h"
#include "db/sql/run.h"
#include "db/statements/transfer_history.h"

namespace kestro::commands {
namespace {

constexpr std::string_view kTarget = "kestro_desktop_lib::commands::sync_activity";

TransferHistoryEntry entry_of(const db::TransferHistoryRow& row) {
  return TransferHistoryEntry{
      row.id,         row.direction,      row.status,       row.file_name,
      row.file_size,  row.workspace_id,   row.share_id,     row.error_message,
      row.created_at, row.operation_type, row.old_file_name};
}

struct ContainerAcc {
  std::string name;
  std::vector<TransferHistoryEntry> entries;
};
struct OrgAcc {
  std::string name;
  std::unordered_map<std::string, ContainerAcc> workspaces;
  std::unordered_map<std::string, ContainerAcc> shares;
};

void append(std::unordered_map<std::string, ContainerAcc>& table, const std::string& id,
            const std::string& name, TransferHistoryEntry entry) {
  auto [it, created] = table.try_emplace(id);
  if (created) it->second.name = name;
  it->second.entries.push_back(std::move(entry));
}

std::vector<ContainerTransferGroup> sorted_groups(
    std::unordered_map<std::string, ContainerAcc>& table) {
  std::vector<ContainerTransferGroup> out;
  out.reserve(table.size());
  for (auto& [id, acc] : table) {
    out.push_back(ContainerTransferGroup{id, std::move(acc.name), std::move(acc.entries)});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ContainerTransferGroup& a, const ContainerTransferGroup& b) {
                     return name_less(a.container_name, b.container_name);
                   });
  return out;
}

}  // namespace

TransferActivityResponse group_transfers(std::span<const db::TransferHistoryRow> rows,
                                         const OrgLookup& orgs,
                                         std::span<const db::WorkspaceRow> workspaces,
                                         std::span<const db::ShareRow> shares) {
  std::unordered_map<std::string, const db::WorkspaceRow*> workspace_by_id;
  for (const db::WorkspaceRow& w : workspaces) workspace_by_id[w.workspace_id] = &w;
  std::unordered_map<std::string, const db::ShareRow*> share_by_id;
  for (const db::ShareRow& s : shares) share_by_id[s.share_id] = &s;

  std::unordered_map<std::string, OrgAcc> groups;
  std::unordered_map<std::string, ContainerAcc> shared_with_me;
  auto group_of = [&](const db::OrgRow& org) -> OrgAcc& {
    auto [it, created] = groups.try_emplace(org.org_id);
    if (created) it->second.name = org.name;
    return it->second;
  };

  for (const db::TransferHistoryRow& row : rows) {
    if (row.workspace_id) {
      const auto w = workspace_by_id.find(*row.workspace_id);
      if (w == workspace_by_id.end() || !w->second->org_domain) continue;
      const db::OrgRow* org = orgs.by_domain(*w->second->org_domain);
      if (org == nullptr) continue;
      append(group_of(*org).workspaces, *row.workspace_id, w->second->name, entry_of(row));
    } else if (row.share_id) {
      const auto s = share_by_id.find(*row.share_id);
      if (s == share_by_id.end()) {
        append(shared_with_me, *row.share_id, *row.share_id, entry_of(row));
      } else if (!s->second->parent_org) {
        append(shared_with_me, *row.share_id, s->second->title, entry_of(row));
      } else if (const db::OrgRow* org = orgs.by_parent_org(*s->second->parent_org)) {
        append(group_of(*org).shares, *row.share_id, s->second->title, entry_of(row));
      }
    }
  }

  TransferActivityResponse response;
  for (auto& [org_id, acc] : groups) {
    response.orgs.push_back(OrgTransferGroup{
        org_id, std::move(acc.name), sorted_groups(acc.workspaces), sorted_groups(acc.shares)});
  }
  std::stable_sort(response.orgs.begin(), response.orgs.end(),
                   [](const OrgTransferGroup& a, const OrgTransferGroup& b) {
                     return name_less(a.org_name, b.org_name);
                   });
  response.shared_with_me = sorted_groups(shared_with_me);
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
  if (auto pruned = db::execute(db, db::delete_transfer_history_before(prune_cutoff)); !pruned) {
    KESTRO_LOG_WARN(kTarget, "Failed to prune old transfer history",
                    log::field("error", pruned.error()));
  }
  const std::string since =
      time::format_db_timestamp(app.clock().utc_now() - kTransferHistoryWindow);
  auto rows = db::load_all_records(db, db::select_transfer_history_since(since),
                                   db::decode_transfer_history_row);
  if (!rows) return fail(rows.error().message());

  // A table that cannot be loaded counts as empty: the entries that need it are left out.
  OrgLookup orgs(load_all_orgs(db).value_or(std::vector<db::OrgRow>{}));
  const std::vector<db::WorkspaceRow> workspaces =
      load_all_workspaces(db).value_or(std::vector<db::WorkspaceRow>{});
  const std::vector<db::ShareRow> shares =
      load_all_shares(db).value_or(std::vector<db::ShareRow>{});
  return json::to_value(group_transfers(*rows, orgs, workspaces, shares));
}

}  // namespace kestro::commands
