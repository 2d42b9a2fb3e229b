/*
 * Fills an `ActivityEventRow` from one row by position, so the select must yield the columns in
 * table order.
 */
#include "db/records/activity_event_row.h"

#include "db/records/row_reader.h"

namespace kestro::db {

Result<ActivityEventRow> decode_activity_event_row(const Row& row) {
  RowReader reader(row);
  ActivityEventRow e;
  // A failed read returns here, so no half-filled record gets out.
  KESTRO_TRY(reader.read(e.id, e.event_id, e.name, e.description, e.created, e.acknowledged,
                         e.category, e.subcategory, e.object_id, e.calling_user_id,
                         e.calling_user_name, e.org_id, e.workspace_id, e.share_id, e.user_id,
                         e.filename, e.file_size, e.fetched_at));
  return e;
}

}  // namespace kestro::db
