// The report format: every member of both kinds of report against what they must hold, the
// writer's order and omissions, and the reader's rules.
#include "bugsnag/payload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "bugsnag/crash_report.h"
#include "bugsnag/user_report.h"
#include "core/json/parse.h"
#include "core/json/writer.h"

namespace kestro::bugsnag {
namespace {

using ::testing::HasSubstr;

// Both builders below use this key, and the apiKey row of the member table repeats it as a quoted
// literal, so a change here must be made there too.
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

Payload crash_report() {
  CrashReportConfig config;
  config.api_key = kKey;
  config.app_version = "0.3.3";
  config.os_version = "12.5";
  config.notifier_url = "https://kestro.example";
  CrashInfo crash;
  crash.message = "boom";
  crash.file = "src/sync/cycle.cpp";
  crash.line = 42;
  crash.column = 7;
  return build_crash_payload(config, crash, "0: frame", {"first", "second"});
}

// The flag decides only whether the state holds a user, which lets tests compare the two forms of
// an otherwise equal report. The last argument is a fixed grouping hash, so the groupingHash
// member can be compared exactly instead of changing with each run.
Payload user_report(bool signed_in) {
  UserReportState state;
  if (signed_in) state.user = User{"u1", "a@example.com"};
  state.log_level = "debug";
  state.mount_state = "Unmounted";
  state.online = true;
  state.sync_paused = false;
  return build_user_report_payload(
      ReportSettings{kKey, "https://notify.example/", "https://kestro.example"}, "0.3.3", "12.5",
      state, "it broke", {"a line"}, "9b2f0c1e-7d7a-4c39-8e5f-0a1b2c3d4e5f");
}

// Goes through the real writer and then the JSON parser, so callers inspect what was written and
// not the Payload struct. The checks are EXPECT because gtest's ASSERT macros need a function that
// returns void.
json::Value written(const Payload& payload) {
  auto text = serialize_bugsnag_payload(payload);
  EXPECT_TRUE(text);
  auto value = json::parse(*text);
  EXPECT_TRUE(value);
  return *value;
}

// The member at a "/"-separated path ("events/0/app/version"), or null when there is none.
const json::Value* at(const json::Value& root, const std::string& path) {
  // Points into the caller's value and copies nothing, so the result may be used only while that
  // value lives.
  const json::Value* here = &root;
  std::istringstream parts(path);
  // The null check ends the walk as soon as one step finds nothing, so a missing parent and a
  // missing last member both give null.
  for (std::string part; here != nullptr && std::getline(parts, part, '/');) {
    if (here->is_array()) {
      // Inside an array the path segment must be a decimal index; std::stoul throws on anything
      // that does not start as a number.
      const std::size_t index = std::stoul(part);
      // An index past the end gives null instead of reading out of range. The "events/1" row
      // relies on this: with one event the size is 1, 1 < 1 is false, and the null proves there is
      // no second event.
      here = index < here->as_array().size() ? &here->as_array()[index] : nullptr;
    } else {
      here = here->find(part);
    }
  }
  return here;
}

TEST(PayloadMembers, BothReportsHoldWhatEachMemberMust) {
  struct Row {
    const char* path;
    const char* crash;  // the member's compact JSON, or nullptr when it must be absent
    const char* user;
  };
  // The two "/1" rows pin the lists to a single event and a single exception. The other rows with
  // a nullptr mark members that one kind of report must leave out entirely, not write as null:
  // user and groupingHash in the crash report.
  const Row rows[] = {
      {"apiKey", "\"0123456789abcdef0123456789abcdef\"", "\"0123456789abcdef0123456789abcdef\""},
      {"payloadVersion", "\"5\"", "\"5\""},
      {"notifier/name", "\"Kestro Desktop\"", "\"Kestro Desktop\""},
      {"notifier/version", "\"0.3.3\"", "\"0.3.3\""},
      {"notifier/url", "\"https://kestro.example\"", "\"https://kestro.example\""},
      {"events/1", nullptr, nullptr},
      {"events/0/exceptions/1", nullptr, nullptr},
      {"events/0/exceptions/0/errorClass", "\"Panic\"", "\"UserReport\""},
      {"events/0/exceptions/0/message", "\"boom\"", "\"it broke\""},
      {"events/0/exceptions/0/stacktrace",
       R"([{"file":"src/sync/cycle.cpp","method":"panic","lineNumber":42}])", "[]"},
      {"events/0/severity", "\"error\"", "\"warning\""},
      {"events/0/severityReason", R"({"type":"unhandledPanic"})",
       R"({"type":"userSpecifiedSeverity"})"},
      {"events/0/user", nullptr, R"({"id":"u1","email":"a@example.com"})"},
      {"events/0/app", R"({"version":"0.3.3","releaseStage":"production"})",
       R"({"version":"0.3.3","releaseStage":"production"})"},
      {"events/0/device", R"({"osName":"macos","osVersion":"12.5"})",
       R"({"osName":"macos","osVersion":"12.5"})"},
      {"events/0/metaData",
       R"({"logs":{"recentLines":["first","second"]},"panic":{"backtrace":"0: frame","location":"src/sync/cycle.cpp:42"}})",
       R"({"appState":{"logLevel":"debug","mountState":"Unmounted","online":true,"syncPaused":false},"logs":{"recentLines":["a line"]}})"},
      {"events/0/breadcrumbs", "[]", "[]"},
      {"events/0/unhandled", "true", "false"},
      {"events/0/context", "\"Panic at src/sync/cycle.cpp:42\"", "\"Troubleshooting page\""},
      {"events/0/groupingHash", nullptr, "\"9b2f0c1e-7d7a-4c39-8e5f-0a1b2c3d4e5f\""},
  };
  const json::Value crash = written(crash_report());
  const json::Value user = written(user_report(true));
  for (const Row& row : rows) {
    // Runs the same check on both reports. Class template deduction turns the string literals into
    // plain pointers, so both tuples have one type, which the braced list needs.
    for (const auto& [report, expected, kind] :
         {std::tuple{&crash, row.crash, "crash"}, std::tuple{&user, row.user, "user"}}) {
      const json::Value* member = at(*report, row.path);
      if (expected == nullptr) {
        EXPECT_EQ(member, nullptr) << kind << " report has " << row.path;
      } else {
        // This has to be an ASSERT, because the next line dereferences the member.
        ASSERT_NE(member, nullptr) << kind << " report lacks " << row.path;
        // Comparing written text also checks the order of keys inside nested objects, such as
        // file, method and lineNumber in a stack frame.
        EXPECT_EQ(json::write_value(*member), expected) << kind << " report, " << row.path;
      }
    }
  }
  // Nobody signed in: no user key at all.
  EXPECT_EQ(at(written(user_report(false)), "events/0/user"), nullptr);
}

TEST(PayloadMembers, WrittenCompactInTheDeclaredOrder) {
  const std::string text = *serialize_bugsnag_payload(user_report(true));
  // Parsing and writing again must give the same bytes, so stray white space in the report would
  // show up as a difference.
  EXPECT_EQ(text, json::write_value(*json::parse(text)));  // compact
  // Kept in a named variable because at() returns a pointer into it, which is used further down.
  const json::Value value = *json::parse(text);
  std::vector<std::string> top;
  for (const json::Member& m : value.as_object()) top.push_back(m.key);
  EXPECT_THAT(top, ::testing::ElementsAre("apiKey", "payloadVersion", "notifier", "events"));
  std::vector<std::string> event;
  for (const json::Member& m : at(value, "events/0")->as_object()) event.push_back(m.key);
  // A signed-in user report is the form that has both optional members, user and groupingHash, so
  // all eleven event keys can be checked in one list.
  EXPECT_THAT(event, ::testing::ElementsAre("exceptions", "severity", "severityReason", "user",
                                            "app", "device", "metaData", "breadcrumbs", "unhandled",
                                            "context", "groupingHash"));
  // metaData is sorted whatever order its tabs were given in.
  Payload shuffled = crash_report();
  // Built in the reverse of the expected order on both levels: panic before logs, and location
  // before backtrace. The expected text has both pairs swapped, so the sorting must reach into the
  // tabs and not stop at their names.
  json::Value meta = json::Value::object();
  meta.add("panic", json::parse(R"({"location":"x:1","backtrace":"b"})").value());
  meta.add("logs", json::parse(R"({"recentLines":[]})").value());
  shuffled.events[0].meta_data = meta;
  EXPECT_THAT(
      *serialize_bugsnag_payload(shuffled),
      HasSubstr(
          R"("metaData":{"logs":{"recentLines":[]},"panic":{"backtrace":"b","location":"x:1"}})"));
}

// The three payloads cover a report without user and hash, one with both, and one with a hash but
// no user. Comparing whole payloads catches a member that the writer or the reader loses.
TEST(PayloadReading, EveryReportReadsBackEqual) {
  for (const Payload& payload : {crash_report(), user_report(true), user_report(false)}) {
    auto parsed = parse_bugsnag_payload(*serialize_bugsnag_payload(payload));
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(*parsed, payload);
  }
}

// Each case changes one thing in a valid crash report, so a refusal can be put down to that change
// alone.
TEST(PayloadReading, StrictWhereRequiredLenientWhereOptional) {
  const std::string good = *serialize_bugsnag_payload(crash_report());
  // Works on a fresh copy of the good text, so cases do not build on each other, and replaces the
  // first match only. The check on the position reports a search text that the writer no longer
  // produces, which would otherwise show up only as an out_of_range exception from replace.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    const std::size_t at_pos = text.find(from);
    EXPECT_NE(at_pos, std::string::npos) << from;
    text.replace(at_pos, from.size(), to);
    return text;
  };
  struct Case {
    std::string text;
    bool reads;
    // Matched as a substring of the message. An empty string matches any message, so it is used
    // for cases that read and for refusals whose wording is left open.
    const char* error;
  };
  // The line numbers probe both ends of the unsigned 32-bit range: 4294967296 is 2^32, one past
  // the largest value, and -1 is below zero. Null is accepted for the optional user and hostname,
  // while breadcrumbs must be present even when its list is empty. A repeated key is an error, not
  // a case of the last one winning.
  const Case cases[] = {
      {"  \n" + good, true, ""},
      {good + " x", false, "trailing characters"},
      {replaced(R"("breadcrumbs":[],)", ""), false, "missing field `breadcrumbs`"},
      {replaced(R"("apiKey")", R"("extra":{"deep":[1]},"apiKey")"), true, ""},
      {replaced(R"("unhandled":true)", R"("unhandled":true,"user":null,"hostname":null)"), true,
       ""},
      {replaced(R"("osVersion":"12.5")", R"("osVersion":"12.5","hostname":"mac")"), true, ""},
      {replaced(R"("severity":"error")", R"("severity":"error","severity":"warning")"), false,
       "duplicate field `severity`"},
      {replaced(R"("lineNumber":42)", R"("lineNumber":4294967296)"), false, ""},
      {replaced(R"("lineNumber":42)", R"("lineNumber":-1)"), false, ""},
      {replaced(R"("payloadVersion":"5")", R"("payloadVersion":5)"), false, "invalid type"},
      {replaced(R"("unhandled":true)", R"("unhandled":"true")"), false, "invalid type"},
      {"{}", false, "missing field `apiKey`"},
      {good.substr(0, good.size() / 2), false, "EOF"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_bugsnag_payload(c.text);
    EXPECT_EQ(parsed.has_value(), c.reads) << c.text;
    // The message is looked at only after a failure, since a result that holds a payload has no
    // error to ask for.
    if (!parsed) {
      EXPECT_THAT(parsed.error().message(), HasSubstr(c.error)) << c.text;
    }
  }
  // Unknown keys are dropped; a null user is no user; a hostname is kept.
  auto extra = parse_bugsnag_payload(
      replaced(R"("osVersion":"12.5")", R"("osVersion":"12.5","hostname":"mac")"));
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->events[0].device.hostname, "mac");
  EXPECT_FALSE(extra->events[0].user);
}

// Checks the text form of a version 4 UUID: 32 lower-case hex digits and 4 hyphens make 36
// characters, in groups of 8-4-4-4-12.
TEST(PayloadMembers, GroupingHashesAreFreshVersion4Uuids) {
  const std::string a = new_grouping_hash();
  const std::string b = new_grouping_hash();
  EXPECT_NE(a, b);
  for (const std::string& hash : {a, b}) {
    // Must stop the test on a wrong length, because the lines below index up to position 23.
    ASSERT_EQ(hash.size(), 36u) << hash;
    EXPECT_EQ(hash[14], '4') << hash;
    // Position 19 holds the variant digit. Its top two bits are 10, which leaves 8, 9, a or b.
    EXPECT_THAT(std::string("89ab"), HasSubstr(std::string(1, hash[19]))) << hash;
    for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(hash[i], '-') << hash;
    EXPECT_EQ(hash.find_first_not_of("0123456789abcdef-"), std::string::npos) << hash;
  }
}

}  // namespace
}  // namespace kestro::bugsnag
