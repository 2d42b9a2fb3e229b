/*
 * Builds the insert, the time-ranged read and the age-based delete for one history table; nothing
 * runs here, as each function hands back a statement for the caller to execute.
 */
#include "db/statements/transfer_history.h"

#include "db/sql/bind.h"
#include "db/sql/value_list.h"

namespace kestro::db {
namespace {
constexpr const Table& history = kTransferHistoryTable;
}  // namespace

Insert insert_transfer_history_entry(const TransferHistoryRecord& e) {
  ValueList v;
  v.text("direction", e.direction)
      .text("status", e.status)
      .text("file_name", e.file_name)
      .int64("file_size", e.file_size)
      .optional_text("workspace_id", e.workspace_id)
      .optional_text("share_id", e.share_id)
      .optional_text("error_message", e.error_message)
      .text("created_at", e.created_at)
      .text("updated_at", e.updated_at)
      .optional_text("operation_type", e.operation_type)
      .optional_text("old_file_name", e.old_file_name);
  return history.insert(std::move(v));
}

// SQLite keeps this value per connection, so a later insert on the same connection would replace
// it.
LastInsertRowid select_last_insert_rowid() { return LastInsertRowid{}; }

// `since` is inclusive here, while the delete below uses a strict less-than and keeps a row
// stamped exactly at its cutoff.
Select select_transfer_history_since(std::string_view since) {
  return history.select(kTransferHistoryColumns)
      .where(history.ge("created_at", bind::text(since)))
      .order_by("created_at", Order::Desc);
}

Delete delete_transfer_history_before(std::string_view cutoff) {
  return history.delete_where(history.lt("created_at", bind::text(cutoff)));
}

}  // namespace kestro::db
