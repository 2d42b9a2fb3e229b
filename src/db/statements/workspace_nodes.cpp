/*
 * Binds the shared node-statement builders to the workspace tables: each function supplies the
 * table, the key column and the column list, and the builder returns the finished statement. Files
 * and folders come in parallel pairs that differ in table and id column, so a change to one
 * usually has a counterpart. A temporary row lives through several of these statements: it is
 * found by place or name, given its real identifier, and the rows beneath it are then pointed at
 * that identifier. Since these are separate statements, the caller decides their order and
 * transaction.
 */
#include "db/statements/workspace_nodes.h"

#include "db/sql/bind.h"
#include "db/statements/node_statements.h"

namespace kestro::db {
namespace {

constexpr const Table& folders = kWorkspaceFoldersTable;
constexpr const Table& files = kWorkspaceFilesTable;
// Joins both tables with their container and share column names for the builders that take the
// whole set; the others are passed one table and its columns directly.
constexpr NodeTables kTables{folders, files, "workspace_id", "share_id"};

}  // namespace

Insert upsert_workspace_file(const WorkspaceFileRecord& file) {
  return upsert_node_file(kTables, file);
}

Insert upsert_workspace_folder(const WorkspaceFolderRecord& folder) {
  return upsert_node_folder(kTables, folder);
}

// Returns SQL text rather than an Insert because no row is known yet: the caller binds values by
// position for each listed row.
std::string listed_workspace_file_upsert_text() { return listed_file_upsert_text(kTables); }

std::string listed_workspace_folder_upsert_text() { return listed_folder_upsert_text(kTables); }

// The new timestamp comes before the id. Both are string views, so swapped arguments would still
// compile and would look for a row whose id is the timestamp.
Update update_workspace_file_refreshed(std::string_view refreshed, std::string_view file_id) {
  return update_node_refreshed(files, "file_id", refreshed, file_id);
}

Update update_workspace_folder_refreshed(std::string_view refreshed, std::string_view folder_id) {
  return update_node_refreshed(folders, "folder_id", refreshed, folder_id);
}

Select select_temp_workspace_file_by_name(std::string_view workspace_id, std::string_view parent,
                                          std::string_view name) {
  return select_temp_node_by_name(files, "file_id", "workspace_id", workspace_id, parent, name);
}

Delete delete_workspace_file(std::string_view file_id) {
  return delete_node_where_equal(files, "file_id", file_id);
}

Select select_temp_workspace_folder_by_name(std::string_view workspace_id, std::string_view parent,
                                            std::string_view name) {
  return select_temp_node_by_name(folders, "folder_id", "workspace_id", workspace_id, parent, name);
}

// Uses the real or temporary `file_id` text as its key, not the table's numeric `id` column.
Select select_workspace_file_name_and_zero_since(std::string_view file_id) {
  constexpr std::array<std::string_view, 2> columns = {"name", "zero_since"};
  return select_node_columns(files, columns, "file_id", file_id);
}

Select select_workspace_folder_name_and_parent(std::string_view folder_id) {
  constexpr std::array<std::string_view, 2> columns = {"name", "parent"};
  return select_node_columns(folders, columns, "folder_id", folder_id);
}

// Only selects the candidates; removing them takes a second statement such as
// `delete_workspace_files_by_ids`. Pass the ids of nodes with pending jobs, or their rows can be
// listed as stale although work on them is unfinished.
Select select_stale_workspace_files(std::string_view workspace_id, std::string_view run_start,
                                    std::span<const std::string> pending_node_ids) {
  return select_stale_nodes(files, "file_id", "workspace_id", workspace_id, run_start,
                            pending_node_ids);
}

Select select_stale_workspace_folders(std::string_view workspace_id, std::string_view run_start,
                                      std::span<const std::string> pending_node_ids) {
  return select_stale_nodes(folders, "folder_id", "workspace_id", workspace_id, run_start,
                            pending_node_ids);
}

Delete delete_workspace_files_by_ids(std::span<const std::string> file_ids) {
  return delete_nodes_where_in(files, "file_id", file_ids);
}

Delete delete_workspace_folders_by_ids(std::span<const std::string> folder_ids) {
  return delete_nodes_where_in(folders, "folder_id", folder_ids);
}

// Keyed by `workspace_id` instead of `file_id`, so a single listed value can remove many rows.
// Folders live in their own table and need the companion statement below.
Delete delete_workspace_files_of_workspaces(std::span<const std::string> workspace_ids) {
  return delete_nodes_where_in(files, "workspace_id", workspace_ids);
}

Delete delete_workspace_folders_of_workspaces(std::span<const std::string> workspace_ids) {
  return delete_nodes_where_in(folders, "workspace_id", workspace_ids);
}

// Zero means that no folder row holds this id.
Count count_workspace_folders_with_id(std::string_view folder_id) {
  return count_folders_with_id(kTables, folder_id);
}

// One UPDATE changes one table, so file rows that still name `temp_id` as their parent are not
// moved by this. Follow it with both reparent statements, passing `real_id` as the new parent and
// `temp_id` as the old one. All six parameters are string views, so the compiler will not catch a
// wrong order.
Update replace_workspace_folder_id(std::string_view real_id, std::string_view version,
                                   std::string_view created, std::string_view modified,
                                   std::string_view refreshed, std::string_view temp_id) {
  return replace_folder_id(kTables, real_id, version, created, modified, refreshed, temp_id);
}

Update replace_workspace_file_id(const ServiceFileVersion& listed, std::string_view refreshed,
                                 std::string_view temp_id) {
  return replace_file_id(kTables, listed, refreshed, temp_id);
}

// Matches on the old parent alone, with no workspace in the filter. Use it with an identifier that
// belongs to one folder; a parent value shared by several workspaces would move rows in each of
// them.
Update reparent_workspace_folders(std::string_view new_parent, std::string_view old_parent) {
  return reparent_nodes(folders, new_parent, old_parent);
}

Update reparent_workspace_files(std::string_view new_parent, std::string_view old_parent) {
  return reparent_nodes(files, new_parent, old_parent);
}

// Names the folder's own row and nothing beneath it; child rows in either table have to be
// reparented or deleted by their own statements.
Delete delete_workspace_folder(std::string_view folder_id) {
  return delete_node_where_equal(folders, "folder_id", folder_id);
}

// Searches by `share_id` instead of the folder's id, and returns the workspace too, because the
// share alone does not tell the caller where the folder sits.
Select select_workspace_folder_by_share(std::string_view share_id) {
  constexpr std::array<std::string_view, 3> columns = {"folder_id", "parent", "workspace_id"};
  return select_node_columns(folders, columns, "share_id", share_id);
}

Select select_workspace_folder_name_by_share(std::string_view share_id) {
  constexpr std::array<std::string_view, 1> columns = {"name"};
  return select_node_columns(folders, columns, "share_id", share_id);
}

// Spans all workspaces and sets neither order nor limit; a NULL `share_id` marks a folder without
// a share.
Select select_share_linked_workspace_folders() {
  return folders.select(kWorkspaceFolderColumns).where(folders.is_not_null("share_id"));
}

Select select_workspace_folder_by_id(std::string_view folder_id) {
  return select_node_columns(kWorkspaceFoldersTable, kWorkspaceFolderColumns, "folder_id",
                             folder_id);
}

Select select_workspace_file_by_id(std::string_view file_id) {
  return select_node_columns(kWorkspaceFilesTable, kWorkspaceFileColumns, "file_id", file_id);
}

// Returns direct children only: for A/B/C, asking with A as the parent gives B but not C, so
// walking a tree takes one query per level.
Select select_workspace_child_folders(std::string_view workspace_id, std::string_view parent) {
  return select_nodes_by_parent(kWorkspaceFoldersTable, kWorkspaceFolderColumns, "workspace_id",
                                workspace_id, parent);
}

Select select_workspace_child_files(std::string_view workspace_id, std::string_view parent) {
  return select_nodes_by_parent(kWorkspaceFilesTable, kWorkspaceFileColumns, "workspace_id",
                                workspace_id, parent);
}

Select select_workspace_child_folders_named(std::string_view workspace_id, std::string_view parent,
                                            std::string_view name) {
  return select_nodes_by_parent_and_name(kWorkspaceFoldersTable, kWorkspaceFolderColumns,
                                         "workspace_id", workspace_id, parent, name);
}

Select select_workspace_child_files_named(std::string_view workspace_id, std::string_view parent,
                                          std::string_view name) {
  return select_nodes_by_parent_and_name(kWorkspaceFilesTable, kWorkspaceFileColumns,
                                         "workspace_id", workspace_id, parent, name);
}

// Unlike the by-name lookup, this takes no name and lists each temporary file at the place, so the
// caller can compare the names itself.
Select select_temp_workspace_files_at(std::string_view workspace_id, std::string_view parent) {
  return select_temp_nodes_at(files, "file_id", "workspace_id", workspace_id, parent);
}

Select select_temp_workspace_folders_at(std::string_view workspace_id, std::string_view parent) {
  return select_temp_nodes_at(folders, "folder_id", "workspace_id", workspace_id, parent);
}

// Workspaces repeat: one with three temporary files appears three times, so callers that want each
// workspace once must remove duplicates.
Select select_workspace_temp_file_containers() {
  return select_temp_node_containers(files, "file_id", "workspace_id");
}

Select select_workspace_temp_folder_containers() {
  return select_temp_node_containers(folders, "folder_id", "workspace_id");
}

// `file_id` is among the columns so that each row can be matched to the id it answers. Do not pair
// results with `file_ids` by position: ids without a stored row are simply absent, and the rows
// need not follow the order of the input.
Select select_workspace_files_name_zero_since_and_parent(std::span<const std::string> file_ids) {
  constexpr std::array<std::string_view, 4> columns = {"file_id", "name", "zero_since", "parent"};
  return select_nodes_by_ids(files, columns, "file_id", file_ids);
}

Select select_workspace_folders_name_and_parent(std::span<const std::string> folder_ids) {
  constexpr std::array<std::string_view, 3> columns = {"folder_id", "name", "parent"};
  return select_nodes_by_ids(folders, columns, "folder_id", folder_ids);
}

}  // namespace kestro::db
