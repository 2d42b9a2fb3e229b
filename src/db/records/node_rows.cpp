/*
 * Decodes folder and file rows through one field list per record type, shared by two entry points.
 * The decode functions read a const row and leave it intact; the take functions build the reader
 * with `kTakeTexts`, which moves the texts out of the row. A column added to a table therefore
 * needs one change here, and both ways of reading stay in step.
 */
#include "db/records/node_rows.h"

#include "db/records/row_reader.h"

namespace kestro::db {
namespace {

// The reader comes by value, already set to copy or take, so this list need not know which.
Result<WorkspaceFolderRow> read_workspace_folder(RowReader reader) {
  WorkspaceFolderRow f;
  KESTRO_TRY(reader.read(f.id, f.folder_id, f.workspace_id, f.refreshed, f.name, f.parent,
                         f.version, f.created, f.modified, f.restricted, f.dmca, f.locked,
                         f.is_share_root, f.share_id, f.lock_info));
  return f;
}

Result<ShareFolderRow> read_share_folder(RowReader reader) {
  ShareFolderRow f;
  // The third column is the share holding the folder, the fourteenth the share rooted at it; both
  // are texts, though only the latter is optional.
  KESTRO_TRY(reader.read(f.id, f.folder_id, f.share_id, f.refreshed, f.name, f.parent, f.version,
                         f.created, f.modified, f.restricted, f.dmca, f.locked, f.is_share_root,
                         f.share_id_field, f.lock_info));
  return f;
}

Result<WorkspaceFileRow> read_workspace_file(RowReader reader) {
  WorkspaceFileRow f;
  KESTRO_TRY(reader.read(f.id, f.file_id, f.workspace_id, f.refreshed, f.name, f.parent, f.version,
                         f.created, f.modified, f.size, f.hash, f.hash_algo, f.mimetype,
                         f.mimecategory, f.restricted, f.dmca, f.locked, f.lock_info, f.metadata,
                         f.node_type, f.zero_since));
  return f;
}

Result<ShareFileRow> read_share_file(RowReader reader) {
  ShareFileRow f;
  // Same 21-column layout as a workspace file, except that the third column is the share.
  KESTRO_TRY(reader.read(f.id, f.file_id, f.share_id, f.refreshed, f.name, f.parent, f.version,
                         f.created, f.modified, f.size, f.hash, f.hash_algo, f.mimetype,
                         f.mimecategory, f.restricted, f.dmca, f.locked, f.lock_info, f.metadata,
                         f.node_type, f.zero_since));
  return f;
}

}  // namespace

Result<WorkspaceFolderRow> decode_workspace_folder_row(const Row& row) {
  return read_workspace_folder(RowReader(row));
}
// The row must not be decoded again afterwards, since its texts now belong to the record.
Result<WorkspaceFolderRow> take_workspace_folder_row(Row& row) {
  return read_workspace_folder(RowReader(row, RowReader::kTakeTexts));
}

Result<ShareFolderRow> decode_share_folder_row(const Row& row) {
  return read_share_folder(RowReader(row));
}
Result<ShareFolderRow> take_share_folder_row(Row& row) {
  return read_share_folder(RowReader(row, RowReader::kTakeTexts));
}

Result<WorkspaceFileRow> decode_workspace_file_row(const Row& row) {
  return read_workspace_file(RowReader(row));
}
Result<WorkspaceFileRow> take_workspace_file_row(Row& row) {
  return read_workspace_file(RowReader(row, RowReader::kTakeTexts));
}

Result<ShareFileRow> decode_share_file_row(const Row& row) {
  return read_share_file(RowReader(row));
}
Result<ShareFileRow> take_share_file_row(Row& row) {
  return read_share_file(RowReader(row, RowReader::kTakeTexts));
}

}  // namespace kestro::db
