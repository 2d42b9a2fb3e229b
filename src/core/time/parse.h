// Reading RFC 3339 date-times.
//
// `parse_rfc3339` accepts "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)" and returns the
// instant in UTC. As RFC 3339 allows, "t" and "z" may be lower case and a single space may
// stand for the "T"; "-00:00" reads as UTC. The fraction may have any number of digits;
// digits beyond nanoseconds are cut. Every stored form of this system reads back (both
// "+00:00" and "…000000Z").
//
// Refused with an Error naming the problem: a missing or misplaced part, a field out of range
// (month 13, 30 February, hour 24, minute 60, an offset beyond 23:59), anything after the
// offset, and an instant outside UtcTime's span (years 1677 to 2262). A second of 60 (a leap
// second) is accepted and reads as the first instant of the next minute plus its fraction.
//
// Pure function; usable from any thread.
#pragma once

#include <string_view>

#include "core/error/error.h"
#include "core/time/utc_time.h"

namespace kestro::time {

Result<UtcTime> parse_rfc3339(std::string_view text);

}  // namespace kestro::time
