// The activity-event store: fetched batches of the service's activity events become rows of
// `activity_events` (one row per new event identifier, stamped with the batch's fetch time),
// and rows whose `created` is more than seven days old are pruned.
//
// Every function runs synchronously on the caller's connection (a pooled one) and takes no
// lock; there is no enclosing transaction. Times are in the database form
// "%Y-%m-%dT%H:%M:%S%.6fZ". Log events use the target
// "kestro_desktop_lib::db::helpers::activity_event". Failures are SQLite's errors.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/error/error.h"
#include "core/time/clock.h"
#include "db/helpers/event_entry.h"
#include "db/sqlite/connection.h"
#include "db/statements/activity_events.h"

namespace kestro::db {

inline constexpr std::string_view kActivityEventLogTarget =
    "kestro_desktop_lib::db::helpers::activity_event";

// How long stored events are kept: seven days.
inline constexpr std::chrono::seconds kActivityEventRetention{604800};

// The new rows of a batch, in batch order, each stamped `fetched_at`; entries without an event
// identifier are left out.
std::vector<ActivityEventRecord> collect_event_entries(std::span<const EventEntry> events,
                                                       std::string_view fetched_at);

// Inserts each row in order unless its `event_id` is stored already (then the database skips
// it). The first failing insert ends the operation with its error; earlier rows stay.
Status insert_activity_events(Connection& connection, std::span<const ActivityEventRecord> rows);

// Deletes the rows whose `created` sorts, as text, before now minus seven days (database
// form); rows without `created` stay. Returns the number of rows deleted.
Result<std::int64_t> prune_old_activity_events(Connection& connection,
                                               const time::Clock& clock = time::system_clock());

// Stores a batch fetched from the service: stamps it with the current time, inserts the new
// events (on success logs INFO "Backfilled activity events into DB" with `count`, the number
// of rows handed to the insert), then prunes; a failed prune is logged as WARN "Failed to
// prune old activity events" (`error`) and does not fail the operation. An empty batch only
// prunes. A failed insert ends the operation with its error, without pruning.
Status store_fetched_activity_events(Connection& connection, std::span<const EventEntry> events,
                                     const time::Clock& clock = time::system_clock());

}  // namespace kestro::db
