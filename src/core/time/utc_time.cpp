/*
 * Reads the system clock and converts whole Unix seconds, both into 64-bit nanosecond instants.
 */
#include "core/time/utc_time.h"

#include <limits>

namespace kestro::time {

UtcTime utc_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

Result<UtcTime> from_unix_seconds(std::int64_t seconds) {
  std::int64_t nanos = 0;
  // Seconds beyond 9,223,372,036 in either direction no longer fit once multiplied, so they are
  // refused.
  if (__builtin_mul_overflow(seconds, std::int64_t{1'000'000'000}, &nanos)) {
    return fail(
        fmt::format("the time {} s after 1970 is outside the supported range (years "
                    "1677 to 2262)",
                    seconds));
  }
  return UtcTime(std::chrono::nanoseconds(nanos));
}

}  // namespace kestro::time
