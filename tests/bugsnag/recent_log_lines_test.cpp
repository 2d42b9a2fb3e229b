// The recent log lines attached to reports: which files, how many lines, the bounded read of
// a large file, and the log's redaction of every line.
#include "bugsnag/recent_log_lines.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log/redaction.h"
#include "support/files/temp_dir.h"

namespace kestro::bugsnag {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Each line ends in a newline, the last one included, and numbering starts at 0, so
// numbered("after", 3) ends with "after 2".
std::string numbered(std::string_view tag, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += fmt::format("{} {}\n", tag, i);
  return out;
}

// The limit of 200 is filled from the newest file backwards: 150 lines from the newest, then the
// last 50 of the middle file, numbers 50 to 99, and nothing from the oldest. The result still runs
// from old to new, so the middle file's lines come first.
TEST(RecentLogLines, NewestFilesFirstUpToTwoHundredLines) {
  testing::TempDir dir;
  dir.write_file("kestro.2026-12-15.log", numbered("newest", 150));
  dir.write_file("kestro.2026-12-14.log", numbered("middle", 100));
  dir.write_file("kestro.2026-12-13.log", numbered("oldest", 10));
  const auto lines = collect_recent_log_lines(dir.path());
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines.front(), "middle 50");
  EXPECT_EQ(lines[49], "middle 99");
  EXPECT_EQ(lines[50], "newest 0");
  EXPECT_EQ(lines.back(), "newest 149");
}

// One line in the result means the other four files gave nothing: three because of their names,
// and the last, whose name fits, because it is empty.
TEST(RecentLogLines, OnlyTheDailyLogFilesAreRead) {
  testing::TempDir dir;
  dir.write_file("crash_report.json", "{\"not\":\"a log\"}\n");
  dir.write_file("kestro.2026-01-01.log.gz", "compressed\n");
  dir.write_file("kestro.log", "plain name\n");
  dir.write_file("other.2026-01-01.log", "another program\n");
  dir.write_file("kestro.2026-01-02.log", "");
  EXPECT_THAT(collect_recent_log_lines(dir.path()), ElementsAre("plain name"));
  // A folder that does not exist gives an empty list and no error, so a report can still be built
  // without logs.
  EXPECT_THAT(collect_recent_log_lines(dir / "missing"), IsEmpty());
}

TEST(RecentLogLines, ALargeFileIsReadOnlyFromItsTail) {
  testing::TempDir dir;
  // 300 KiB of 100-byte lines: only the last 200 × 512 + 5120 bytes are read, which hold
  // every one of the 200 lines wanted.
  std::string text;
  // Padding to 99 characters plus the newline makes 100 bytes a line. The loop ends at 307200
  // bytes, which is 3072 lines, l0 to l3071.
  for (int i = 0; text.size() < 300 * 1024; ++i)
    text += fmt::format("{:<99}\n", fmt::format("l{}", i));
  dir.write_file("kestro.2026-12-15.log", text);
  const auto lines = collect_recent_log_lines(dir.path());
  ASSERT_EQ(lines.size(), 200u);
  // Only the first five characters are compared because the rest of the line is padding.
  EXPECT_EQ(lines.back().substr(0, 5), "l3071");
}

TEST(RecentLogLines, ACutInsideACharacterSpoilsTheFileAndABadLineEndsIt) {
  testing::TempDir dir;
  // One long line of three-byte characters where the tail read begins, then short lines.
  std::string text(262144, 'x');
  // The sizes make the cut fall inside a character. The wide line grows to 107622 bytes and 25
  // bytes follow it, so a tail of 107520 bytes starts 127 bytes into that line. 127 is 42 whole
  // characters and one byte more.
  std::string wide;
  while (wide.size() < 200 * 512 + 5120 + 100) wide += "\xE2\x82\xAC";  // €
  text += "\n" + wide + "\n" + numbered("after", 3);
  dir.write_file("kestro.2026-12-15.log", text);
  // Even the three short lines at the end are lost: the broken character at the start of the tail
  // costs the whole file.
  EXPECT_THAT(collect_recent_log_lines(dir.path()), IsEmpty());

  testing::TempDir second;
  // The byte FF never occurs in UTF-8. In a file small enough to be read whole, the lines before
  // the bad one are kept, and the bad line and those after it are dropped.
  second.write_file("kestro.2026-12-15.log", "good\nbad \xFF line\nnever read\n");
  EXPECT_THAT(collect_recent_log_lines(second.path()), ElementsAre("good"));
}

// The four lines carry secrets in different forms: JSON escaped inside a JSON string, a URL query,
// a JSON field next to a form body, and plain text.
TEST(RecentLogLines, SecretsInLinesAreRedacted) {
  testing::TempDir dir;
  dir.write_file(
      "kestro.2026-12-15.log",
      R"({"level":"INFO","fields":{"message":"Received","response":"{\"access_token\":\"AT-SECRET\",\"user\":\"u\"}"}})"
      "\n"
      R"({"level":"INFO","fields":{"message":"Callback","url":"kestro://callback?code=CODE-SECRET&state=STATE-SECRET"}})"
      "\n"
      R"({"level":"DEBUG","fields":{"message":"Refreshing","refresh_token":"RT-SECRET","form":"grant_type=refresh_token&refresh_token=RT2-SECRET"}})"
      "\n"
      "plain text Authorization: Bearer BEARER-SECRET password=PW-SECRET\n");
  const auto lines = collect_recent_log_lines(dir.path());
  ASSERT_EQ(lines.size(), 4u);
  // Every planted value ends in SECRET, so this one search covers them all.
  for (const std::string& line : lines) {
    EXPECT_THAT(line, Not(HasSubstr("SECRET"))) << line;
  }
  // What stands beside a secret must survive with its escaping intact, or the line would no longer
  // be readable JSON.
  EXPECT_THAT(lines[0], HasSubstr(R"(\"user\":\"u\")"));
  EXPECT_THAT(lines[1], HasSubstr("code=[redacted]&state=[redacted]"));
  // The value of grant_type is itself the word refresh_token and must stay; only what follows
  // refresh_token= is replaced.
  EXPECT_THAT(lines[2], HasSubstr("grant_type=refresh_token&refresh_token=[redacted]"));
  EXPECT_EQ(lines[3], "plain text Authorization: Bearer [redacted] password=[redacted]");
  // Lines without secrets are kept as they are.
  EXPECT_EQ(log::redact_log_line(R"({"a":"error_code=5 sync_state=Pending"})"),
            R"({"a":"error_code=5 sync_state=Pending"})");
}

}  // namespace
}  // namespace kestro::bugsnag
