/*
 * Checks three text forms of a UTC instant against one shared table, then feeds each text back
 * through parse_rfc3339 to see that it names the same instant. The table runs from the earliest to
 * the latest instant and covers fractions of zero, three, six and nine digits. A last test checks
 * that sorting texts of the two stored forms sorts the instants, which needs inputs listed in
 * ascending time.
 */
#include "core/time/format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/time/parse.h"

namespace kestro::time {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Counts nanoseconds from midnight of the date, so a date before 1970 starts negative: 1969-12-31
// is minus one day, and adding 23:59:59.5 gives half a second before the epoch. The earliest
// instant can't be built this way, because midnight of 1677-09-21 already lies before the range
// and would overflow.
UtcTime at(year_month_day date, nanoseconds time_of_day) {
  return UtcTime(sys_days(date)) + time_of_day;
}

// One instant with its expected texts. The two RFC 3339 texts differ only in the ending, +00:00 or
// Z, while the database text has six fraction digits whatever the precision.
struct FormatCase {
  const char* label;
  UtcTime time;
  const char* rfc3339;
  const char* rfc3339_z;
  const char* db;
};

const std::vector<FormatCase>& cases() {
  // Built on the first call and shared by both table tests, so a new row is checked for its text
  // and for reading back.
  static const std::vector<FormatCase> all = {
      {"whole second", at(2026y / 12 / 14, 10h), "2026-12-14T10:00:00+00:00",
       "2026-12-14T10:00:00Z", "2026-12-14T10:00:00.000000Z"},
      {"milliseconds", at(2026y / 12 / 14, 10h + 123ms), "2026-12-14T10:00:00.123+00:00",
       "2026-12-14T10:00:00.123Z", "2026-12-14T10:00:00.123000Z"},
      {"half a second keeps three digits", at(2026y / 3 / 12, 10h + 15min + 30s + 500ms),
       "2026-03-12T10:15:30.500+00:00", "2026-03-12T10:15:30.500Z", "2026-03-12T10:15:30.500000Z"},
      {"microseconds", at(2026y / 12 / 14, 10h + 123456us), "2026-12-14T10:00:00.123456+00:00",
       "2026-12-14T10:00:00.123456Z", "2026-12-14T10:00:00.123456Z"},
      {"microseconds that are not whole milliseconds", at(2026y / 4 / 2, 9h + 15min + 3s + 42100us),
       "2026-04-02T09:15:03.042100+00:00", "2026-04-02T09:15:03.042100Z",
       "2026-04-02T09:15:03.042100Z"},
      {"nanoseconds (cut, not rounded, in the database form)",
       at(2026y / 12 / 14, 10h + 123456789ns), "2026-12-14T10:00:00.123456789+00:00",
       "2026-12-14T10:00:00.123456789Z", "2026-12-14T10:00:00.123456Z"},
      {"last nanosecond of a day", at(2026y / 12 / 31, 24h - 1ns),
       "2026-12-31T23:59:59.999999999+00:00", "2026-12-31T23:59:59.999999999Z",
       "2026-12-31T23:59:59.999999Z"},
      {"one nanosecond", at(2026y / 1 / 1, 1ns), "2026-01-01T00:00:00.000000001+00:00",
       "2026-01-01T00:00:00.000000001Z", "2026-01-01T00:00:00.000000Z"},
      {"leap day", at(2028y / 2 / 29, 23h + 59min + 59s), "2028-02-29T23:59:59+00:00",
       "2028-02-29T23:59:59Z", "2028-02-29T23:59:59.000000Z"},
      {"before 1970", at(1969y / 12 / 31, 23h + 59min + 59s + 500ms),
       "1969-12-31T23:59:59.500+00:00", "1969-12-31T23:59:59.500Z", "1969-12-31T23:59:59.500000Z"},
      // The database form cuts to microseconds; in the range's first partial microsecond the
      // cut would fall outside the range, so it is the first whole microsecond inside.
      {"earliest instant", UtcTime::min(), "1677-09-21T00:12:43.145224192+00:00",
       "1677-09-21T00:12:43.145224192Z", "1677-09-21T00:12:43.145225Z"},
      {"last nanosecond of the first microsecond", UtcTime::min() + 807ns,
       "1677-09-21T00:12:43.145224999+00:00", "1677-09-21T00:12:43.145224999Z",
       "1677-09-21T00:12:43.145225Z"},
      {"first whole microsecond", UtcTime::min() + 808ns, "1677-09-21T00:12:43.145225+00:00",
       "1677-09-21T00:12:43.145225Z", "1677-09-21T00:12:43.145225Z"},
      {"latest instant", UtcTime::max(), "2262-04-11T23:47:16.854775807+00:00",
       "2262-04-11T23:47:16.854775807Z", "2262-04-11T23:47:16.854775Z"},
  };
  return all;
}

TEST(TimeFormat, StoredFormsOfEachPrecision) {
  for (const FormatCase& c : cases()) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(format_rfc3339(c.time), c.rfc3339);
    EXPECT_EQ(format_rfc3339_z(c.time), c.rfc3339_z);
    EXPECT_EQ(format_db_timestamp(c.time), c.db);
  }
}

TEST(TimeFormat, EveryFormReadsBack) {
  for (const FormatCase& c : cases()) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(parse_rfc3339(format_rfc3339(c.time)), c.time);
    EXPECT_EQ(parse_rfc3339(format_rfc3339_z(c.time)), c.time);
    // The database form reads back as the instant cut to microseconds, or within the first
    // partial microsecond as the first whole one.
    const UtcTime first_whole = UtcTime::min() + 808ns;
    // The comparison has to come first: flooring the earliest instant gives -9223372036854776
    // microseconds, which overflows when widened back to nanoseconds. Floor rounds towards the
    // past even for negative counts, where a plain cast would round towards 1970.
    EXPECT_EQ(parse_rfc3339(format_db_timestamp(c.time)),
              c.time < first_whole ? first_whole
                                   : time_point_cast<nanoseconds>(floor<microseconds>(c.time)));
  }
}

TEST(TimeFormat, TextOrderIsTimeOrderInBothStoredForms) {
  // Neighbours that differ in fraction length are where a text comparison could go wrong
  // ("…:00+00:00" against "…:00.5+00:00", "….5+00:00" against "….500001+00:00").
  UtcTime base = at(2026y / 6 / 1, 12h);
  // Must stay in ascending order, since is_sorted only compares neighbouring texts.
  std::vector<UtcTime> times = {
      base,         base + 1ns, base + 1us,      base + 1ms, base + 500ms, base + 500001us,
      base + 999ms, base + 1s,  base + 1s + 1ns, base + 10s, base + 1h,    base + 24h};
  // The Z form is left out because its texts don't sort by time: 'Z' comes after '.', so
  // "12:00:00Z" would follow "12:00:00.5Z". '+' comes before both '.' and the digits, and the
  // database form has a fixed width.
  for (auto format : {format_rfc3339, format_db_timestamp}) {
    std::vector<std::string> texts;
    for (UtcTime t : times) texts.push_back(format(t));
    // Equal neighbours pass, as they must: base and base + 1ns have the same database text.
    EXPECT_TRUE(std::is_sorted(texts.begin(), texts.end())) << texts.front();
  }
  // At the start of the range too.
  std::vector<std::string> first;
  // The first five steps all give .145225 and 1808ns gives .145226, so the text never steps back
  // where the cut changes direction.
  for (nanoseconds step : {0ns, 1ns, 807ns, 808ns, 809ns, 1808ns}) {
    first.push_back(format_db_timestamp(UtcTime::min() + step));
  }
  EXPECT_TRUE(std::is_sorted(first.begin(), first.end())) << first.front();
}

}  // namespace
}  // namespace kestro::time
