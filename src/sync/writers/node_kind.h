// What the workspace and the share writers differ in: the statements of their node tables, the
// texts of their messages, their log target and the identifiers they record. One descriptor per
// container kind; the writers are written once over it. Internal to the writers.
//
// Constant data; any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "db/sql/select.h"
#include "db/sql/write.h"
#include "db/statements/node_records.h"
#include "kestro/api/storage/container.h"
#include "sync/log_targets.h"

namespace kestro::sync {

struct NodeKind {
  std::string_view container_type;  // as the job tables name it: "workspace" or "share"
  std::string_view log_target;
  std::string_view file_identifier_prefix;  // "wsfile:" or "shfile:"
  std::string_view file_table;              // "workspace_files" or "share_files"
  std::string_view folder_table;            // "workspace_folders" or "share_folders"

  db::Select (*select_temp_files_at)(std::string_view container_id, std::string_view parent);
  db::Select (*select_temp_file_containers)();
  db::Select (*select_stored_files)(std::span<const std::string> file_ids);
  db::Delete (*delete_file)(std::string_view file_id);
  db::Update (*update_file_refreshed)(std::string_view refreshed, std::string_view file_id);
  db::Insert (*upsert_file)(const db::NodeFileRecord& file);

  db::Select (*select_temp_folders_at)(std::string_view container_id, std::string_view parent);
  db::Select (*select_temp_folder_containers)();
  db::Select (*select_stored_folders)(std::span<const std::string> folder_ids);
  db::Update (*update_folder_refreshed)(std::string_view refreshed, std::string_view folder_id);
  db::Insert (*upsert_folder)(const db::NodeFolderRecord& folder);
  // The item identifier of one of the container's folders seen as a container.
  std::string (*folder_identifier)(std::string_view container_id, std::string_view folder_id);

  // File messages.
  const char* resolving_temp_file;
  const char* temp_file_delete_failed;
  const char* file_conflict;
  const char* file_refresh_failed;
  const char* zero_byte_delete;
  // Folder messages.
  const char* resolving_temp_folder;
  const char* temp_folder_merge_failed;
  const char* folder_conflict;
  const char* folder_changed;
  const char* folder_refresh_failed;

  // The container columns of a transfer-history row: (workspace_id, share_id).
  std::optional<std::string> history_workspace_id(std::string_view container_id) const;
  std::optional<std::string> history_share_id(std::string_view container_id) const;
};

const NodeKind& node_kind(api::ContainerType type);

// Whether `id` is a temporary identifier. The lookups match "temp_%" under LIKE, which also
// takes other letters' case and any character for the "_", so a found id is checked again.
bool is_temp_id(std::string_view id);

}  // namespace kestro::sync
