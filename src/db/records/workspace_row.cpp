/*
 * Decodes a row of 23 columns by position in a single read.
 */
#include "db/records/workspace_row.h"

#include "db/records/row_reader.h"

namespace kestro::db {

Result<WorkspaceRow> decode_workspace_row(const Row& row) {
  RowReader reader(row);
  WorkspaceRow w;
  // A NULL in closed, archived, locked or suspended stays distinct from false, while a NULL in
  // intelligence fails the whole decode.
  KESTRO_TRY(reader.read(w.id, w.workspace_id, w.refreshed, w.accent_color, w.closed, w.archived,
                         w.description, w.folder_name, w.locked, w.logo, w.name, w.perm_join,
                         w.perm_member_manage, w.platform, w.storage, w.intelligence, w.suspended,
                         w.user_status, w.owner_defined, w.created, w.updated, w.org_domain,
                         w.last_sync_activity));
  return w;
}

}  // namespace kestro::db
