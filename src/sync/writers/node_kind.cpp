/*
 * Holds two constant tables, one for workspaces and one for shares, that let the same writing code
 * serve both kinds. node_kind picks the table from the API's container type; callers then reach
 * the SQL builders, identifier functions and message texts through its fields. The history methods
 * turn a container id into the pair of optional columns, deciding by container_type. Nothing here
 * runs a statement or changes after initialisation.
 */
#include "sync/writers/node_kind.h"

#include "db/statements/share_nodes.h"
#include "db/statements/workspace_nodes.h"
#include "jobs/mutations/pending_set.h"
#include "sync/writers/listing_scope.h"

namespace kestro::sync {
namespace {

// Shared by the workspace table and the history methods, so the value stored and the value
// compared cannot drift apart.
constexpr std::string_view kWorkspaceType = "workspace";

// The initialisers must keep the order in which the struct declares its fields. A function pointer
// left out would be null without a compile error, and calling it would be undefined, so a field
// added to ListingTable needs a value in all four sub-tables.
const NodeKind kWorkspaceKind{
    .container_type = kWorkspaceType,
    .log_target = kWorkspaceSyncTarget,
    .file_identifier_prefix = "wsfile:",
    .files =
        {
            .table = "workspace_files",
            .id_field = "file_id",
            .select_temp_at = &db::select_temp_workspace_files_at,
            .select_temp_containers = &db::select_workspace_temp_file_containers,
            .select_stored = &db::select_workspace_files_name_zero_since_and_parent,
            .update_refreshed = &db::update_workspace_file_refreshed,
            .upsert_text = &db::listed_workspace_file_upsert_text,
            .resolving_temp = "Sync: resolving temp workspace file before upsert",
            .conflict = "Three-way conflict on workspace file: remote changed independently, "
                        "keeping remote",
            .refresh_failed = "Failed to update workspace file refreshed",
            .upsert_failed = "Failed to insert/update file",
        },
    .folders =
        {
            .table = "workspace_folders",
            .id_field = "folder_id",
            .select_temp_at = &db::select_temp_workspace_folders_at,
            .select_temp_containers = &db::select_workspace_temp_folder_containers,
            .select_stored = &db::select_workspace_folders_name_and_parent,
            .update_refreshed = &db::update_workspace_folder_refreshed,
            .upsert_text = &db::listed_workspace_folder_upsert_text,
            .resolving_temp = "Sync: resolving temp workspace folder before upsert",
            .conflict = "Three-way conflict on workspace folder: remote changed independently, "
                        "keeping remote",
            .refresh_failed = "Failed to update workspace folder refreshed",
            .upsert_failed = "Failed to insert/update folder",
        },
    .delete_file = &db::delete_workspace_file,
    .folder_identifier = &container_folder_identifier,
    .temp_file_delete_failed = "Failed to delete temp workspace file during sync",
    .temp_folder_merge_failed = "Failed to merge temp workspace folder during sync",
    .folder_changed = "Workspace folder name/parent changed, recording containers for signal",
};

// Mirrors the workspace table entry by entry. The matching builders share one signature, so a
// workspace function pasted in here would compile and silently work on the wrong table. The
// upsert_failed texts are the same for both kinds; the log target tells them apart.
const NodeKind kShareKind{
    .container_type = "share",
    .log_target = kShareSyncTarget,
    .file_identifier_prefix = "shfile:",
    .files =
        {
            .table = "share_files",
            .id_field = "file_id",
            .select_temp_at = &db::select_temp_share_files_at,
            .select_temp_containers = &db::select_share_temp_file_containers,
            .select_stored = &db::select_share_files_name_zero_since_and_parent,
            .update_refreshed = &db::update_share_file_refreshed,
            .upsert_text = &db::listed_share_file_upsert_text,
            .resolving_temp = "Sync: resolving temp share file before upsert",
            .conflict =
                "Three-way conflict on share file: remote changed independently, keeping remote",
            .refresh_failed = "Failed to update share file refreshed",
            .upsert_failed = "Failed to insert/update file",
        },
    .folders =
        {
            .table = "share_folders",
            .id_field = "folder_id",
            .select_temp_at = &db::select_temp_share_folders_at,
            .select_temp_containers = &db::select_share_temp_folder_containers,
            .select_stored = &db::select_share_folders_name_and_parent,
            .update_refreshed = &db::update_share_folder_refreshed,
            .upsert_text = &db::listed_share_folder_upsert_text,
            .resolving_temp = "Sync: resolving temp share folder before upsert",
            .conflict = "Three-way conflict on share folder: remote changed independently, "
                        "keeping remote",
            .refresh_failed = "Failed to update share folder refreshed",
            .upsert_failed = "Failed to insert/update folder",
        },
    .delete_file = &db::delete_share_file,
    .folder_identifier = &mutations::share_folder_identifier,
    .temp_file_delete_failed = "Failed to delete temp share file during sync",
    .temp_folder_merge_failed = "Failed to merge temp share folder during sync",
    .folder_changed = "Share folder name/parent changed, recording containers for signal",
};

}  // namespace

// Together with history_share_id this fills exactly one of the two columns: for container "c1", a
// workspace gives ("c1", nullopt) and a share gives (nullopt, "c1").
std::optional<std::string> NodeKind::history_workspace_id(std::string_view container_id) const {
  if (container_type != kWorkspaceType) return std::nullopt;
  return std::string(container_id);
}

// Tests for "not a workspace" rather than for "share", so a third kind of container would land in
// the share column until both methods are extended.
std::optional<std::string> NodeKind::history_share_id(std::string_view container_id) const {
  if (container_type == kWorkspaceType) return std::nullopt;
  return std::string(container_id);
}

// Any type other than Share gets the workspace table. The reference is to an object with static
// lifetime, so callers may keep it.
const NodeKind& node_kind(api::ContainerType type) {
  return type == api::ContainerType::Share ? kShareKind : kWorkspaceKind;
}

// The comparison is exact and case-sensitive: "temp_12" passes, while "Temp_12" and "tempX12",
// which the LIKE lookups would also match, do not. An empty id is not temporary.
bool is_temp_id(std::string_view id) { return id.starts_with("temp_"); }

}  // namespace kestro::sync
