// The system's instant type: a UTC wall-clock time with nanoseconds.
//
// `UtcTime` counts nanoseconds since 1970-01-01T00:00:00Z in 64 bits, which covers
// 1677-09-21 to 2262-04-11; parsing and conversion refuse instants outside that span rather
// than wrap. Plain values; usable from any thread.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/error/error.h"

namespace kestro::time {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// The system's wall clock now. Code that must be testable takes a `Clock` instead.
UtcTime utc_now();

// The instant `seconds` after the Unix epoch; an error when it lies outside UtcTime's span.
Result<UtcTime> from_unix_seconds(std::int64_t seconds);

}  // namespace kestro::time
