// The stored JSON forms of job states and payloads, what their readers accept and refuse, the
// status categories, the log rendering and the job time form.
#include "jobs/mutations/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/json/errors.h"
#include "core/time/manual_clock.h"
#include "support/printers/core_printers.h"

namespace kestro::mutations {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Pins the exact text in which job states and payloads are stored, and what the parsers accept
// beyond that text. The tables work in two ways: the format tests write a value, compare the text
// and parse it back to the same value, while the reader tests feed in text and expect either a
// value or a part of the error message. Job times and the prefix of temporary identifiers are
// checked at the end. A changed expectation here means that rows already stored may no longer read
// the same.
struct StateCase {
  MutationState state;
  std::string json;
  std::string category;
  std::string log_text;
};

// Note that the log form is not JSON: it has unquoted field names and braces after the variant
// name, but it escapes quotes and newlines inside strings.
TEST(MutationStateFormat, EveryVariantHasOneExactTextCategoryAndLogForm) {
  const std::vector<StateCase> cases = {
      {StatePending{}, R"("Pending")", "active", "Pending"},
      {StateExecuting{}, R"("Executing")", "active", "Executing"},
      {StateRetrying{"Network error: \"x\"", 3},
       R"({"Retrying":{"last_error":"Network error: \"x\"","retry_count":3}})", "retrying",
       R"(Retrying { last_error: "Network error: \"x\"", retry_count: 3 })"},
      {StatePaused{}, R"("Paused")", "paused", "Paused"},
      {StateFailed{"Max retries exceeded: a/b\n"},
       R"({"Failed":{"reason":"Max retries exceeded: a/b\n"}})", "failed",
       R"(Failed { reason: "Max retries exceeded: a/b\n" })"},
      {StatePushed{}, R"("Pushed")", "pushed", "Pushed"},
  };
  for (const StateCase& c : cases) {
    EXPECT_EQ(serialize_mutation_state(c.state), c.json);
    EXPECT_EQ(db::to_text(mutation_status_category(c.state)), c.category) << c.json;
    EXPECT_EQ(mutation_state_log_text(c.state), c.log_text);
    auto back = parse_mutation_state(c.json);
    // Fatal, because the next line dereferences the result; the printed error chain tells why the
    // parse failed.
    ASSERT_TRUE(back) << back.error().chain();
    EXPECT_EQ(*back, c.state) << c.json;
  }
  // The extension compares the text of a queued job byte for byte.
  EXPECT_EQ(serialize_mutation_state(StatePending{}).size(), 9u);
}

TEST(MutationStateFormat, StringEscapesAreExactlyTheJsonMinimum) {
  EXPECT_EQ(serialize_mutation_state(StateFailed{std::string("\x01\b\t\f\r\\ é/", 10)}),
            "{\"Failed\":{\"reason\":\"\\u0001\\b\\t\\f\\r\\\\ é/\"}}");
  // An empty error text and a negative count are written as they are, without being left out or
  // clamped.
  EXPECT_EQ(serialize_mutation_state(StateRetrying{"", -7}),
            R"({"Retrying":{"last_error":"","retry_count":-7}})");
}

struct ReadCase {
  std::string text;
  std::optional<MutationState> expected;  // none: refused
  // Empty by default, so that rows which expect a value can leave it out.
  std::string error_part = {};
};

// Fields may come in any order or as an array in declared order, so ["e",2] reads as the error and
// then the count; unknown fields are skipped. The count must be an integer literal that fits 32
// bits: 2147483648 is one above the maximum, and 1e2 is refused although it equals 100. Missing
// and repeated fields are refused, as is text after the value.
TEST(MutationStateFormat, ReaderAcceptsTheLenientFormsAndRefusesTheRest) {
  const std::vector<ReadCase> cases = {
      {R"({"Retrying":{"retry_count":2,"last_error":"e"}})", StateRetrying{"e", 2}},
      {R"({"Retrying":["e",2]})", StateRetrying{"e", 2}},
      {R"({"Retrying":{"last_error":"e","retry_count":-1,"other":[1,{}]}})",
       StateRetrying{"e", -1}},
      {R"({"Pending":null})", StatePending{}},
      {" \n\t\"Paused\"\r\n ", StatePaused{}},
      {R"( { "Failed" : { "reason" : "r" } } )", StateFailed{"r"}},
      {R"({"Retrying":{"last_error":"e","retry_count":2147483648}})", std::nullopt,
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"Retrying":{"last_error":"e","retry_count":2.0}})", std::nullopt, "expected i32"},
      {R"({"Retrying":{"last_error":"e","retry_count":1e2}})", std::nullopt, "expected i32"},
      {R"({"Retrying":{"last_error":"e","retry_count":"2"}})", std::nullopt, "expected i32"},
      {R"({"Retrying":{"last_error":null,"retry_count":2}})", std::nullopt, "expected a string"},
      {R"({"Retrying":{"last_error":"e"}})", std::nullopt, "missing field `retry_count`"},
      {R"({"Retrying":{"last_error":"e","last_error":"f","retry_count":1}})", std::nullopt,
       "duplicate field `last_error`"},
      {R"("Retrying")", std::nullopt, "invalid type: unit variant"},
      {R"("Failed")", std::nullopt, "invalid type: unit variant"},
      {R"("pending")", std::nullopt,
       "unknown variant `pending`, expected one of `Pending`, `Executing`, `Retrying`, `Paused`, "
       "`Failed`, `Pushed`"},
      {R"({"Pending":null,"Paused":null})", std::nullopt, "map with a single key"},
      {R"("Pending" x)", std::nullopt, "trailing characters"},
      {R"("Pending"")", std::nullopt, "trailing characters"},
      {R"({"Pending":{}})", std::nullopt, "expected unit"},
      {"", std::nullopt, "EOF while parsing a value"},
  };
  for (const ReadCase& c : cases) {
    auto state = parse_mutation_state(c.text);
    if (c.expected) {
      ASSERT_TRUE(state) << c.text << ": " << state.error().chain();
      EXPECT_EQ(*state, *c.expected) << c.text;
    } else {
      ASSERT_FALSE(state) << c.text;
      // The prefix names the type being read and the part after it carries the specific reason, so
      // both are checked separately.
      EXPECT_THAT(state.error().message(), StartsWith("Failed to parse MutationState: ")) << c.text;
      EXPECT_THAT(state.error().message(), HasSubstr(c.error_part)) << c.text;
    }
  }
}

// The JSON error stays reachable in the error chain as a typed cause, so a caller can look at its
// kind instead of the message. An object that ends after its opening brace counts as a syntax
// error.
TEST(MutationStateFormat, ReaderErrorsKeepTheJsonCause) {
  auto syntax = parse_mutation_state("{");
  ASSERT_FALSE(syntax);
  const auto* cause = syntax.error().find<json::JsonErrorCause>();
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->kind, json::JsonErrorKind::Syntax);
}

struct PayloadCase {
  MutationPayload payload;
  std::string json;
  std::string type;
};

// The three transfers show the optional fields: name and source_parent_id are written only when
// they are set, so a transfer without them has no such key rather than a null.
TEST(MutationPayloadFormat, EveryVariantHasOneExactTextAndType) {
  const std::vector<PayloadCase> cases = {
      {PayloadMkdir{"temp_p", "New \"folder\"", "temp_1"},
       R"({"Mkdir":{"parent_id":"temp_p","name":"New \"folder\"","temp_id":"temp_1"}})", "mkdir"},
      {PayloadRename{"a.txt", "b.txt"}, R"({"Rename":{"old_name":"a.txt","new_name":"b.txt"}})",
       "rename"},
      {PayloadMove{"p1", "p2"}, R"({"Move":{"old_parent_id":"p1","new_parent_id":"p2"}})", "move"},
      {PayloadRenameAndMove{"a", "b", "p1", "p2"},
       R"({"RenameAndMove":{"old_name":"a","new_name":"b","old_parent_id":"p1","new_parent_id":"p2"}})",
       "rename_and_move"},
      {PayloadDelete{}, R"({"Delete":{}})", "delete"},
      {PayloadTransfer{"share", "s9", "f3"},
       R"({"Transfer":{"dest_container_type":"share","dest_container_id":"s9","dest_parent_id":"f3"}})",
       "transfer"},
      {PayloadTransfer{"share", "s9", "f3", "Report.pdf"},
       R"({"Transfer":{"dest_container_type":"share","dest_container_id":"s9","dest_parent_id":"f3","name":"Report.pdf"}})",
       "transfer"},
      {PayloadTransfer{"share", "s9", "f3", "Report.pdf", "ws1-docs"},
       R"({"Transfer":{"dest_container_type":"share","dest_container_id":"s9","dest_parent_id":"f3","name":"Report.pdf","source_parent_id":"ws1-docs"}})",
       "transfer"},
  };
  for (const PayloadCase& c : cases) {
    EXPECT_EQ(serialize_mutation_payload(c.payload), c.json);
    EXPECT_EQ(mutation_type_of(c.payload), c.type);
    auto back = parse_mutation_payload(c.json);
    ASSERT_TRUE(back) << back.error().chain();
    EXPECT_EQ(*back, c.payload) << c.json;
  }
}

struct PayloadReadCase {
  std::string text;
  std::optional<MutationPayload> expected;
  std::string error_part = {};
};

// Delete is the mirror image of a state without data: it takes {} , [] or an object with any
// content but refuses null, whereas "Pending" takes null and refuses {}. For a transfer, a null
// name reads the same as a missing one, and an array of three leaves the optional fields unset.
TEST(MutationPayloadFormat, ReaderAcceptsTheLenientFormsAndRefusesTheRest) {
  const std::vector<PayloadReadCase> cases = {
      {R"({"Delete":{}})", PayloadDelete{}},
      {R"({"Delete":[]})", PayloadDelete{}},
      {R"({"Delete":{"anything":[1,2,{"x":null}]}})", PayloadDelete{}},
      {R"({"Mkdir":{"name":"n","parent_id":"p","temp_id":"t"}})", PayloadMkdir{"p", "n", "t"}},
      {R"({"Move":["p1","p2"]})", PayloadMove{"p1", "p2"}},
      {R"({"Transfer":["share","s","p"]})", PayloadTransfer{"share", "s", "p"}},
      {R"({"Transfer":{"dest_container_type":"share","dest_container_id":"s","dest_parent_id":"p","name":null}})",
       PayloadTransfer{"share", "s", "p"}},
      {" {\"Rename\":{\"old_name\":\"a\",\"new_name\":\"b\"}} \n", PayloadRename{"a", "b"}},
      {R"("Delete")", std::nullopt, "invalid type: unit variant"},
      {R"({"Move":{"old_parent_id":"p1"}})", std::nullopt, "missing field `new_parent_id`"},
      {R"({"Move":["p1"]})", std::nullopt, "invalid length 1"},
      {R"({"Rename":{"old_name":"a","new_name":"b","new_name":"c"}})", std::nullopt,
       "duplicate field `new_name`"},
      {R"({"Rename":{"old_name":"a","new_name":7}})", std::nullopt, "expected a string"},
      {R"({"Copy":{}})", std::nullopt,
       "unknown variant `Copy`, expected one of `Mkdir`, `Rename`, `Move`, `RenameAndMove`, "
       "`Delete`, `Transfer`"},
      {R"({"Delete":{}}{})", std::nullopt, "trailing characters"},
      {R"({"Delete":{},"Move":{}})", std::nullopt, "map with a single key"},
      {R"({"Delete":null})", std::nullopt, "invalid type: null"},
      {"[1]", std::nullopt, "expected enum MutationPayload"},
  };
  for (const PayloadReadCase& c : cases) {
    auto payload = parse_mutation_payload(c.text);
    if (c.expected) {
      ASSERT_TRUE(payload) << c.text << ": " << payload.error().chain();
      EXPECT_EQ(*payload, *c.expected) << c.text;
    } else {
      // Fatal, since asking for the error of a successful parse would make no sense in the checks
      // that follow.
      ASSERT_FALSE(payload) << c.text;
      EXPECT_THAT(payload.error().message(), StartsWith("Failed to parse MutationPayload: "))
          << c.text;
      EXPECT_THAT(payload.error().message(), HasSubstr(c.error_part)) << c.text;
    }
  }
}

// Fraction digits grow in groups of three: a quarter of a second gives .250 and not .25, 1000 ns
// needs six digits and 7 ns needs nine. A whole second has no fraction at all, and UTC is written
// as +00:00, not as Z.
TEST(MutationJobTime, UsesTheOffsetFormWithTheFewestFractionDigits) {
  using std::chrono::nanoseconds;
  const time::UtcTime start = time::ManualClock::default_start();
  const std::vector<std::pair<nanoseconds, std::string>> cases = {
      {nanoseconds(0), "2026-01-01T00:00:00+00:00"},
      {nanoseconds(250'000'000), "2026-01-01T00:00:00.250+00:00"},
      {nanoseconds(1'000), "2026-01-01T00:00:00.000001+00:00"},
      {nanoseconds(7), "2026-01-01T00:00:00.000000007+00:00"},
  };
  for (const auto& [offset, text] : cases) {
    // A new clock for each row starts at the shifted time, so the rows do not depend on each
    // other.
    time::ManualClock clock(start + offset);
    EXPECT_EQ(mutation_job_time(clock), text);
  }
}

// The underscore is part of the prefix and case matters. Nothing has to follow it, so "temp_"
// alone counts as temporary, while the empty string does not.
TEST(TemporaryIdentifier, OnlyTheExactPrefixCounts) {
  EXPECT_TRUE(is_temporary_identifier("temp_"));
  EXPECT_TRUE(is_temporary_identifier("temp_0f1e"));
  EXPECT_FALSE(is_temporary_identifier("temp"));
  EXPECT_FALSE(is_temporary_identifier("tempX0f1e"));
  EXPECT_FALSE(is_temporary_identifier("Temp_0f1e"));
  EXPECT_FALSE(is_temporary_identifier(""));
}

}  // namespace
}  // namespace kestro::mutations
