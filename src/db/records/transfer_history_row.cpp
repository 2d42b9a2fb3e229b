/*
 * Decodes a row of twelve columns by position, so the argument order must follow the select list;
 * file_size is the one field read as 64 bits.
 */
#include "db/records/transfer_history_row.h"

#include "db/records/row_reader.h"

namespace kestro::db {

Result<TransferHistoryRow> decode_transfer_history_row(const Row& row) {
  RowReader reader(row);
  TransferHistoryRow t;
  KESTRO_TRY(reader.read(t.id, t.direction, t.status, t.file_name, t.file_size, t.workspace_id,
                         t.share_id, t.error_message, t.created_at, t.updated_at, t.operation_type,
                         t.old_file_name));
  return t;
}

}  // namespace kestro::db
