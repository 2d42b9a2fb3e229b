// What the listing writers differ in, as data: per container kind (workspace or share) the
// statements of its node tables, the texts of its messages, its log target and the
// identifiers it records, and within a kind what its file table and its folder table differ
// in (`ListingTable`), which the one skeleton of both writers (listing_table_writer.h) runs
// over. Internal to the writers.
//
// Constant data; any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "db/sql/select.h"
#include "db/sql/write.h"
#include "kestro/api/storage/container.h"
#include "sync/log_targets.h"

namespace kestro::sync {

// One node table of a container kind, as the skeleton of the listing writers uses it.
struct ListingTable {
  std::string_view table;     // "workspace_files", "share_folders", ...: a stable name
  std::string_view id_field;  // the log field of a node's id: "file_id" or "folder_id"
  // id and name of every temporary row at one place, in id order.
  db::Select (*select_temp_at)(std::string_view container_id, std::string_view parent);
  // The container of every temporary row of the table.
  db::Select (*select_temp_containers)();
  // id, name and what else the kind reads back (a file's zero_since and parent, a folder's
  // parent) of stored rows.
  db::Select (*select_stored)(std::span<const std::string> ids);
  db::Update (*update_refreshed)(std::string_view refreshed, std::string_view id);
  // The upsert kept prepared by the writer (db/statements: ListedFileValue, ListedFolderValue).
  std::string (*upsert_text)();

  const char* resolving_temp;  // INFO: a temporary row is the listed node
  const char* conflict;        // WARN: a pending change the service overrode
  const char* refresh_failed;  // ERROR: the stamp of a node with a pending change
  const char* upsert_failed;   // ERROR: the node's row
};

struct NodeKind {
  std::string_view container_type;  // as the job tables name it: "workspace" or "share"
  std::string_view log_target;
  std::string_view file_identifier_prefix;  // "wsfile:" or "shfile:"

  ListingTable files;
  ListingTable folders;

  db::Delete (*delete_file)(std::string_view file_id);
  // The item identifier of one of the container's folders seen as a container.
  std::string (*folder_identifier)(std::string_view container_id, std::string_view folder_id);

  const char* temp_file_delete_failed;
  const char* temp_folder_merge_failed;
  const char* folder_changed;

  // The container columns of a transfer-history row: (workspace_id, share_id).
  std::optional<std::string> history_workspace_id(std::string_view container_id) const;
  std::optional<std::string> history_share_id(std::string_view container_id) const;
};

const NodeKind& node_kind(api::ContainerType type);

// Whether `id` is a temporary identifier. The lookups match "temp_%" under LIKE, which also
// takes other letters' case and any character for the "_", so a found id is checked again.
bool is_temp_id(std::string_view id);

}  // namespace kestro::sync
