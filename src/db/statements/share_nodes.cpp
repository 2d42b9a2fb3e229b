/*
 * Applies the shared node statements to the two share tables, so the SQL itself is built in
 * node_statements.h's functions and each function here supplies table, column names and values.
 * Operations that depend on the folder or file layout take the whole `kShareTables` bundle; the
 * others take one table and its id column. In a sync run, listed nodes are upserted, the stale
 * selects then find rows the run did not reach, and the deletes by id remove them. Nodes created
 * locally start under a temporary id, which the replace statements later exchange for the
 * service's id.
 */
#include "db/statements/share_nodes.h"

#include "db/statements/node_statements.h"

namespace kestro::db {
namespace {

constexpr const Table& share_folders = kShareFoldersTable;
constexpr const Table& share_files = kShareFilesTable;
// The order matters: folder table, file table, the column of the holding share, then the column of
// a folder's linked share. The two column names are both strings, so swapping them would compile
// and store each id in the other's column.
constexpr NodeTables kShareTables{share_folders, share_files, "share_id", "share_id_field"};

}  // namespace

Insert upsert_share_folder(const ShareFolderRecord& folder) {
  return upsert_node_folder(kShareTables, folder);
}

Insert upsert_share_file(const ShareFileRecord& file) {
  return upsert_node_file(kShareTables, file);
}

// Returns SQL text instead of an `Insert`, so no values are attached. The caller must bind them in
// the order of `ListedFileValue`, as the placeholders carry no column names to check against.
std::string listed_share_file_upsert_text() { return listed_file_upsert_text(kShareTables); }

std::string listed_share_folder_upsert_text() { return listed_folder_upsert_text(kShareTables); }

Select select_temp_share_folder_by_name(std::string_view share_id, std::string_view parent,
                                        std::string_view name) {
  return select_temp_node_by_name(share_folders, "folder_id", "share_id", share_id, parent, name);
}

Select select_temp_share_file_by_name(std::string_view share_id, std::string_view parent,
                                      std::string_view name) {
  return select_temp_node_by_name(share_files, "file_id", "share_id", share_id, parent, name);
}

Delete delete_share_file(std::string_view file_id) {
  return delete_node_where_equal(share_files, "file_id", file_id);
}

Count count_share_folders_with_id(std::string_view folder_id) {
  return count_folders_with_id(kShareTables, folder_id);
}

// All six parameters are string views, so the compiler cannot catch a swapped pair: the new id
// comes first and the temporary id that finds the row comes last. Children that still name the
// temporary id as `parent` are moved by the two reparent statements.
Update replace_share_folder_id(std::string_view real_id, std::string_view version,
                               std::string_view created, std::string_view modified,
                               std::string_view refreshed, std::string_view temp_id) {
  return replace_folder_id(kShareTables, real_id, version, created, modified, refreshed, temp_id);
}

Update replace_share_file_id(const ServiceFileVersion& listed, std::string_view refreshed,
                             std::string_view temp_id) {
  return replace_file_id(kShareTables, listed, refreshed, temp_id);
}

// No share is passed, so rows are matched by the old parent alone. After a folder's id changes
// from t1 to f9, run this and `reparent_share_files` with f9 first and t1 second, or its children
// keep pointing at an id that no folder has.
Update reparent_share_folders(std::string_view new_parent, std::string_view old_parent) {
  return reparent_nodes(share_folders, new_parent, old_parent);
}

Update reparent_share_files(std::string_view new_parent, std::string_view old_parent) {
  return reparent_nodes(share_files, new_parent, old_parent);
}

// Addresses the folder's own row; child folders and files need their own statements.
Delete delete_share_folder(std::string_view folder_id) {
  return delete_node_where_equal(share_folders, "folder_id", folder_id);
}

// The new stamp comes before the id, the reverse of the column and value pairs in the deletes.
Update update_share_folder_refreshed(std::string_view refreshed, std::string_view folder_id) {
  return update_node_refreshed(share_folders, "folder_id", refreshed, folder_id);
}

Update update_share_file_refreshed(std::string_view refreshed, std::string_view file_id) {
  return update_node_refreshed(share_files, "file_id", refreshed, file_id);
}

Select select_share_folder_name_and_parent(std::string_view folder_id) {
  constexpr std::array<std::string_view, 2> columns = {"name", "parent"};
  return select_node_columns(share_folders, columns, "folder_id", folder_id);
}

Select select_share_file_name_and_zero_since(std::string_view file_id) {
  constexpr std::array<std::string_view, 2> columns = {"name", "zero_since"};
  return select_node_columns(share_files, columns, "file_id", file_id);
}

// Selects instead of deleting, so the caller has the id and name of each row before it goes. If
// the run began at 10:00:05, a folder last stamped 10:00:01 is returned, unless it is temporary or
// its id is in `pending_node_ids`. Run it after the whole listing is written, or folders not yet
// reached would look stale.
Select select_stale_share_folders(std::string_view share_id, std::string_view run_start,
                                  std::span<const std::string> pending_node_ids) {
  return select_stale_nodes(share_folders, "folder_id", "share_id", share_id, run_start,
                            pending_node_ids);
}

Select select_stale_share_files(std::string_view share_id, std::string_view run_start,
                                std::span<const std::string> pending_node_ids) {
  return select_stale_nodes(share_files, "file_id", "share_id", share_id, run_start,
                            pending_node_ids);
}

Delete delete_share_folders_by_ids(std::span<const std::string> folder_ids) {
  return delete_nodes_where_in(share_folders, "folder_id", folder_ids);
}

Delete delete_share_files_by_ids(std::span<const std::string> file_ids) {
  return delete_nodes_where_in(share_files, "file_id", file_ids);
}

// Matches on the holding share instead of the node id, so one share id covers all of that share's
// files at any depth. The folders need the companion statement below.
Delete delete_share_files_of_shares(std::span<const std::string> share_ids) {
  return delete_nodes_where_in(share_files, "share_id", share_ids);
}

Delete delete_share_folders_of_shares(std::span<const std::string> share_ids) {
  return delete_nodes_where_in(share_folders, "share_id", share_ids);
}

Select select_share_folder_by_id(std::string_view folder_id) {
  return select_node_columns(kShareFoldersTable, kShareFolderColumns, "folder_id", folder_id);
}

Select select_share_file_by_id(std::string_view file_id) {
  return select_node_columns(kShareFilesTable, kShareFileColumns, "file_id", file_id);
}

Select select_share_child_folders(std::string_view share_id, std::string_view parent) {
  return select_nodes_by_parent(kShareFoldersTable, kShareFolderColumns, "share_id", share_id,
                                parent);
}

Select select_share_child_files(std::string_view share_id, std::string_view parent) {
  return select_nodes_by_parent(kShareFilesTable, kShareFileColumns, "share_id", share_id, parent);
}

// Has no limit of one, so the caller must be ready for several folders of the same name under one
// parent.
Select select_share_child_folders_named(std::string_view share_id, std::string_view parent,
                                        std::string_view name) {
  return select_nodes_by_parent_and_name(kShareFoldersTable, kShareFolderColumns, "share_id",
                                         share_id, parent, name);
}

Select select_share_child_files_named(std::string_view share_id, std::string_view parent,
                                      std::string_view name) {
  return select_nodes_by_parent_and_name(kShareFilesTable, kShareFileColumns, "share_id", share_id,
                                         parent, name);
}

Select select_temp_share_files_at(std::string_view share_id, std::string_view parent) {
  return select_temp_nodes_at(share_files, "file_id", "share_id", share_id, parent);
}

Select select_temp_share_folders_at(std::string_view share_id, std::string_view parent) {
  return select_temp_nodes_at(share_folders, "folder_id", "share_id", share_id, parent);
}

// The result is not reduced to distinct shares: three temporary files in one share give its id
// three times.
Select select_share_temp_file_containers() {
  return select_temp_node_containers(share_files, "file_id", "share_id");
}

Select select_share_temp_folder_containers() {
  return select_temp_node_containers(share_folders, "folder_id", "share_id");
}

// `file_id` is among the columns because the rows cannot be paired with the input by position: an
// id that is not stored yields no row.
Select select_share_files_name_zero_since_and_parent(std::span<const std::string> file_ids) {
  constexpr std::array<std::string_view, 4> columns = {"file_id", "name", "zero_since", "parent"};
  return select_nodes_by_ids(share_files, columns, "file_id", file_ids);
}

Select select_share_folders_name_and_parent(std::span<const std::string> folder_ids) {
  constexpr std::array<std::string_view, 3> columns = {"folder_id", "name", "parent"};
  return select_nodes_by_ids(share_folders, columns, "folder_id", folder_ids);
}

}  // namespace kestro::db
