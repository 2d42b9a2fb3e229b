#include "core/time/format.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <string_view>

namespace kestro::time {
namespace {

enum class Fraction { Shortest, Micros };

// fmt 9 drops the fraction of time points, so the calendar fields and the fraction are
// written by hand from integer parts.
std::string format_utc(UtcTime time, Fraction fraction, std::string_view offset) {
  // Split with integer arithmetic: chrono's floor<days> overflows at the ends of the range.
  std::int64_t count = time.time_since_epoch().count();
  std::int64_t seconds = count / 1'000'000'000;
  std::int64_t nanos = count % 1'000'000'000;  // 0 <= nanos < 1e9 after the correction
  if (nanos < 0) {
    nanos += 1'000'000'000;
    seconds -= 1;
  }
  std::int64_t days = seconds / 86'400;
  std::int64_t second_of_day = seconds % 86'400;
  if (second_of_day < 0) {
    second_of_day += 86'400;
    days -= 1;
  }
  std::chrono::year_month_day date{std::chrono::sys_days(std::chrono::days(days))};
  std::chrono::hh_mm_ss<std::chrono::seconds> clock{std::chrono::seconds(second_of_day)};

  std::string text =
      fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  if (fraction == Fraction::Micros) {
    text += fmt::format(".{:06d}", nanos / 1000);
  } else if (nanos == 0) {
    // no fraction
  } else if (nanos % 1'000'000 == 0) {
    text += fmt::format(".{:03d}", nanos / 1'000'000);
  } else if (nanos % 1000 == 0) {
    text += fmt::format(".{:06d}", nanos / 1000);
  } else {
    text += fmt::format(".{:09d}", nanos);
  }
  text += offset;
  return text;
}

}  // namespace

std::string format_rfc3339(UtcTime time) { return format_utc(time, Fraction::Shortest, "+00:00"); }

std::string format_rfc3339_z(UtcTime time) { return format_utc(time, Fraction::Shortest, "Z"); }

std::string format_db_timestamp(UtcTime time) {
  // The text is cut to microseconds. Within the range's first (partial) microsecond the cut
  // would lie before the range and not read back, so those instants are written as the first
  // whole microsecond inside it; text order stays time order.
  const std::int64_t count = time.time_since_epoch().count();
  std::int64_t below = count % 1000;
  if (below < 0) below += 1000;
  if (count < std::numeric_limits<std::int64_t>::min() + below) {
    time += std::chrono::nanoseconds(1000 - below);
  }
  return format_utc(time, Fraction::Micros, "Z");
}

}  // namespace kestro::time
