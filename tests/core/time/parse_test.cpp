/*
 * Checks how RFC 3339 text and Unix seconds become a UTC instant, and which inputs are refused
 * with which reason. Accepted texts are compared with instants built from calendar arithmetic, so
 * the parser isn't measured against itself. Refused texts must give an error whose message holds a
 * common prefix and the specific cause. Both tables reach the ends of the nanosecond range, one
 * with the last instants that fit and the other with the first that don't.
 */
#include "core/time/parse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/time/format.h"

namespace kestro::time {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Takes the time as a plain duration added to midnight UTC, so the expected values involve no
// offset or text handling.
UtcTime utc_at(year_month_day date, nanoseconds time_of_day) {
  return UtcTime(sys_days(date)) + time_of_day;
}

// The written offset is subtracted to reach UTC: 12:00 at +02:00 and 04:30 at -05:30 are both
// 10:00Z. With +23:59, 09:59 on the 15th becomes 10:00 on the 14th.
TEST(ParseRfc3339, AcceptsZonesFractionsAndSeparators) {
  struct Case {
    std::string text;
    UtcTime expected;
  };
  // Many rows share this instant, so they differ only in spelling: the zone, the letter case, the
  // separator or the fraction.
  const UtcTime ten = utc_at(2026y / 12 / 14, 10h);
  const std::vector<Case> cases = {
      {"2026-12-14T10:00:00Z", ten},
      {"2026-12-14T10:00:00+00:00", ten},
      {"2026-12-14T10:00:00-00:00", ten},
      {"2026-12-14t10:00:00z", ten},
      {"2026-12-14 10:00:00Z", ten},
      {"2026-12-14T12:00:00+02:00", ten},
      {"2026-12-14T04:30:00-05:30", ten},
      {"2026-12-15T09:59:00+23:59", ten},
      {"2026-12-14T10:00:00.5Z", ten + 500ms},
      {"2026-12-14T10:00:00.123+00:00", ten + 123ms},
      {"2026-12-14T10:00:00.123456Z", ten + 123456us},
      {"2026-12-14T10:00:00.123456789Z", ten + 123456789ns},
      {"2026-12-14T10:00:00.000000001Z", ten + 1ns},
      {"2026-12-14T10:00:00.1234567899999Z", ten + 123456789ns},  // cut past nanoseconds
      {"2026-12-14T12:00:00.250+02:00", ten + 250ms},
      // The offset moves the instant across a day and a year.
      {"2026-01-01T01:00:00+02:00", utc_at(2025y / 12 / 31, 23h)},
      {"2025-12-31T22:00:00-02:00", utc_at(2026y / 1 / 1, 0h)},
      {"2024-02-29T00:00:00Z", utc_at(2024y / 2 / 29, 0h)},
      {"2000-02-29T00:00:00Z", utc_at(2000y / 2 / 29, 0h)},
      // A leap second reads as the next minute's first instant.
      {"2016-12-31T23:59:60Z", utc_at(2017y / 1 / 1, 0h)},
      {"2016-12-31T23:59:60.5Z", utc_at(2017y / 1 / 1, 500ms)},
      {"1970-01-01T00:00:00Z", UtcTime{}},
      {"1969-12-31T23:59:59.999999999Z", UtcTime{} - 1ns},
      {"1677-09-21T00:12:43.145224192Z", UtcTime::min()},
      {"2262-04-11T23:47:16.854775807Z", UtcTime::max()},
  };
  for (const Case& c : cases) {
    Result<UtcTime> parsed = parse_rfc3339(c.text);
    // Has to stop the test on a refusal, because the next line dereferences the result. The error
    // is read only when the assertion fails, which is when there is one.
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().chain();
    EXPECT_EQ(*parsed, c.expected) << c.text << " read as " << format_rfc3339(*parsed);
  }
}

// Positions in the messages count from 1: in "26-12-14T10:00:00Z" the year breaks at the first
// '-', position 3, and in "2026-12-14T10:00:00Zjunk" the extra text starts at 21, after 20 valid
// characters.
TEST(ParseRfc3339, RefusesMalformedAndOutOfRangeTextWithAReason) {
  struct Case {
    std::string text;
    std::string reason;
  };
  // Rows run roughly in reading order: shape first, then field values, then the range. Several sit
  // one step past an accepted value, such as second 61 where 60 reads as a leap second, or the
  // last two rows, each one nanosecond beyond an end of the range.
  const std::vector<Case> cases = {
      {"", "expected 4 digits of the year: the text ends early"},
      {"2026-12-14", "expected 'T' between the date and the time: the text ends early"},
      {"2026-12-14T10:00:00", "expected 'Z' or a numeric offset"},
      {"2026-12-14T10:00", "expected ':' after the minute: the text ends early"},
      {"26-12-14T10:00:00Z", "expected 4 digits of the year: unexpected character at position 3"},
      {"2026-1-14T10:00:00Z", "expected 2 digits of the month"},
      {"2026/12/14T10:00:00Z", "expected '-' after the year: unexpected character at position 5"},
      {"2026-12-14X10:00:00Z", "expected 'T' between the date and the time"},
      {"2026-12-14T10:00:00.Z", "expected digits after the decimal point"},
      {"2026-12-14T10:00:00,5Z", "expected 'Z' or a numeric offset"},
      {"2026-12-14T10:00:00+0100", "expected ':' in the offset"},
      {"2026-12-14T10:00:00+01", "expected ':' in the offset: the text ends early"},
      {"2026-12-14T10:00:00 Z", "expected 'Z' or a numeric offset"},
      {"2026-12-14T10:00:00Zjunk", "unexpected text after the offset at position 21"},
      {"2026-12-14T10:00:00Z ", "unexpected text after the offset"},
      {" 2026-12-14T10:00:00Z", "expected 4 digits of the year"},
      {"\xef\xbc\x92\xef\xbc\x90\xef\xbc\x92\xef\xbc\x96-12-14T10:00:00Z",
       "expected 4 digits of the year"},  // full-width digits are not digits here
      {"2026-00-14T10:00:00Z", "month 00 is out of range"},
      {"2026-13-14T10:00:00Z", "month 13 is out of range"},
      {"2026-12-00T10:00:00Z", "day 00 does not exist in 2026-12"},
      {"2026-12-32T10:00:00Z", "day 32 does not exist in 2026-12"},
      {"2026-02-29T10:00:00Z", "day 29 does not exist in 2026-02"},
      {"1900-02-29T10:00:00Z", "day 29 does not exist in 1900-02"},
      {"2026-04-31T10:00:00Z", "day 31 does not exist in 2026-04"},
      {"2026-12-14T24:00:00Z", "hour 24 is out of range"},
      {"2026-12-14T10:60:00Z", "minute 60 is out of range"},
      {"2026-12-14T10:00:61Z", "second 61 is out of range"},
      {"2026-12-14T10:00:00+24:00", "offset +24:00 is out of range"},
      {"2026-12-14T10:00:00-01:60", "offset -01:60 is out of range"},
      {"0001-01-01T00:00:00Z", "outside the supported range"},
      {"9999-12-31T23:59:59Z", "outside the supported range"},
      {"1677-09-21T00:12:43.145224191Z", "outside the supported range"},
      {"2262-04-11T23:47:16.854775808Z", "outside the supported range"},
  };
  for (const Case& c : cases) {
    Result<UtcTime> parsed = parse_rfc3339(c.text);
    // The mirror of the accepting test: the value is read for the message only if the text was
    // wrongly accepted, and the error below only once the refusal is certain.
    ASSERT_FALSE(parsed) << c.text << " read as " << format_rfc3339(*parsed);
    EXPECT_THAT(parsed.error().message(), HasSubstr("invalid RFC 3339 date-time: ")) << c.text;
    // Matches a part of the message, so a row may leave out the position or the "text ends early"
    // ending where that detail isn't its point.
    EXPECT_THAT(parsed.error().message(), HasSubstr(c.reason)) << c.text;
  }
}

// Signed 64-bit nanoseconds reach about 9.2 billion seconds either side of 1970, so 1'800'000'000
// fits and a negative count is an instant before the epoch.
TEST(FromUnixSeconds, ConvertsInRangeAndRefusesTheRest) {
  EXPECT_EQ(from_unix_seconds(0), UtcTime{});
  EXPECT_EQ(from_unix_seconds(1'800'000'000), UtcTime(1'800'000'000s));
  EXPECT_EQ(from_unix_seconds(-1), UtcTime(-1s));
  // A valid 64-bit count of seconds, but multiplying it by a billion would overflow, so the range
  // has to be checked before the conversion to nanoseconds.
  Result<UtcTime> huge = from_unix_seconds(INT64_MAX / 2);
  ASSERT_FALSE(huge);
  EXPECT_THAT(huge.error().message(), HasSubstr("outside the supported range"));
}

}  // namespace
}  // namespace kestro::time
