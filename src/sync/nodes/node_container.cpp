/*
 * Holds two constant descriptors, one for workspaces and one for shares, and hands them out by
 * reference. The shared routines read their log texts, identifier prefixes and statement builders
 * from the descriptor they are given, so the kind is chosen once, by whoever picks it. All entries
 * of a descriptor must belong to one kind: a share statement among the workspace entries would
 * still compile, because the signatures match.
 */
#include "sync/nodes/node_container.h"

#include "db/statements/share_nodes.h"
#include "db/statements/shares.h"
#include "db/statements/workspace_nodes.h"
#include "db/statements/workspaces.h"

namespace kestro::sync {
namespace {

// Initializers must keep the field order of the struct. A field left out would still compile, as
// an empty text or a null function pointer that the sweep would then call.
const NodeContainer kWorkspace{
    .kind = ContainerKind::Type::Workspace,
    .api_type = api::ContainerType::Workspace,
    .container_type = "workspace",
    .label = "Workspace",
    .log_target = kWorkspaceSyncTarget,
    .id_field = "workspace_id",
    .start_message = "Starting node sync for workspace",
    .file_identifier_prefix = "wsfile:",
    .folder_identifier_prefix = "wsf:",
    .swept_files_message = "Swept stale workspace files",
    .swept_folders_message = "Swept stale workspace folders",
    .sweep_failed_message = "Failed to sweep stale workspace nodes",
    .stamp_failed_message = "Failed to update workspace sync activity",
    .select_stale_files = &db::select_stale_workspace_files,
    .select_stale_folders = &db::select_stale_workspace_folders,
    .delete_files_by_ids = &db::delete_workspace_files_by_ids,
    .delete_folders_by_ids = &db::delete_workspace_folders_by_ids,
    .update_last_sync_activity = &db::update_workspace_last_sync_activity,
};

const NodeContainer kShare{
    .kind = ContainerKind::Type::Share,
    .api_type = api::ContainerType::Share,
    .container_type = "share",
    .label = "Share",
    .log_target = kShareSyncTarget,
    .id_field = "share_id",
    .start_message = "Starting node sync for share",
    .file_identifier_prefix = "shfile:",
    .folder_identifier_prefix = "shf:",
    .swept_files_message = "Swept stale share files",
    .swept_folders_message = "Swept stale share folders",
    .sweep_failed_message = "Failed to sweep stale share nodes",
    .stamp_failed_message = "Failed to update share sync activity",
    .select_stale_files = &db::select_stale_share_files,
    .select_stale_folders = &db::select_stale_share_folders,
    .delete_files_by_ids = &db::delete_share_files_by_ids,
    .delete_folders_by_ids = &db::delete_share_folders_by_ids,
    .update_last_sync_activity = &db::update_share_last_sync_activity,
};

}  // namespace

const NodeContainer& workspace_node_container() { return kWorkspace; }
const NodeContainer& share_node_container() { return kShare; }
// Tests for Workspace alone: every other value gets the share descriptor, so a further kind would
// need its own branch here.
const NodeContainer& node_container(ContainerKind::Type kind) {
  return kind == ContainerKind::Type::Workspace ? kWorkspace : kShare;
}

}  // namespace kestro::sync
