/*
 * Writes folder and file rows for workspaces and shares through one set of helpers.
 * `WorkspaceKind` and `ShareKind` describe the tables, columns, child queries and decoders of a
 * container, and the insert and tree-delete templates take one of them as parameter. The
 * name-and-parent update and the single-row delete take table and column names as plain arguments
 * instead, so files and folders share them. The public functions at the end only choose the kind
 * or the table. No state outlives a call; the tree delete passes one set of visited ids down its
 * recursion.
 */
#include "extension/data/node_writes.h"

#include <fmt/format.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "db/records/load.h"
#include "db/sql/bind.h"
#include "db/sql/run.h"
#include "db/statements/share_nodes.h"
#include "db/statements/workspace_nodes.h"
#include "extension/data/nodes.h"

namespace kestro::extension {

namespace {

// The two tables of one kind of container, and how to read and key their rows.
struct WorkspaceKind {
  static constexpr const db::Table& folders = db::kWorkspaceFoldersTable;
  static constexpr const db::Table& files = db::kWorkspaceFilesTable;
  static constexpr std::string_view container_column = "workspace_id";
  // Receives a folder record's `linked_share_id`, the share a workspace folder row refers to, as
  // opposed to the container it lies in.
  static constexpr std::string_view linked_share_column = "share_id";
  using Folder = db::WorkspaceFolderRow;
  using File = db::WorkspaceFileRow;
  // Overloaded for both row types so that `delete_tree` can ask a folder or a file for its
  // container in the same way.
  static const std::string& container(const Folder& f) { return f.workspace_id; }
  static const std::string& container(const File& f) { return f.workspace_id; }
  // Finds the row by its identifier alone; the container is then read from the row found.
  static Result<Folder> lookup(db::Connection& c, std::string_view id) {
    return workspace_folder_from_external_id(c, id);
  }
  static db::Select child_folders(const Folder& parent) {
    return db::select_workspace_child_folders(container(parent), parent.folder_id);
  }
  static db::Select child_files(const Folder& parent) {
    return db::select_workspace_child_files(container(parent), parent.folder_id);
  }
  static constexpr auto decode_folder = db::decode_workspace_folder_row;
  static constexpr auto decode_file = db::decode_workspace_file_row;
};

// Must offer the same member names as `WorkspaceKind`, because `insert_folder`, `insert_file` and
// `delete_tree` are written against them. A member that a template starts to use has to be added
// to both.
struct ShareKind {
  static constexpr const db::Table& folders = db::kShareFoldersTable;
  static constexpr const db::Table& files = db::kShareFilesTable;
  static constexpr std::string_view container_column = "share_id";
  // In the share tables `share_id` is already the container column, so the linked share goes into
  // a column of another name. Swapping the two would file the folder under the wrong container.
  static constexpr std::string_view linked_share_column = "share_id_field";
  using Folder = db::ShareFolderRow;
  using File = db::ShareFileRow;
  static const std::string& container(const Folder& f) { return f.share_id; }
  static const std::string& container(const File& f) { return f.share_id; }
  static Result<Folder> lookup(db::Connection& c, std::string_view id) {
    return share_folder_from_external_id(c, id);
  }
  static db::Select child_folders(const Folder& parent) {
    return db::select_share_child_folders(container(parent), parent.folder_id);
  }
  static db::Select child_files(const Folder& parent) {
    return db::select_share_child_files(container(parent), parent.folder_id);
  }
  static constexpr auto decode_folder = db::decode_share_folder_row;
  static constexpr auto decode_file = db::decode_share_file_row;
};

// One record type serves both tables: `row.container_id` goes to `workspace_id` or `share_id` and
// `row.linked_share_id` to the kind's linked-share column, while the other column names are the
// same for both. A column added here must therefore exist in both folder tables.
template <class Kind>
Status insert_folder(db::Connection& connection, const db::NodeFolderRecord& row) {
  db::ValueList values;
  values.text("folder_id", row.folder_id)
      .text(Kind::container_column, row.container_id)
      .text("refreshed", row.refreshed)
      .text("name", row.name)
      .text("parent", row.parent)
      .text("version", row.version)
      .text("created", row.created)
      .text("modified", row.modified)
      .boolean("restricted", row.restricted)
      .boolean("dmca", row.dmca)
      .boolean("locked", row.locked)
      .optional_boolean("is_share_root", row.is_share_root)
      .optional_text(Kind::linked_share_column, row.linked_share_id)
      .optional_text("lock_info", row.lock_info);
  KESTRO_TRY(db::execute(connection, Kind::folders.insert(std::move(values))));
  return ok();
}

// Works like `insert_folder`, with `container_id` as the one value whose column depends on the
// kind. File records carry no share-root flag and no linked share, so `linked_share_column` is not
// used.
template <class Kind>
Status insert_file(db::Connection& connection, const db::NodeFileRecord& row) {
  db::ValueList values;
  values.text("file_id", row.file_id)
      .text(Kind::container_column, row.container_id)
      .text("refreshed", row.refreshed)
      .text("name", row.name)
      .text("parent", row.parent)
      .text("version", row.version)
      .text("created", row.created)
      .text("modified", row.modified)
      .int64("size", row.size)
      .text("hash", row.hash)
      .text("hash_algo", row.hash_algo)
      .text("mimetype", row.mimetype)
      .text("mimecategory", row.mimecategory)
      .boolean("restricted", row.restricted)
      .boolean("dmca", row.dmca)
      .boolean("locked", row.locked)
      .optional_text("lock_info", row.lock_info)
      .optional_text("metadata", row.metadata)
      .text("node_type", row.node_type);
  KESTRO_TRY(db::execute(connection, Kind::files.insert(std::move(values))));
  return ok();
}

// Sets both columns whatever changed: a pure rename has to pass the current parent and a pure move
// the current name, or the other value is overwritten. The row is matched by container and
// identifier together, and `key_column` ("file_id" or "folder_id") must belong to `table`.
Status update_name_parent(db::Connection& connection, const db::Table& table,
                          std::string_view container_column, std::string_view key_column,
                          std::string_view container_id, std::string_view node_id,
                          std::string_view name, std::string_view parent) {
  KESTRO_TRY(db::execute(
      connection, table.update()
                      .set("name", db::bind::text(name))
                      .set("parent", db::bind::text(parent))
                      .where(db::all_of(table.eq(container_column, db::bind::text(container_id)),
                                        table.eq(key_column, db::bind::text(node_id))))));
  return ok();
}

// Removes one row, matched by container and identifier, and looks at no children. For a folder
// this is only the last step of `delete_tree`; called alone on a folder that still has content, it
// would leave rows whose parent no longer exists.
Status delete_node(db::Connection& connection, const db::Table& table,
                   std::string_view container_column, std::string_view key_column,
                   std::string_view container_id, std::string_view node_id) {
  KESTRO_TRY(db::execute(connection, table.delete_where(db::all_of(
                                         table.eq(container_column, db::bind::text(container_id)),
                                         table.eq(key_column, db::bind::text(node_id))))));
  return ok();
}

// Deletes depth first by recursion. For a folder A with file f and subfolder B, which holds file
// g, the deletes run f, g, B, A. The first failure returns through every level, so the folders on
// the path from the root to the failure still have their rows.
template <class Kind>
Status delete_tree(db::Connection& connection, const typename Kind::Folder& folder,
                   std::unordered_set<std::string>& visited) {
  // Checked before any read or delete at this level, which bounds the recursion. With A under B
  // and B under A, a walk from A deletes the files of A, then those of B, and stops on meeting A
  // again; neither folder row has been removed by then.
  if (!visited.insert(folder.folder_id).second)
    return fail(fmt::format("Folder {} is its own ancestor", folder.folder_id));
  // Reads the row again rather than relying on the caller's copy: a folder whose row is gone fails
  // here, before any of its files is touched, and the child queries use the container stored now.
  KESTRO_ASSIGN_OR_RETURN(typename Kind::Folder current,
                          Kind::lookup(connection, folder.folder_id));
  {
    // The inner block frees the file list before the descent, so a deep walk holds only the
    // subfolder lists of the levels it is in.
    KESTRO_ASSIGN_OR_RETURN(auto files, db::load_all_records(connection, Kind::child_files(current),
                                                             Kind::decode_file));
    for (const auto& file : files) {
      KESTRO_TRY(delete_node(connection, Kind::files, Kind::container_column, "file_id",
                             Kind::container(file), file.file_id));
    }
  }
  // Loaded completely before the recursion, because the recursive calls delete rows from this same
  // table.
  KESTRO_ASSIGN_OR_RETURN(
      auto children,
      db::load_all_records(connection, Kind::child_folders(current), Kind::decode_folder));
  for (const auto& child : children) KESTRO_TRY(delete_tree<Kind>(connection, child, visited));
  // Reached only when every file and subtree below is gone, so an error further down leaves this
  // row in place.
  return delete_node(connection, Kind::folders, Kind::container_column, "folder_id",
                     Kind::container(folder), folder.folder_id);
}

}  // namespace

// The four inserts differ only in the kind they pass; the column mapping lives in the templates
// above.
Status insert_new_workspace_folder(db::Connection& connection, const db::NodeFolderRecord& row) {
  return insert_folder<WorkspaceKind>(connection, row);
}
Status insert_new_share_folder(db::Connection& connection, const db::NodeFolderRecord& row) {
  return insert_folder<ShareKind>(connection, row);
}
Status insert_new_workspace_file(db::Connection& connection, const db::NodeFileRecord& row) {
  return insert_file<WorkspaceKind>(connection, row);
}
Status insert_new_share_file(db::Connection& connection, const db::NodeFileRecord& row) {
  return insert_file<ShareKind>(connection, row);
}

// The four updates spell out table, container column and key column. These three must agree with
// each other, since they reach the helper as separate arguments that the compiler cannot check
// against one another.
Status update_workspace_file_name_parent(db::Connection& connection, std::string_view workspace_id,
                                         std::string_view file_id, std::string_view name,
                                         std::string_view parent) {
  return update_name_parent(connection, db::kWorkspaceFilesTable, "workspace_id", "file_id",
                            workspace_id, file_id, name, parent);
}
Status update_workspace_folder_name_parent(db::Connection& connection,
                                           std::string_view workspace_id,
                                           std::string_view folder_id, std::string_view name,
                                           std::string_view parent) {
  return update_name_parent(connection, db::kWorkspaceFoldersTable, "workspace_id", "folder_id",
                            workspace_id, folder_id, name, parent);
}
Status update_share_file_name_parent(db::Connection& connection, std::string_view share_id,
                                     std::string_view file_id, std::string_view name,
                                     std::string_view parent) {
  return update_name_parent(connection, db::kShareFilesTable, "share_id", "file_id", share_id,
                            file_id, name, parent);
}
Status update_share_folder_name_parent(db::Connection& connection, std::string_view share_id,
                                       std::string_view folder_id, std::string_view name,
                                       std::string_view parent) {
  return update_name_parent(connection, db::kShareFoldersTable, "share_id", "folder_id", share_id,
                            folder_id, name, parent);
}

// Uses only the container and file identifiers of `file`; its other fields may be out of date
// without changing which row goes.
Status delete_workspace_file_in_workspace(db::Connection& connection,
                                          const db::WorkspaceFileRow& file) {
  return delete_node(connection, db::kWorkspaceFilesTable, "workspace_id", "file_id",
                     file.workspace_id, file.file_id);
}
Status delete_share_file_in_share(db::Connection& connection, const db::ShareFileRow& file) {
  return delete_node(connection, db::kShareFilesTable, "share_id", "file_id", file.share_id,
                     file.file_id);
}
Status delete_workspace_folder_tree(db::Connection& connection,
                                    const db::WorkspaceFolderRow& folder) {
  // A fresh set for each call: a set kept between calls would report a cycle as soon as the same
  // identifier was deleted a second time.
  std::unordered_set<std::string> visited;
  return delete_tree<WorkspaceKind>(connection, folder, visited);
}
Status delete_share_folder_tree(db::Connection& connection, const db::ShareFolderRow& folder) {
  std::unordered_set<std::string> visited;
  return delete_tree<ShareKind>(connection, folder, visited);
}

}  // namespace kestro::extension
