/*
 * Parses a date-time in one left-to-right pass, then checks and converts the collected fields. A
 * Reader holds the position; field and separator advance it and, on a mismatch, write the reason
 * into a shared string that parse_rfc3339 wraps through invalid. The whole text must have the
 * right shape before the month, day and time ranges are looked at, so a malformed offset is
 * reported ahead of a month of 13. The fields become 64-bit seconds and then nanoseconds, where
 * overflow is refused.
 */
#include "core/time/parse.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace kestro::time {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::size_t position() const { return pos_; }
  bool at_end() const { return pos_ >= text_.size(); }
  // Gives NUL at the end instead of reading past the view, so callers can test the next character
  // without a bounds check; NUL matches no digit or separator used here.
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  void skip() { ++pos_; }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // Exactly `count` ASCII digits as a number; nothing when they are not there.
  bool digits(int count, int& value) {
    value = 0;
    for (int i = 0; i < count; ++i) {
      // Digits read before a mismatch stay consumed, so the position reported afterwards is that
      // of the offending character: "20x6" stops at position 3, counted from 1.
      if (!is_digit(peek())) return false;
      value = value * 10 + (peek() - '0');
      skip();
    }
    return true;
  }

  bool accept(char c) {
    if (peek() != c) return false;
    skip();
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

tl::unexpected<Error> invalid(const std::string& reason) {
  return fail("invalid RFC 3339 date-time: " + reason);
}

std::string describe_position(const Reader& reader) {
  if (reader.at_end()) return "the text ends early";
  return fmt::format("unexpected character at position {}", reader.position() + 1);
}

// Reads `count` digits of a field, or explains what is missing.
bool field(Reader& reader, int count, int& value, const char* name, std::string& error) {
  if (reader.digits(count, value)) return true;
  error = fmt::format("expected {} digits of the {}: {}", count, name, describe_position(reader));
  return false;
}

bool separator(Reader& reader, char expected, const char* between, std::string& error) {
  if (reader.accept(expected)) return true;
  error = fmt::format("expected '{}' {}: {}", expected, between, describe_position(reader));
  return false;
}

}  // namespace

Result<UtcTime> parse_rfc3339(std::string_view text) {
  Reader reader(text);
  std::string error;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;

  // The chain stops at its first failure, so the error describes the earliest bad part.
  if (!field(reader, 4, year, "year", error) || !separator(reader, '-', "after the year", error) ||
      !field(reader, 2, month, "month", error) ||
      !separator(reader, '-', "after the month", error) || !field(reader, 2, day, "day", error)) {
    return invalid(error);
  }
  char date_time_separator = reader.peek();
  if (date_time_separator != 'T' && date_time_separator != 't' && date_time_separator != ' ') {
    return invalid("expected 'T' between the date and the time: " + describe_position(reader));
  }
  reader.skip();
  if (!field(reader, 2, hour, "hour", error) || !separator(reader, ':', "after the hour", error) ||
      !field(reader, 2, minute, "minute", error) ||
      !separator(reader, ':', "after the minute", error) ||
      !field(reader, 2, second, "second", error)) {
    return invalid(error);
  }

  std::int64_t nanos = 0;
  if (reader.accept('.')) {
    int digits = 0;
    while (Reader::is_digit(reader.peek())) {
      // Later digits are consumed but not added, which cuts rather than rounds and keeps nanos
      // below one second.
      if (digits < 9) nanos = nanos * 10 + (reader.peek() - '0');
      ++digits;
      reader.skip();
    }
    if (digits == 0) return invalid("expected digits after the decimal point");
    // Scales a short fraction to nanoseconds: ".25" gives 25 after two digits, and seven more
    // multiplications make 250,000,000.
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }

  int offset_minutes = 0;  // east of UTC
  char zone = reader.peek();
  if (zone == 'Z' || zone == 'z') {
    reader.skip();
  } else if (zone == '+' || zone == '-') {
    reader.skip();
    int offset_hour = 0, offset_minute = 0;
    if (!field(reader, 2, offset_hour, "offset hours", error) ||
        !separator(reader, ':', "in the offset", error) ||
        !field(reader, 2, offset_minute, "offset minutes", error)) {
      return invalid(error);
    }
    if (offset_hour > 23 || offset_minute > 59) {
      return invalid(
          fmt::format("offset {}{:02d}:{:02d} is out of range", zone, offset_hour, offset_minute));
    }
    // The sign covers hours and minutes alike: "-05:30" gives -330.
    offset_minutes = (offset_hour * 60 + offset_minute) * (zone == '-' ? -1 : 1);
  } else {
    return invalid("expected 'Z' or a numeric offset (+hh:mm or -hh:mm): " +
                   describe_position(reader));
  }
  if (!reader.at_end()) {
    return invalid(
        fmt::format("unexpected text after the offset at position {}", reader.position() + 1));
  }

  if (month < 1 || month > 12) return invalid(fmt::format("month {:02d} is out of range", month));
  std::chrono::year_month_day date{std::chrono::year(year),
                                   std::chrono::month(static_cast<unsigned>(month)),
                                   std::chrono::day(static_cast<unsigned>(day))};
  // Depends on the year as well as the month: 29 February passes in 2024 and fails in 2023.
  if (!date.ok()) {
    return invalid(fmt::format("day {:02d} does not exist in {:04d}-{:02d}", day, year, month));
  }
  if (hour > 23) return invalid(fmt::format("hour {:02d} is out of range", hour));
  if (minute > 59) return invalid(fmt::format("minute {:02d} is out of range", minute));
  if (second > 60) return invalid(fmt::format("second {:02d} is out of range", second));

  // All in 64-bit seconds first (no overflow for four-digit years), then checked into
  // nanoseconds.
  std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  // Subtracting the offset gives UTC: 1970-01-01T00:30:00+01:00 is 1800 - 3600 = -1800 seconds. A
  // second of 60 simply carries into the next minute.
  std::int64_t seconds = days * 86400 + std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 +
                         second - std::int64_t{offset_minutes} * 60;
  // Before 1970 the second is negative and the fraction positive; borrowing one second
  // keeps the product in range down to the earliest instant.
  if (seconds < 0 && nanos > 0) {
    // For example, -2 s with 500,000,000 ns becomes -1 s with -500,000,000 ns, the same instant.
    // Without this, -9,223,372,037 s would overflow when multiplied even where its fraction brings
    // the total back into range.
    seconds += 1;
    nanos -= kNanosPerSecond;
  }
  std::int64_t total = 0;
  // The addition needs its own check: 9,223,372,036 s multiplies without overflow, but a fraction
  // above .854775807 does not fit on top.
  if (__builtin_mul_overflow(seconds, kNanosPerSecond, &total) ||
      __builtin_add_overflow(total, nanos, &total)) {
    return invalid("the time is outside the supported range (years 1677 to 2262)");
  }
  return UtcTime(std::chrono::nanoseconds(total));
}

}  // namespace kestro::time
