/*
 * Records how one transfer ended with a single UPDATE keyed on `id`; the time comes from the clock
 * passed in, so a caller can fix it.
 */
#include "extension/data/transfer_status.h"

#include "core/time/format.h"
#include "db/sql/bind.h"
#include "db/sql/run.h"
#include "db/statements/transfer_history.h"

namespace kestro::extension {

Status update_transfer_history_status(db::Connection& connection, std::int32_t id,
                                      std::string_view status,
                                      const std::optional<std::string>& error_message,
                                      const time::Clock& clock) {
  const db::Table& history = db::kTransferHistoryTable;
  // Sets all three columns together: an empty `error_message` overwrites an earlier failure's
  // text, so a "completed" row keeps none.
  KESTRO_TRY(db::execute(
      connection, history.update()
                      .set("status", db::bind::text(status))
                      .set("error_message", db::bind::nullable_text(error_message))
                      .set("updated_at", db::bind::text(time::format_db_timestamp(clock.utc_now())))
                      .where(history.eq("id", db::bind::int32(id)))));
  return ok();
}

}  // namespace kestro::extension
