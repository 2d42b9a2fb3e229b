/*
 * Pins the exact JSON text that format_json_line() writes for an event, along with the string
 * escaping and timestamp helpers. Tests build an Event through make_event() with one fixed time
 * and thread id, so whole lines can be compared literally. Others parse the line back with
 * nlohmann::json to check key order, or that escaped text returns unchanged.
 */
#include "core/log/json_line.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

namespace kestro::log {
namespace {

using namespace std::chrono;

// The 120 microseconds need leading zeros in the output, .000120, so a formatter that drops the
// padding fails here.
const system_clock::time_point kTime =
    sys_days{year{2026} / December / 14} + hours{9} + minutes{5} + seconds{3} + microseconds{120};

// The spans are passed as raw pointers, so each SpanData must outlive the formatting of the event.
Event make_event(const std::vector<Field>& fields, const std::vector<const SpanData*>& spans) {
  Event event;
  event.level = Level::Warn;
  event.target = "kestro_desktop_lib::sync";
  event.message = "Upload failed";
  event.fields = fields;
  event.spans = spans;
  event.timestamp = kTime;
  event.thread_id = 4242;
  return event;
}

TEST(LogJsonLineTest, WritesTheKeysInOrderWithFieldsAfterTheMessage) {
  const std::vector<Field> fields = {field("job_id", 7), field("size", 12U), field("ok", false),
                                     field("ratio", 0.5), field("error", "Disk full")};
  const std::string line = format_json_line(make_event(fields, {}));
  // The raw strings use the delimiter j because the text itself contains )" after ThreadId(4242,
  // which would end a plain raw string too early.
  EXPECT_EQ(line,
            R"j({"timestamp":"2026-12-14T09:05:03.000120Z","level":"WARN","fields":{"message":)j"
            R"j("Upload failed","job_id":7,"size":12,"ok":false,"ratio":0.5,"error":"Disk full"},)j"
            R"j("target":"kestro_desktop_lib::sync","threadId":"ThreadId(4242)"})j");

  // ordered_json keeps keys in the order they were written. Plain nlohmann::json sorts them, which
  // would hide a wrong order.
  const auto parsed = nlohmann::ordered_json::parse(line);
  std::vector<std::string> keys;
  for (const auto& item : parsed.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields", "target", "threadId"}));
}

TEST(LogJsonLineTest, StandardOutputFormHasNoThreadId) {
  // Turning thread_id off leaves the key out altogether, and an event without spans gets no
  // "spans" key rather than an empty array.
  const std::string line =
      format_json_line(make_event({}, {}), JsonLineOptions{.thread_id = false});
  EXPECT_EQ(line,
            R"({"timestamp":"2026-12-14T09:05:03.000120Z","level":"WARN","fields":{"message":)"
            R"("Upload failed"},"target":"kestro_desktop_lib::sync"})");
}

TEST(LogJsonLineTest, ListsSpansOutermostFirstWithNameThenFields) {
  const SpanData outer{
      Level::Info, "kestro_desktop_lib::sync", "sync_workspace", {field("workspace_id", "w1")}};
  const SpanData inner{Level::Info,
                       "kestro_desktop_lib::kestro::api::org",
                       "get_orgs_list",
                       {field("endpoint", "v1.0/orgs/list"), field("attempt", 2)}};
  const std::string line = format_json_line(make_event({}, {&outer, &inner}));
  const auto parsed = nlohmann::ordered_json::parse(line);
  ASSERT_TRUE(parsed.contains("spans"));
  EXPECT_EQ(parsed["spans"].dump(),
            R"([{"name":"sync_workspace","workspace_id":"w1"},)"
            R"({"name":"get_orgs_list","endpoint":"v1.0/orgs/list","attempt":2}])");
  std::vector<std::string> keys;
  for (const auto& item : parsed.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields", "target", "spans",
                                            "threadId"}));
}

TEST(LogJsonLineTest, ReservedKeysAreNotWrittenTwice) {
  // The field names collide with the keys the formatter writes itself: "name" in a span and
  // "message" in the fields. They get a leading underscore, since a duplicate key would let the
  // parser keep "shadow" in place of the real value.
  const SpanData span{Level::Info, "t", "outer", {field("name", "shadow")}};
  const std::vector<Field> fields = {field("message", "shadow")};
  const auto parsed = nlohmann::json::parse(format_json_line(make_event(fields, {&span})));
  EXPECT_EQ(parsed["fields"]["message"], "Upload failed");
  EXPECT_EQ(parsed["fields"]["_message"], "shadow");
  EXPECT_EQ(parsed["spans"][0]["name"], "outer");
  EXPECT_EQ(parsed["spans"][0]["_name"], "shadow");
}

struct EscapeCase {
  std::string text;
  std::string json;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter in test
// output; otherwise it would print the raw bytes of the struct.
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.json; }

class LogJsonEscapeTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(LogJsonEscapeTest, WritesValidJsonStrings) {
  std::string out;
  // append_json_string() adds the surrounding quotes itself, so the expected texts include them.
  append_json_string(out, GetParam().text);
  EXPECT_EQ(out, GetParam().json);
  // Whatever went in, the result reads back as one JSON string.
  EXPECT_TRUE(nlohmann::json::parse(out).is_string());
}

// The bytes EF BF BD are U+FFFD, the replacement character. One is written for each rejected byte,
// not for each broken sequence: the cut-off E6 97 gives two and F4 90 80 80 gives four. The nul
// case passes an explicit length of 5, because the string would otherwise end at the embedded
// zero. 0x7F stays as it is, since JSON requires escapes just for the quote, the backslash and
// characters below 0x20.
INSTANTIATE_TEST_SUITE_P(
    LogTexts, LogJsonEscapeTest,
    ::testing::Values(
        EscapeCase{"plain", R"("plain")"}, EscapeCase{R"(say "hi")", R"("say \"hi\"")"},
        EscapeCase{R"(C:\path)", R"("C:\\path")"}, EscapeCase{"a\nb\rc\td", R"("a\nb\rc\td")"},
        EscapeCase{"\b\f", R"("\b\f")"}, EscapeCase{std::string("nul\0x", 5), R"("nul\u0000x")"},
        EscapeCase{"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},
        EscapeCase{"Grüße 日本 😀", "\"Grüße 日本 😀\""}, EscapeCase{"</script>", R"("</script>")"},
        // Invalid UTF-8: a lone continuation byte, a truncated sequence, an
        // overlong form, a surrogate, a code point above U+10FFFF.
        EscapeCase{"a\x80z", "\"a\xEF\xBF\xBDz\""},
        EscapeCase{"a\xE6\x97", "\"a\xEF\xBF\xBD\xEF\xBF\xBD\""},
        EscapeCase{"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        EscapeCase{"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        EscapeCase{"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""}));

TEST(LogJsonLineTest, EscapesTargetMessageFieldNamesAndSpanValues) {
  const SpanData span{Level::Info, "t", "span \"x\"", {field("path", "a\\b\n")}};
  const std::vector<Field> fields = {field("we\"ird", "line\nbreak")};
  const std::vector<const SpanData*> spans = {&span};
  Event event = make_event(fields, spans);
  event.message = "quote \" and \\";
  event.target = "t\"x";
  const auto parsed = nlohmann::json::parse(format_json_line(event));
  EXPECT_EQ(parsed["fields"]["message"], "quote \" and \\");
  EXPECT_EQ(parsed["fields"]["we\"ird"], "line\nbreak");
  EXPECT_EQ(parsed["target"], "t\"x");
  EXPECT_EQ(parsed["spans"][0]["name"], "span \"x\"");
  EXPECT_EQ(parsed["spans"][0]["path"], "a\\b\n");
}

TEST(LogJsonLineTest, WritesNumbersAsJsonNumbers) {
  const std::vector<Field> fields = {field("min", std::numeric_limits<std::int64_t>::min()),
                                     field("max", std::numeric_limits<std::uint64_t>::max()),
                                     field("pct", 87.5),
                                     field("tiny", 1e-7),
                                     field("nan", std::numeric_limits<double>::quiet_NaN()),
                                     field("inf", std::numeric_limits<double>::infinity())};
  const std::string line = format_json_line(make_event(fields, {}));
  // The integer limits are checked in the raw text, because a detour through double would round
  // 18446744073709551615. The tiny value is compared after parsing, which leaves its exponent
  // spelling open. JSON has no NaN or infinity, so both become null.
  EXPECT_NE(line.find(R"("min":-9223372036854775808,"max":18446744073709551615,"pct":87.5)"),
            std::string::npos)
      << line;
  const auto parsed = nlohmann::json::parse(line);
  EXPECT_DOUBLE_EQ(parsed["fields"]["tiny"].get<double>(), 1e-7);
  EXPECT_TRUE(parsed["fields"]["nan"].is_null());
  EXPECT_TRUE(parsed["fields"]["inf"].is_null());
}

TEST(LogJsonLineTest, TimestampsAreUtcWithMicroseconds) {
  EXPECT_EQ(format_timestamp(system_clock::time_point{}), "1970-01-01T00:00:00.000000Z");
  EXPECT_EQ(format_timestamp(kTime), "2026-12-14T09:05:03.000120Z");
  // The fraction is cut off after the microseconds. Rounding 999,999,999 nanoseconds up would
  // carry into the first second of 2027.
  EXPECT_EQ(format_timestamp(sys_days{year{2026} / December / 31} + hours{23} + minutes{59} +
                             seconds{59} + nanoseconds{999'999'999}),
            "2026-12-31T23:59:59.999999Z");
  // Before the epoch the seconds must be rounded down: -1 microsecond is second -1 plus 999,999
  // microseconds. Truncating toward zero would leave a negative fraction.
  EXPECT_EQ(format_timestamp(system_clock::time_point{} - microseconds{1}),
            "1969-12-31T23:59:59.999999Z");
}

}  // namespace
}  // namespace kestro::log
