// Single-row lookups of one folder or file of a workspace or share by the service's (or a
// temporary) identifier of the node, bound unchanged. The table decides the kind: a workspace
// folder is not found by `share_folder_from_external_id`.
//
// Synchronous on the caller's connection (inside its transaction when it has one, seeing that
// transaction's rows); nothing is logged. Failures: "Record not found" (typed cause
// `db::RowNotFound`) and SQLite's or decoding errors, unchanged.
#pragma once

#include <string_view>

#include "core/error/error.h"
#include "db/records/node_rows.h"
#include "db/sqlite/connection.h"

namespace kestro::extension {

Result<db::ShareFileRow> find_share_file(db::Connection& connection, std::string_view file_id);
Result<db::WorkspaceFileRow> find_workspace_file(db::Connection& connection,
                                                 std::string_view file_id);
Result<db::ShareFolderRow> share_folder_from_external_id(db::Connection& connection,
                                                         std::string_view folder_id);
Result<db::WorkspaceFolderRow> workspace_folder_from_external_id(db::Connection& connection,
                                                                 std::string_view folder_id);

}  // namespace kestro::extension
