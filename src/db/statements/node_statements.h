// The statements that the workspace and the share node tables have in common, written once over a
// description of the two tables. workspace_nodes.h and share_nodes.h give them their names; use
// those.
//
// Pure values and functions: any thread, never failing.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "db/sql/select.h"
#include "db/sql/table.h"
#include "db/sql/write.h"
#include "db/statements/node_records.h"

namespace kestro::db {

struct NodeTables {
  Table folders;
  Table files;
  std::string_view container_column;     // "workspace_id" or "share_id"
  std::string_view linked_share_column;  // "share_id" or "share_id_field" (folder tables)
};

Insert upsert_node_file(const NodeTables& tables, const NodeFileRecord& file);
Insert upsert_node_folder(const NodeTables& tables, const NodeFolderRecord& folder);

// The upserts the listing writers keep prepared (db::Statement): one text per table, every
// value bound by its position below. They write what `upsert_node_file` and
// `upsert_node_folder` write: an optional value bound as NULL (lock_info, metadata,
// is_share_root, the linked share) leaves the stored value as it is (a new row gets NULL),
// and `zero_since` is always written.
struct ListedFileValue {
  enum : int {
    kFileId = 1,
    kContainerId,
    kRefreshed,
    kName,
    kParent,
    kVersion,
    kCreated,
    kModified,
    kSize,
    kHash,
    kHashAlgo,
    kMimetype,
    kMimecategory,
    kRestricted,
    kDmca,
    kLocked,
    kLockInfo,
    kMetadata,
    kNodeType,
    kZeroSince,
  };
};
struct ListedFolderValue {
  enum : int {
    kFolderId = 1,
    kContainerId,
    kRefreshed,
    kName,
    kParent,
    kVersion,
    kCreated,
    kModified,
    kRestricted,
    kDmca,
    kLocked,
    kIsShareRoot,
    kLinkedShareId,
    kLockInfo,
  };
};
std::string listed_file_upsert_text(const NodeTables& tables);
std::string listed_folder_upsert_text(const NodeTables& tables);
// UPDATE ... SET refreshed = ? WHERE <key> = ?
Update update_node_refreshed(const Table& table, std::string_view key_column,
                             std::string_view refreshed, std::string_view id);
// SELECT <key> ... WHERE container = ? AND parent = ? AND name = ? AND <key> LIKE "temp_%"
// LIMIT 1
Select select_temp_node_by_name(const Table& table, std::string_view key_column,
                                std::string_view container_column, std::string_view container_id,
                                std::string_view parent, std::string_view name);
// SELECT <key>, name ... WHERE container = ? AND parent = ? AND <key> is a temporary id,
// ORDER BY <key>: every temporary row at one place.
Select select_temp_nodes_at(const Table& table, std::string_view key_column,
                            std::string_view container_column, std::string_view container_id,
                            std::string_view parent);
// SELECT container ... WHERE <key> is a temporary id: the container of every temporary row,
// read through the key's unique index (as many rows as there are temporary ones).
Select select_temp_node_containers(const Table& table, std::string_view key_column,
                                   std::string_view container_column);
// SELECT <columns> ... WHERE <key> IN (the ids, bound as one array)
Select select_nodes_by_ids(const Table& table, std::span<const std::string_view> columns,
                           std::string_view key_column, std::span<const std::string> ids);
// DELETE ... WHERE <column> = ?
Delete delete_node_where_equal(const Table& table, std::string_view column, std::string_view value);
// DELETE ... WHERE <column> IN (...)
Delete delete_nodes_where_in(const Table& table, std::string_view column,
                             std::span<const std::string> values);
// SELECT <key>, name ... WHERE container = ? AND refreshed < ? AND <key> NOT IN (...) AND
// <key> NOT LIKE "temp_%"
Select select_stale_nodes(const Table& table, std::string_view key_column,
                          std::string_view container_column, std::string_view container_id,
                          std::string_view run_start, std::span<const std::string> pending_ids);
// SELECT <columns> ... WHERE <key> = ? LIMIT 1
Select select_node_columns(const Table& table, std::span<const std::string_view> columns,
                           std::string_view key_column, std::string_view id);
// SELECT <columns> ... WHERE container = ? AND parent = ?  (no order, no limit): the
// (container, parent) index of the node tables serves it.
Select select_nodes_by_parent(const Table& table, std::span<const std::string_view> columns,
                              std::string_view container_column, std::string_view container_id,
                              std::string_view parent);
// SELECT <columns> ... WHERE container = ? AND parent = ? AND name = ?: the (container, parent,
// name) index of the node tables serves it, whatever the folder's size.
Select select_nodes_by_parent_and_name(const Table& table,
                                       std::span<const std::string_view> columns,
                                       std::string_view container_column,
                                       std::string_view container_id, std::string_view parent,
                                       std::string_view name);
Count count_folders_with_id(const NodeTables& tables, std::string_view folder_id);
Update replace_folder_id(const NodeTables& tables, std::string_view real_id,
                         std::string_view version, std::string_view created,
                         std::string_view modified, std::string_view refreshed,
                         std::string_view temp_id);
// The temporary file row takes the service's identifier and the listed version, times, size
// and hash; its name, parent and the rest stay.
Update replace_file_id(const NodeTables& tables, const ServiceFileVersion& listed,
                       std::string_view refreshed, std::string_view temp_id);
// UPDATE ... SET parent = ? WHERE parent = ?
Update reparent_nodes(const Table& table, std::string_view new_parent, std::string_view old_parent);

}  // namespace kestro::db
