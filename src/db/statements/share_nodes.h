// The statements on `share_folders` and `share_files`: the mirrored folder tree of each share. They
// are the twins of the workspace node statements, with `share_id` naming the holding share (so a
// folder's linked share is stored in `share_id_field`).
//
// Each function only builds its statement: pure, callable from any thread, never failing; run it
// with run.h.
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

inline constexpr Table kShareFoldersTable{"share_folders"};
inline constexpr Table kShareFilesTable{"share_files"};

// Every column of `share_folders` in table order.
inline constexpr std::array<std::string_view, 15> kShareFolderColumns = {
    "id",     "folder_id", "share_id",      "refreshed",      "name",
    "parent", "version",   "created",       "modified",       "restricted",
    "dmca",   "locked",    "is_share_root", "share_id_field", "lock_info"};

// Every column of `share_files` in table order.
inline constexpr std::array<std::string_view, 21> kShareFileColumns = {
    "id",         "file_id",  "share_id", "refreshed", "name",      "parent",    "version",
    "created",    "modified", "size",     "hash",      "hash_algo", "mimetype",  "mimecategory",
    "restricted", "dmca",     "locked",   "lock_info", "metadata",  "node_type", "zero_since"};

// `container_id` is the share; `linked_share_id` goes to `share_id_field`.
Insert upsert_share_folder(const ShareFolderRecord& folder);
Insert upsert_share_file(const ShareFileRecord& file);
// The listing writers' upserts of the same rows, values bound by position
// (node_statements.h: ListedFileValue, ListedFolderValue).
std::string listed_share_file_upsert_text();
std::string listed_share_folder_upsert_text();
// folder_id of a temporary folder at that place: first row or none.
Select select_temp_share_folder_by_name(std::string_view share_id, std::string_view parent,
                                        std::string_view name);
// file_id of a temporary file at that place: first row or none.
Select select_temp_share_file_by_name(std::string_view share_id, std::string_view parent,
                                      std::string_view name);
Delete delete_share_file(std::string_view file_id);
Count count_share_folders_with_id(std::string_view folder_id);
// Gives the temporary folder row the service's identifier and values; `refreshed` is now.
Update replace_share_folder_id(std::string_view real_id, std::string_view version,
                               std::string_view created, std::string_view modified,
                               std::string_view refreshed, std::string_view temp_id);
// Gives the temporary file row the service's identifier and listed values; `refreshed` is now.
Update replace_share_file_id(const ServiceFileVersion& listed, std::string_view refreshed,
                             std::string_view temp_id);
Update reparent_share_folders(std::string_view new_parent, std::string_view old_parent);
Update reparent_share_files(std::string_view new_parent, std::string_view old_parent);
Delete delete_share_folder(std::string_view folder_id);
Update update_share_folder_refreshed(std::string_view refreshed, std::string_view folder_id);
Update update_share_file_refreshed(std::string_view refreshed, std::string_view file_id);
// name, parent: first row or none.
Select select_share_folder_name_and_parent(std::string_view folder_id);
// file_id, name of every temporary file at that place, in id order.
Select select_temp_share_files_at(std::string_view share_id, std::string_view parent);
// folder_id, name of every temporary folder at that place, in id order.
Select select_temp_share_folders_at(std::string_view share_id, std::string_view parent);
// The share_id of every temporary file (folder) row, one per row.
Select select_share_temp_file_containers();
Select select_share_temp_folder_containers();
// file_id, name, zero_since, parent of the stored files among `file_ids`.
Select select_share_files_name_zero_since_and_parent(std::span<const std::string> file_ids);
// folder_id, name, parent of the stored folders among `folder_ids`.
Select select_share_folders_name_and_parent(std::span<const std::string> folder_ids);
// name, zero_since: first row or none.
Select select_share_file_name_and_zero_since(std::string_view file_id);
// folder_id, name of the rows the sync run did not refresh, other than the pending jobs'
// nodes and temporary rows. `run_start` is in the offset form.
Select select_stale_share_folders(std::string_view share_id, std::string_view run_start,
                                  std::span<const std::string> pending_node_ids);
// file_id, name; as for folders.
Select select_stale_share_files(std::string_view share_id, std::string_view run_start,
                                std::span<const std::string> pending_node_ids);
Delete delete_share_folders_by_ids(std::span<const std::string> folder_ids);
Delete delete_share_files_by_ids(std::span<const std::string> file_ids);
Delete delete_share_files_of_shares(std::span<const std::string> share_ids);
Delete delete_share_folders_of_shares(std::span<const std::string> share_ids);

// The whole `ShareFolderRow` / `ShareFileRow` of one node (LIMIT 1); for `load_one`.
Select select_share_folder_by_id(std::string_view folder_id);
Select select_share_file_by_id(std::string_view file_id);
// Every whole row of the share whose `parent` is `parent`, in the database's order.
Select select_share_child_folders(std::string_view share_id, std::string_view parent);
Select select_share_child_files(std::string_view share_id, std::string_view parent);
// The same for the children of one name.
Select select_share_child_folders_named(std::string_view share_id, std::string_view parent,
                                        std::string_view name);
Select select_share_child_files_named(std::string_view share_id, std::string_view parent,
                                      std::string_view name);

}  // namespace kestro::db
