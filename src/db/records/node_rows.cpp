#include "db/records/node_rows.h"

#include "db/records/row_reader.h"

namespace kestro::db {

Result<WorkspaceFolderRow> decode_workspace_folder_row(const Row& row) {
  RowReader reader(row);
  WorkspaceFolderRow f;
  KESTRO_TRY(reader.read(f.id, f.folder_id, f.workspace_id, f.refreshed, f.name, f.parent,
                         f.version, f.created, f.modified, f.restricted, f.dmca, f.locked,
                         f.is_share_root, f.share_id, f.lock_info));
  return f;
}

Result<ShareFolderRow> decode_share_folder_row(const Row& row) {
  RowReader reader(row);
  ShareFolderRow f;
  KESTRO_TRY(reader.read(f.id, f.folder_id, f.share_id, f.refreshed, f.name, f.parent, f.version,
                         f.created, f.modified, f.restricted, f.dmca, f.locked, f.is_share_root,
                         f.share_id_field, f.lock_info));
  return f;
}

Result<WorkspaceFileRow> decode_workspace_file_row(const Row& row) {
  RowReader reader(row);
  WorkspaceFileRow f;
  KESTRO_TRY(reader.read(f.id, f.file_id, f.workspace_id, f.refreshed, f.name, f.parent, f.version,
                         f.created, f.modified, f.size, f.hash, f.hash_algo, f.mimetype,
                         f.mimecategory, f.restricted, f.dmca, f.locked, f.lock_info, f.metadata,
                         f.node_type, f.zero_since));
  return f;
}

Result<ShareFileRow> decode_share_file_row(const Row& row) {
  RowReader reader(row);
  ShareFileRow f;
  KESTRO_TRY(reader.read(f.id, f.file_id, f.share_id, f.refreshed, f.name, f.parent, f.version,
                         f.created, f.modified, f.size, f.hash, f.hash_algo, f.mimetype,
                         f.mimecategory, f.restricted, f.dmca, f.locked, f.lock_info, f.metadata,
                         f.node_type, f.zero_since));
  return f;
}

}  // namespace kestro::db
