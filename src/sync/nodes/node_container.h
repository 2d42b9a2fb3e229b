// What differs between the workspace and the share side of the node sync, the stale node
// sweep and the sync-activity stamp: one descriptor per kind, so each routine is written once.
//
// The descriptors are constants; any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "db/sql/select.h"
#include "db/sql/write.h"
#include "kestro/api/storage/container.h"
#include "sync/log_targets.h"
#include "sync/nodes/container_kind.h"

namespace kestro::sync {

struct NodeContainer {
  ContainerKind::Type kind;
  api::ContainerType api_type;
  std::string_view container_type;  // "workspace" or "share": mutation jobs
  std::string_view label;           // "Workspace" or "Share": node-sync messages
  std::string_view log_target;
  std::string_view id_field;  // "workspace_id" or "share_id"
  std::string_view start_message;
  std::string_view file_identifier_prefix;    // "wsfile:" or "shfile:"
  std::string_view folder_identifier_prefix;  // "wsf:" or "shf:"
  std::string_view swept_files_message;
  std::string_view swept_folders_message;
  std::string_view sweep_failed_message;
  std::string_view stamp_failed_message;

  db::Select (*select_stale_files)(std::string_view container_id, std::string_view cutoff,
                                   std::span<const std::string> protected_ids);
  db::Select (*select_stale_folders)(std::string_view container_id, std::string_view cutoff,
                                     std::span<const std::string> protected_ids);
  db::Delete (*delete_files_by_ids)(std::span<const std::string> ids);
  db::Delete (*delete_folders_by_ids)(std::span<const std::string> ids);
  db::Update (*update_last_sync_activity)(std::string_view stamp, std::string_view container_id);
};

const NodeContainer& workspace_node_container();
const NodeContainer& share_node_container();
const NodeContainer& node_container(ContainerKind::Type kind);

}  // namespace kestro::sync
