// The statements on `workspaces`: the local mirror of the service's workspace list.
//
// `upsert_workspace` never names `id` or the local `last_sync_activity`, which only
// `update_workspace_last_sync_activity` writes. Each function only builds its statement: pure,
// callable from any thread, never failing; run it with run.h. The single-row lookups by identifier
// are meant for `load_one`, whose missing row is a not-found error.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "db/sql/select.h"
#include "db/sql/table.h"
#include "db/sql/write.h"

namespace kestro::db {

inline constexpr Table kWorkspacesTable{"workspaces"};

// Every column in table order (the columns of a `WorkspaceRow`).
inline constexpr std::array<std::string_view, 23> kWorkspaceColumns = {
    "id",           "workspace_id", "refreshed",          "accent_color",  "closed",
    "archived",     "description",  "folder_name",        "locked",        "logo",
    "name",         "perm_join",    "perm_member_manage", "platform",      "storage",
    "intelligence", "suspended",    "user_status",        "owner_defined", "created",
    "updated",      "org_domain",   "last_sync_activity"};

// The values `upsert_workspace` writes, from one `WorkspaceDetails` of the service's list.
struct WorkspaceRecord {
  std::string workspace_id{};  // the record's `id`
  std::string refreshed{};     // the list step's time, offset form
  std::optional<std::string> accent_color{};
  std::optional<bool> closed{};
  std::optional<bool> archived{};
  std::optional<std::string> description{};
  std::string folder_name{};
  std::optional<bool> locked{};
  std::optional<std::string> logo{};
  std::string name{};
  std::string perm_join{};
  std::string perm_member_manage{};
  std::optional<std::int64_t> platform{};
  std::optional<std::int64_t> storage{};
  bool intelligence = false;
  std::optional<bool> suspended{};
  std::optional<std::string> user_status{};
  std::optional<std::string> owner_defined{};
  std::optional<std::string> created{};
  std::optional<std::string> updated{};
  std::optional<std::string> org_domain{};
};

Insert upsert_workspace(const WorkspaceRecord& workspace);
// workspace_id of the rows whose `refreshed` sorts before the cutoff (offset form).
Select select_stale_workspace_ids(std::string_view cutoff);
Delete delete_workspaces_by_ids(std::span<const std::string> workspace_ids);
// `last_sync_activity` in the Z form.
Update update_workspace_last_sync_activity(std::string_view last_sync_activity,
                                           std::string_view workspace_id);
// workspace_id, last_sync_activity of the joined workspaces.
Select select_workspace_last_sync_activity();
// workspace_id of the joined workspaces.
Select select_workspace_ids_with_status();
// Every `WorkspaceRow` of the joined workspaces of one organisation.
Select select_org_workspaces_with_status(std::string_view org_domain);
// workspace_id, org_domain of every workspace.
Select select_workspace_org_domains();
Select select_all_workspaces();
// The `WorkspaceRow` (LIMIT 1); for `load_one`.
Select select_workspace_by_id(std::string_view workspace_id);
// org_domain, name (LIMIT 1); for `load_one`.
Select select_workspace_org_domain_and_name(std::string_view workspace_id);

}  // namespace kestro::db
