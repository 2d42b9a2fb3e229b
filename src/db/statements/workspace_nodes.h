// The statements on `workspace_folders` and `workspace_files`: the mirrored folder tree of each
// workspace, with rows under temporary identifiers until the service knows them.
//
// Each function only builds its statement: pure, callable from any thread, never failing; run it
// with run.h. Statements that a caller groups (a listing, a sweep, a temporary-identifier merge)
// run on the connection of its immediate transaction.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "db/sql/select.h"
#include "db/sql/table.h"
#include "db/sql/write.h"
#include "db/statements/node_records.h"

namespace kestro::db {

inline constexpr Table kWorkspaceFoldersTable{"workspace_folders"};
inline constexpr Table kWorkspaceFilesTable{"workspace_files"};

// Every column in table order (the columns of a `WorkspaceFolderRow`).
inline constexpr std::array<std::string_view, 15> kWorkspaceFolderColumns = {
    "id",     "folder_id", "workspace_id",  "refreshed", "name",
    "parent", "version",   "created",       "modified",  "restricted",
    "dmca",   "locked",    "is_share_root", "share_id",  "lock_info"};

// Every column of `workspace_files` in table order.
inline constexpr std::array<std::string_view, 21> kWorkspaceFileColumns = {
    "id",         "file_id",  "workspace_id", "refreshed", "name",      "parent",    "version",
    "created",    "modified", "size",         "hash",      "hash_algo", "mimetype",  "mimecategory",
    "restricted", "dmca",     "locked",       "lock_info", "metadata",  "node_type", "zero_since"};

// `container_id` is the workspace; `linked_share_id` goes to the folder's `share_id`.
Insert upsert_workspace_file(const WorkspaceFileRecord& file);
Insert upsert_workspace_folder(const WorkspaceFolderRecord& folder);
// The listing writers' upserts of the same rows, values bound by position
// (node_statements.h: ListedFileValue, ListedFolderValue).
std::string listed_workspace_file_upsert_text();
std::string listed_workspace_folder_upsert_text();
Update update_workspace_file_refreshed(std::string_view refreshed, std::string_view file_id);
Update update_workspace_folder_refreshed(std::string_view refreshed, std::string_view folder_id);
// file_id of a temporary file at that place: first row or none.
Select select_temp_workspace_file_by_name(std::string_view workspace_id, std::string_view parent,
                                          std::string_view name);
Delete delete_workspace_file(std::string_view file_id);
// folder_id of a temporary folder at that place: first row or none.
Select select_temp_workspace_folder_by_name(std::string_view workspace_id, std::string_view parent,
                                            std::string_view name);
// file_id, name of every temporary file at that place, in id order.
Select select_temp_workspace_files_at(std::string_view workspace_id, std::string_view parent);
// folder_id, name of every temporary folder at that place, in id order.
Select select_temp_workspace_folders_at(std::string_view workspace_id, std::string_view parent);
// The workspace_id of every temporary file (folder) row, one per row.
Select select_workspace_temp_file_containers();
Select select_workspace_temp_folder_containers();
// file_id, name, zero_since, parent of the stored files among `file_ids`.
Select select_workspace_files_name_zero_since_and_parent(std::span<const std::string> file_ids);
// folder_id, name, parent of the stored folders among `folder_ids`.
Select select_workspace_folders_name_and_parent(std::span<const std::string> folder_ids);
// name, zero_since: first row or none.
Select select_workspace_file_name_and_zero_since(std::string_view file_id);
// name, parent: first row or none.
Select select_workspace_folder_name_and_parent(std::string_view folder_id);
// file_id, name of the rows the sync run did not refresh, other than the pending jobs' nodes
// and temporary rows. `run_start` is in the offset form.
Select select_stale_workspace_files(std::string_view workspace_id, std::string_view run_start,
                                    std::span<const std::string> pending_node_ids);
// folder_id, name; as for files.
Select select_stale_workspace_folders(std::string_view workspace_id, std::string_view run_start,
                                      std::span<const std::string> pending_node_ids);
Delete delete_workspace_files_by_ids(std::span<const std::string> file_ids);
Delete delete_workspace_folders_by_ids(std::span<const std::string> folder_ids);
Delete delete_workspace_files_of_workspaces(std::span<const std::string> workspace_ids);
Delete delete_workspace_folders_of_workspaces(std::span<const std::string> workspace_ids);
Count count_workspace_folders_with_id(std::string_view folder_id);
// Gives the temporary folder row the service's identifier and values; `refreshed` is now.
Update replace_workspace_folder_id(std::string_view real_id, std::string_view version,
                                   std::string_view created, std::string_view modified,
                                   std::string_view refreshed, std::string_view temp_id);
// Gives the temporary file row the service's identifier and listed values; `refreshed` is now.
Update replace_workspace_file_id(const ServiceFileVersion& listed, std::string_view refreshed,
                                 std::string_view temp_id);
Update reparent_workspace_folders(std::string_view new_parent, std::string_view old_parent);
Update reparent_workspace_files(std::string_view new_parent, std::string_view old_parent);
Delete delete_workspace_folder(std::string_view folder_id);
// folder_id, parent, workspace_id of the folder holding the share: first row or none.
Select select_workspace_folder_by_share(std::string_view share_id);
// name of the folder holding the share: first row or none.
Select select_workspace_folder_name_by_share(std::string_view share_id);
// Every `WorkspaceFolderRow` that holds a share.
Select select_share_linked_workspace_folders();

// The whole `WorkspaceFolderRow` / `WorkspaceFileRow` of one node (LIMIT 1); for `load_one`.
Select select_workspace_folder_by_id(std::string_view folder_id);
Select select_workspace_file_by_id(std::string_view file_id);
// Every whole row of the workspace whose `parent` is `parent`, in the database's order.
Select select_workspace_child_folders(std::string_view workspace_id, std::string_view parent);
Select select_workspace_child_files(std::string_view workspace_id, std::string_view parent);
// The same for the children of one name.
Select select_workspace_child_folders_named(std::string_view workspace_id, std::string_view parent,
                                            std::string_view name);
Select select_workspace_child_files_named(std::string_view workspace_id, std::string_view parent,
                                          std::string_view name);

}  // namespace kestro::db
