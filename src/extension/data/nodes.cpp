/*
 * Each lookup joins one table's select by identifier to the same table's decoder and lets
 * `load_first_record` run them.
 */
#include "extension/data/nodes.h"

#include "db/records/load.h"
#include "db/statements/share_nodes.h"
#include "db/statements/workspace_nodes.h"

namespace kestro::extension {

// All four share one signature apart from the row type, which lets pending.cpp pass them as the
// `lookup` argument of its templates.
Result<db::ShareFileRow> find_share_file(db::Connection& connection, std::string_view file_id) {
  return db::load_first_record(connection, db::select_share_file_by_id(file_id),
                               db::decode_share_file_row);
}

Result<db::WorkspaceFileRow> find_workspace_file(db::Connection& connection,
                                                 std::string_view file_id) {
  return db::load_first_record(connection, db::select_workspace_file_by_id(file_id),
                               db::decode_workspace_file_row);
}

Result<db::ShareFolderRow> share_folder_from_external_id(db::Connection& connection,
                                                         std::string_view folder_id) {
  return db::load_first_record(connection, db::select_share_folder_by_id(folder_id),
                               db::decode_share_folder_row);
}

// No container is given, so a caller that needs the node in a particular one has to compare the
// returned row, as `add_renamed_to` does in pending.cpp.
Result<db::WorkspaceFolderRow> workspace_folder_from_external_id(db::Connection& connection,
                                                                 std::string_view folder_id) {
  return db::load_first_record(connection, db::select_workspace_folder_by_id(folder_id),
                               db::decode_workspace_folder_row);
}

}  // namespace kestro::extension
