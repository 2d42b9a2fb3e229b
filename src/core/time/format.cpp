#include "core/time/format.h"

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

namespace kestro::time {
namespace {

using std::chrono::floor;

enum class Fraction { Shortest, Micros };

// fmt 9 drops the fraction of time points, so the calendar fields and the fraction are
// written by hand from integer parts.
std::string format_utc(UtcTime time, Fraction fraction, std::string_view offset) {
  auto day = floor<std::chrono::days>(time);
  std::chrono::year_month_day date{day};
  std::chrono::hh_mm_ss<std::chrono::nanoseconds> clock{time - day};
  auto nanos = static_cast<std::int64_t>(clock.subseconds().count());  // 0 <= nanos < 1e9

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

std::string format_db_timestamp(UtcTime time) { return format_utc(time, Fraction::Micros, "Z"); }

}  // namespace kestro::time
