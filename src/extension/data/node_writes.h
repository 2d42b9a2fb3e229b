// The extension's writes of folder and file rows: the new rows of items created locally (under
// a temporary identifier), the name-and-parent update of a rename or move, and the removal of
// a file or of a folder with its whole subtree (a deletion, or a move into another container).
//
// Every operation runs on the caller's connection and inside the caller's immediate
// transaction when there is one; none begins, commits or rolls back, none logs. Failures are
// SQLite's and decoding errors, unchanged. An update or file delete that matches no row
// succeeds; the tree delete fails when the folder's own row is missing.
//
// The tree delete walks `parent` links, which should form a tree. A folder met a second time
// on the walk (a cycle of parent links in a damaged database) ends the walk with the error
// "Folder <id> is its own ancestor"; the rows deleted so far stay deleted only inside the open
// transaction, which the caller then rolls back. Rows go in post-order: within a folder its
// files before its subfolders, every subtree before the folder holding it, the folder last.
#pragma once

#include <string_view>

#include "core/error/error.h"
#include "db/records/node_rows.h"
#include "db/sqlite/connection.h"
#include "db/statements/node_records.h"

namespace kestro::extension {

// Plain INSERTs of new rows (no conflict clause): an absent optional value leaves its column
// out; `zero_since` is never written.
Status insert_new_workspace_folder(db::Connection& connection, const db::NodeFolderRecord& row);
Status insert_new_share_folder(db::Connection& connection, const db::NodeFolderRecord& row);
Status insert_new_workspace_file(db::Connection& connection, const db::NodeFileRecord& row);
Status insert_new_share_file(db::Connection& connection, const db::NodeFileRecord& row);

Status update_workspace_file_name_parent(db::Connection& connection, std::string_view workspace_id,
                                         std::string_view file_id, std::string_view name,
                                         std::string_view parent);
Status update_workspace_folder_name_parent(db::Connection& connection,
                                           std::string_view workspace_id,
                                           std::string_view folder_id, std::string_view name,
                                           std::string_view parent);
Status update_share_file_name_parent(db::Connection& connection, std::string_view share_id,
                                     std::string_view file_id, std::string_view name,
                                     std::string_view parent);
Status update_share_folder_name_parent(db::Connection& connection, std::string_view share_id,
                                       std::string_view folder_id, std::string_view name,
                                       std::string_view parent);

Status delete_workspace_file_in_workspace(db::Connection& connection,
                                          const db::WorkspaceFileRow& file);
Status delete_share_file_in_share(db::Connection& connection, const db::ShareFileRow& file);
Status delete_workspace_folder_tree(db::Connection& connection,
                                    const db::WorkspaceFolderRow& folder);
Status delete_share_folder_tree(db::Connection& connection, const db::ShareFolderRow& folder);

}  // namespace kestro::extension
