/*
 * Turns a fetched batch of events into rows, inserts them and then deletes rows past their
 * retention time. store_fetched_activity_events drives the other functions in that order and reads
 * the clock twice, once for the batch's stamp and once inside the prune. Each insert and the
 * delete are separate statements, so a failure part way leaves the earlier ones in effect.
 */
#include "db/helpers/activity_event_store.h"

#include <utility>

#include "core/log/log.h"
#include "core/time/format.h"
#include "db/sql/run.h"

namespace kestro::db {

std::vector<ActivityEventRecord> collect_event_entries(std::span<const EventEntry> events,
                                                       std::string_view fetched_at) {
  std::vector<ActivityEventRecord> rows;
  rows.reserve(events.size());
  for (const EventEntry& e : events) {
    if (!e.event_id) continue;
    // Designated initialisers have to follow the member order of ActivityEventRecord, so a new
    // field goes at the matching place in both.
    rows.push_back(ActivityEventRecord{
        .event_id = *e.event_id,
        .name = e.name,
        .description = e.description,
        .created = e.created,
        .acknowledged = e.acknowledged,
        .category = e.category,
        .subcategory = e.subcategory,
        .object_id = e.object_id,
        .calling_user_id = e.calling_user_id,
        .calling_user_name = e.calling_user_name,
        .org_id = e.org_id,
        .workspace_id = e.workspace_id,
        .share_id = e.share_id,
        .user_id = e.user_id,
        .filename = e.filename,
        .file_size = e.file_size,
        .fetched_at = std::string(fetched_at),
    });
  }
  return rows;
}

Status insert_activity_events(Connection& connection, std::span<const ActivityEventRecord> rows) {
  for (const ActivityEventRecord& row : rows) {
    KESTRO_TRY(execute(connection, insert_activity_event_if_new(row)));
  }
  return ok();
}

Result<std::int64_t> prune_old_activity_events(Connection& connection, const time::Clock& clock) {
  // With a clock at 2026-03-19T12:00:00 the cutoff is 2026-03-12T12:00:00.000000Z; the fixed-width
  // form is what lets a text comparison stand in for a time comparison.
  const std::string cutoff = time::format_db_timestamp(clock.utc_now() - kActivityEventRetention);
  return execute(connection, delete_activity_events_before(cutoff));
}

Status store_fetched_activity_events(Connection& connection, std::span<const EventEntry> events,
                                     const time::Clock& clock) {
  const std::string stamp = time::format_db_timestamp(clock.utc_now());
  const std::vector<ActivityEventRecord> rows = collect_event_entries(events, stamp);
  // A batch can also end up with no rows when none of its entries has an identifier; it then skips
  // the insert and the log line but still prunes.
  if (!rows.empty()) {
    KESTRO_TRY(insert_activity_events(connection, rows));
    KESTRO_LOG_INFO(kActivityEventLogTarget, "Backfilled activity events into DB",
                    log::field("count", rows.size()));
  }
  if (auto pruned = prune_old_activity_events(connection, clock); !pruned) {
    // Old rows only linger until the next prune; the stored batch is what matters here.
    KESTRO_LOG_WARN(kActivityEventLogTarget, "Failed to prune old activity events",
                    log::field("error", pruned.error()));
  }
  return ok();
}

}  // namespace kestro::db
