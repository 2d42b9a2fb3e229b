/*
 * Builds a transfer history entry from the caller's values and inserts it, then reads the new
 * row's id back with a second query. The two functions are separate, so a caller can adjust the
 * entry between building and inserting it.
 */
#include "db/helpers/transfer_history_rows.h"

#include <limits>
#include <utility>
#include <variant>

#include "core/time/format.h"
#include "db/sql/run.h"

namespace kestro::db {

NewTransferHistoryEntry build_transfer_history_row(
    std::string_view direction, std::string_view status, std::string file_name,
    std::int64_t file_size, std::optional<std::string> workspace_id,
    std::optional<std::string> share_id, std::optional<std::string> error_message,
    std::optional<std::string_view> operation_type, std::optional<std::string> old_file_name,
    const time::Clock& clock) {
  NewTransferHistoryEntry entry;
  entry.direction = std::string(direction);
  entry.status = std::string(status);
  entry.file_name = std::move(file_name);
  entry.file_size = file_size;
  entry.workspace_id = std::move(workspace_id);
  entry.share_id = std::move(share_id);
  entry.error_message = std::move(error_message);
  entry.created_at = time::format_db_timestamp(clock.utc_now());
  // Copied rather than read from the clock again, so a new row has two identical times.
  entry.updated_at = entry.created_at;
  if (operation_type) entry.operation_type = std::string(*operation_type);
  entry.old_file_name = std::move(old_file_name);
  return entry;
}

Result<std::int32_t> insert_transfer_history_row(db::Connection& connection,
                                                 NewTransferHistoryEntry entry) {
  KESTRO_TRY(db::execute(connection, db::insert_transfer_history_entry(entry)));
  // SQLite keeps the last rowid per connection, so no other insert may run on this one between the
  // two statements.
  KESTRO_ASSIGN_OR_RETURN(std::optional<db::Row> row,
                          db::load_first(connection, db::select_last_insert_rowid()));
  if (!row || row->empty()) return fail("Query returned no rows");
  const auto* id = std::get_if<std::int64_t>(&row->front());
  if (id == nullptr) return fail("The inserted row's id is not an integer");
  // SQLite ids are 64-bit: 2147483647 still passes, 2147483648 is refused instead of being cut to
  // a wrong id by the cast.
  if (*id < std::numeric_limits<std::int32_t>::min() ||
      *id > std::numeric_limits<std::int32_t>::max()) {
    return fail("The inserted row's id does not fit 32 bits");
  }
  return static_cast<std::int32_t>(*id);
}

}  // namespace kestro::db
