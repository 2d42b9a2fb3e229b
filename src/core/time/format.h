// The stored text forms of times. Every form is UTC and, within one form, text order is time
// order; the two stored forms must not be compared with each other.
//
// - `format_rfc3339`: RFC 3339 with the offset written "+00:00" and the fewest of 0, 3, 6 or 9
//   fraction digits that hold the value exactly ("2026-12-14T10:00:00+00:00",
//   "…:00.123+00:00", "…:00.123456+00:00", "…:00.123456789+00:00"). The `refreshed` stamps,
//   the stale-sweep cutoffs, `zero_since` and the job times of upload and mutation jobs.
// - `format_db_timestamp`: "%Y-%m-%dT%H:%M:%S%.6fZ", always six fraction digits (the
//   nanoseconds cut, not rounded, except in the range's first partial microsecond, which is
//   written as the first whole one so that every text reads back) and "Z"
//   ("2026-03-12T10:15:30.500000Z"). The
//   `last_sync_activity` stamps, activity-event and transfer-history times and the bounds
//   compared with them, and the events poll's lower bound.
// - `format_rfc3339_z`: like `format_rfc3339` but ending in "Z" ("…T12:00:00.250Z"): the
//   sign-in's expiry time. Its texts do not sort by time ("Z" sorts after "."), so it is
//   never compared as text.
//
// Pure functions; usable from any thread; they cannot fail for any UtcTime.
#pragma once

#include <string>

#include "core/time/utc_time.h"

namespace kestro::time {

std::string format_rfc3339(UtcTime time);
std::string format_rfc3339_z(UtcTime time);
std::string format_db_timestamp(UtcTime time);

}  // namespace kestro::time
