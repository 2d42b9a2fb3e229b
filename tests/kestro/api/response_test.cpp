// The response envelope of both send routines, against the fake service: every branch with
// its failure text and log event, statuses that disagree with "result", and what is logged
// of answers that carry secrets.
#include "kestro/api/response.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api_test_support.h"
#include "core/error/causes.h"
#include "kestro/api/body_text.h"
#include "kestro/api/request.h"

namespace kestro::api {
namespace {

using log::Level;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Checks how an HTTP answer becomes a success, an API failure or a general failure.
// send_api_request reads a payload beside the envelope and is tried with ThingsPayload, while
// send_api_command reads the envelope alone. Each has a parameterized suite in which every
// EnvelopeCase queues one answer, sends one request, and compares outcome and log. The single
// tests after them cover error causes, authentication warnings, redaction, transport failures and
// character sets. The last group tests the body decoding functions directly, without a server.
constexpr std::string_view kPath = "v1.0/things/all";

// A payload with one required list. The elements stay raw JSON values, so the cases can put
// numbers or strings in it without another type.
struct ThingsPayload {
  std::vector<json::Value> things;
  static constexpr auto json_description() {
    return json::record<ThingsPayload>("ThingsPayload",
                                       json::field("things", &ThingsPayload::things));
  }
};

struct SecretPayload {
  // Marks the payload as one whose answers must stay out of the log altogether.
  // NothingOfASecretPayloadIsLogged shows the effect.
  static constexpr bool kSecretPayload = true;
  std::string access_token;
  static constexpr auto json_description() {
    return json::record<SecretPayload>("SecretPayload",
                                       json::field("access_token", &SecretPayload::access_token));
  }
};

enum class Kind { Success, ApiFailure, Failure };

// One table row, shared by both suites. How `expected` is read depends on `kind`, so the two must
// be changed together.
struct EnvelopeCase {
  const char* name;
  int status;
  const char* body;
  Kind kind;
  // Success: number of things; API failure: the code; failure: the message (with {url}).
  std::string expected;
  // An ERROR event of the response target that must be logged, if any.
  const char* error_event = nullptr;
};

// The fake server's address is known only while a test runs, so the tables write {url} and the
// test fills it in. Only the first placeholder is replaced, and a text without one comes back
// unchanged.
std::string fill_url(std::string text, const std::string& url) {
  const std::string placeholder = "{url}";
  if (auto at = text.find(placeholder); at != std::string::npos) {
    text.replace(at, placeholder.size(), url);
  }
  return text;
}

// Each send routine has its own fixture class, because a table of cases is bound to a suite by its
// name.
class SendApiRequestTest : public ApiTest, public ::testing::WithParamInterface<EnvelopeCase> {};

// A boolean "result" outranks the HTTP status: true with status 500 is a success, and false with
// status 200 is an API failure. The status decides only when there is no such member: the whole
// body is then the payload for status 200, and a failure naming the status for 404 or 503.
TEST_P(SendApiRequestTest, ReadsTheAnswerThroughTheEnvelope) {
  const EnvelopeCase& c = GetParam();
  answer("GET", std::string(kPath), c.body, c.status);
  auto outcome = send_api_request<ThingsPayload>(client_, get_json_request(client_, kPath));
  const std::string url = fake_.url(kPath);
  switch (c.kind) {
    case Kind::Success:
      ASSERT_TRUE(outcome.is_success()) << log_.dump();
      EXPECT_EQ(std::to_string(outcome.value().things.size()), c.expected);
      break;
    case Kind::ApiFailure:
      ASSERT_TRUE(outcome.is_api_failure()) << log_.dump();
      EXPECT_EQ(std::to_string(outcome.api_failure().error.code), c.expected);
      // The status is kept beside the service's code, so a caller can still tell a 402 from a 200
      // with the same kind of error.
      EXPECT_EQ(outcome.api_failure().http_status, c.status);
      break;
    case Kind::Failure:
      ASSERT_TRUE(outcome.is_failure()) << log_.dump();
      EXPECT_EQ(outcome.failure().message(), fill_url(c.expected, url));
      break;
  }
  if (c.error_event != nullptr) {
    auto event = log_.find(Level::Error, kResponseTarget, c.error_event);
    ASSERT_TRUE(event) << log_.dump();
    EXPECT_EQ(testing::LogCapture::field(*event, "url"), url);
    // The status is logged with its reason phrase, for example "400 Bad Request", and not as a
    // bare number.
    EXPECT_EQ(testing::LogCapture::field(*event, "status"), http::status_text(c.status));
  } else {
    // A case without an error event must not log either of the two deserialization errors, so a
    // success or an ordinary API failure cannot leave a misleading ERROR line behind.
    EXPECT_TRUE(
        log_.all(Level::Error, kResponseTarget, "Failed to deserialize API response (non-envelope)")
            .empty());
    EXPECT_TRUE(
        log_.all(Level::Error, kResponseTarget, "Failed to deserialize successful API response")
            .empty());
  }
  auto received = log_.find(Level::Debug, kResponseTarget, "Received API response");
  // The bodies in the table that are not JSON are the empty one and "nope", and the first letter
  // tells the latter apart. A new case whose body starts with "n", even a valid null, would land
  // in this branch.
  if (std::string_view(c.body).empty() || c.body[0] == 'n') {
    EXPECT_FALSE(received) << "an unparsed answer is not logged as received";
  } else {
    ASSERT_TRUE(received);
    EXPECT_EQ(testing::LogCapture::field(*received, "status"), http::status_text(c.status));
  }
}

// The error code may be an integer or a string of digits, as in "1688". A float such as 1696.0, a
// boolean or null makes the whole error unreadable, which is a failure and not an API failure.
// "result" as a string or number does not count as an envelope. For a repeated key the last value
// holds, so false followed by true is a success. The names become test names, so they must be
// unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Envelope, SendApiRequestTest,
    ::testing::Values(
        EnvelopeCase{"PayloadBesideResult", 200, R"({"result":true,"things":[]})", Kind::Success,
                     "0"},
        EnvelopeCase{"ResultTrueWithStatus500", 500, R"({"result":true,"things":[1,2]})",
                     Kind::Success, "2"},
        EnvelopeCase{"ResultFalseWithStatus200", 200,
                     R"({"result":false,"error":{"code":1696,"text":"Credit limit"}})",
                     Kind::ApiFailure, "1696"},
        EnvelopeCase{"ResultFalseWithStatus402", 402,
                     R"({"error":{"text":"Pay","code":"1688"},"result":false})", Kind::ApiFailure,
                     "1688"},
        EnvelopeCase{"EmptyListWith404", 404, "[]", Kind::Failure,
                     "API request failed with status 404 Not Found (url={url})"},
        EnvelopeCase{"EmptyObjectWith404", 404, "{}", Kind::Failure,
                     "API request failed with status 404 Not Found (url={url})"},
        EnvelopeCase{"EmptyObjectWith200IsThePayload", 200, "{}", Kind::Failure,
                     "missing field `things`", "Failed to deserialize API response (non-envelope)"},
        EnvelopeCase{"NonEnvelopePayloadWith200", 200, R"({"things":[1]})", Kind::Success, "1"},
        EnvelopeCase{"ResultAsStringIsNoEnvelope", 200, R"({"result":"true","things":[]})",
                     Kind::Success, "0"},
        EnvelopeCase{"ResultAsNumberWith503", 503, R"({"result":1})", Kind::Failure,
                     "API request failed with status 503 Service Unavailable (url={url})"},
        EnvelopeCase{"PayloadMissing", 200, R"({"result":true})", Kind::Failure,
                     "missing field `things`", "Failed to deserialize successful API response"},
        EnvelopeCase{"ErrorWithoutText", 400, R"({"result":false,"error":{"code":5}})",
                     Kind::Failure,
                     "Failed to parse error JSON response (url={url}, status=400 Bad Request)",
                     "Failed to parse error JSON response"},
        EnvelopeCase{"ErrorCodeAsFloat", 400,
                     R"({"result":false,"error":{"code":1696.0,"text":"x"}})", Kind::Failure,
                     "Failed to parse error JSON response (url={url}, status=400 Bad Request)",
                     "Failed to parse error JSON response"},
        EnvelopeCase{"ErrorCodeAsBool", 400, R"({"result":false,"error":{"code":true,"text":"x"}})",
                     Kind::Failure,
                     "Failed to parse error JSON response (url={url}, status=400 Bad Request)",
                     "Failed to parse error JSON response"},
        EnvelopeCase{"ErrorCodeNull", 400, R"({"result":false,"error":{"code":null,"text":"x"}})",
                     Kind::Failure,
                     "Failed to parse error JSON response (url={url}, status=400 Bad Request)",
                     "Failed to parse error JSON response"},
        EnvelopeCase{"RepeatedKeyCountsWithItsLastValue", 200,
                     R"({"result":false,"things":[],"result":true})", Kind::Success, "0"},
        EnvelopeCase{"NotJson", 200, "nope", Kind::Failure,
                     "Failed to parse response as JSON (url={url}, status=200 OK)"},
        EnvelopeCase{"EmptyBody", 200, "", Kind::Failure,
                     "Failed to parse response as JSON (url={url}, status=200 OK)"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Kept apart from the payload suite because the same body can have another outcome here: "{}" with
// status 200 fails for a different reason, and an empty list with 404 gets a different message.
class SendApiCommandTest : public ApiTest, public ::testing::WithParamInterface<EnvelopeCase> {};

TEST_P(SendApiCommandTest, ReadsOnlyTheEnvelope) {
  const EnvelopeCase& c = GetParam();
  answer("POST", std::string(kPath), c.body, c.status);
  auto outcome = send_api_command(client_, post_form_request(client_, kPath, {{"a", "1"}}));
  const std::string url = fake_.url(kPath);
  switch (c.kind) {
    case Kind::Success:
      ASSERT_TRUE(outcome.is_success()) << log_.dump();
      // A successful command carries no value to compare, so the log event is checked in its
      // place.
      EXPECT_TRUE(log_.contains(Level::Debug, kResponseTarget, "API call successful"));
      break;
    case Kind::ApiFailure: {
      ASSERT_TRUE(outcome.is_api_failure()) << log_.dump();
      EXPECT_EQ(std::to_string(outcome.api_failure().error.code), c.expected);
      EXPECT_EQ(outcome.api_failure().http_status, c.status);
      // Commands warn about every API failure in this table. Calls with a payload do not log this
      // warning, as later tests check.
      auto warn = log_.find(Level::Warn, kResponseTarget, "API call returned error");
      ASSERT_TRUE(warn);
      EXPECT_EQ(testing::LogCapture::field(*warn, "error_code"), c.expected);
      break;
    }
    case Kind::Failure:
      ASSERT_TRUE(outcome.is_failure()) << log_.dump();
      EXPECT_EQ(outcome.failure().message(), fill_url(c.expected, url));
      break;
  }
  // Only the presence of the event is checked here. Cases without one make no claim about other
  // errors in the log.
  if (c.error_event != nullptr) {
    EXPECT_TRUE(log_.contains(Level::Error, kResponseTarget, c.error_event)) << log_.dump();
  }
  // Every answer that parsed is traced, whatever it holds.
  EXPECT_EQ(log_.contains(Level::Trace, kResponseTarget, "Received empty API response"),
            !std::string_view(c.body).empty());
}

// With no payload to fall back on, an answer that lacks a boolean "result" fails whatever its
// status. An array of exactly one boolean is accepted as the envelope, but two elements are not.
// Two similar texts must not be mixed up: "Failed to parse response as JSON" is the message for a
// body that is not JSON, but also the log event for JSON of the wrong shape, whose message is
// "Failed to parse JSON response".
INSTANTIATE_TEST_SUITE_P(
    Envelope, SendApiCommandTest,
    ::testing::Values(
        EnvelopeCase{"ResultTrue", 200, R"({"result":true})", Kind::Success, ""},
        EnvelopeCase{"ResultTrueWithStatus500", 500, R"({"result":true,"extra":1})", Kind::Success,
                     ""},
        EnvelopeCase{"ArrayOfOneBoolean", 200, "[true]", Kind::Success, ""},
        EnvelopeCase{"ResultFalseWithStatus200", 200,
                     R"({"result":false,"error":{"code":10507,"text":"Gone"}})", Kind::ApiFailure,
                     "10507"},
        EnvelopeCase{"EmptyBodyIsNoSuccess", 200, "", Kind::Failure,
                     "Failed to parse response as JSON (url={url}, status=200 OK)"},
        EnvelopeCase{"ObjectWithoutResult", 200, "{}", Kind::Failure,
                     "Failed to parse JSON response (url={url}, status=200 OK)",
                     "Failed to parse response as JSON"},
        EnvelopeCase{"EmptyListWith404", 404, "[]", Kind::Failure,
                     "Failed to parse JSON response (url={url}, status=404 Not Found)",
                     "Failed to parse response as JSON"},
        EnvelopeCase{"TwoElements", 200, "[true,false]", Kind::Failure,
                     "Failed to parse JSON response (url={url}, status=200 OK)",
                     "Failed to parse response as JSON"},
        EnvelopeCase{"ResultAsString", 200, R"({"result":"true"})", Kind::Failure,
                     "Failed to parse JSON response (url={url}, status=200 OK)",
                     "Failed to parse response as JSON"},
        EnvelopeCase{"ErrorUnreadable", 200, R"({"result":false,"error":"no"})", Kind::Failure,
                     "Failed to parse error JSON response (url={url}, status=200 OK)",
                     "Failed to parse error JSON response"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The outer message names the URL and the status, and the reader's complaint sits one level below
// it. Without that cause, the report would not say which value had the wrong type.
TEST_F(ApiTest, ContextMessagesKeepTheReadersErrorAsTheirCause) {
  answer("POST", std::string(kPath), R"({"result":"yes"})");
  auto outcome = send_api_command(client_, post_form_request(client_, kPath, {}));
  ASSERT_TRUE(outcome.is_failure());
  // The pointer is followed on the next line, so the test has to stop here when there is no cause.
  ASSERT_NE(outcome.failure().source(), nullptr);
  EXPECT_EQ(outcome.failure().source()->message(),
            R"(invalid type: string "yes", expected a boolean)");
}

TEST_F(ApiTest, AuthenticationCodesOfACommandLogTwoWarningsInOrder) {
  answer("POST", std::string(kPath), R"({"result":false,"error":{"code":10011,"text":"Expired"}})",
         401);
  auto outcome = send_api_command(client_, post_form_request(client_, kPath, {}));
  ASSERT_TRUE(outcome.is_api_failure());
  EXPECT_EQ(outcome.api_failure().error.code, 10011);
  EXPECT_EQ(outcome.api_failure().http_status, 401);
  std::vector<std::string> warnings;
  for (const auto& e : log_.events()) {
    // Limiting this to the response target keeps warnings from other parts out of the comparison
    // of order and number.
    if (e.level == Level::Warn && e.target == kResponseTarget) warnings.push_back(e.message);
  }
  EXPECT_EQ(warnings,
            (std::vector<std::string>{"API call returned error",
                                      "Authentication failure detected in API response"}));
  auto warn = log_.find(Level::Warn, kResponseTarget, "API call returned error");
  // The logged text is written from the error as it was read and is not the raw body: "result" is
  // gone, and the optional members the service left out appear as null.
  EXPECT_EQ(
      testing::LogCapture::field(*warn, "api_response"),
      R"({"error":{"code":10011,"text":"Expired","documentation_url":null,"resource":null}})");
  EXPECT_EQ(testing::LogCapture::field(*warn, "error_text"), "Expired");
  auto auth =
      log_.find(Level::Warn, kResponseTarget, "Authentication failure detected in API response");
  // For a command the code is already in the first warning, so the second one leaves it out.
  EXPECT_FALSE(testing::LogCapture::field(*auth, "error_code"));
  EXPECT_EQ(testing::LogCapture::field(*auth, "status"), "401 Unauthorized");
}

// The status is 200 and the code arrives as a string, so it is the code 10008 that marks the
// answer as an authentication failure, not a 401.
TEST_F(ApiTest, AuthenticationCodesOfAPayloadCallLogTheirCode) {
  answer("GET", std::string(kPath), R"({"result":false,"error":{"code":"10008","text":"No"}})",
         200);
  auto outcome = send_api_request<ThingsPayload>(client_, get_json_request(client_, kPath));
  ASSERT_TRUE(outcome.is_api_failure());
  auto auth =
      log_.find(Level::Warn, kResponseTarget, "Authentication failure detected in API response");
  ASSERT_TRUE(auth);
  EXPECT_EQ(testing::LogCapture::field(*auth, "error_code"), "10008");
  // A payload call logs no general warning, which is why the authentication event carries the code
  // itself here.
  EXPECT_EQ(log_.count(Level::Warn, kResponseTarget, "API call returned error"), 0u);
}

TEST_F(ApiTest, LoggedAnswersHaveTheirSecretMembersRedacted) {
  // "things" is missing on purpose: the read fails, and the error event then logs its input. The
  // secrets sit in an object inside an array, at the top level and in a nested object, so
  // redaction has to reach every depth.
  answer("GET", std::string(kPath),
         R"({"result":true,"nested":[{"password":"pw1"}],"access_token":"at1",)"
         R"("x":{"refresh_token":"rt1"}})");
  auto outcome = send_api_request<ThingsPayload>(client_, get_json_request(client_, kPath));
  ASSERT_TRUE(outcome.is_failure());
  const std::string dump = log_.dump();
  for (const char* secret : {"pw1", "at1", "rt1"}) EXPECT_THAT(dump, Not(HasSubstr(secret)));
  auto event =
      log_.find(Level::Error, kResponseTarget, "Failed to deserialize successful API response");
  ASSERT_TRUE(event);
  // Only the values are replaced. The names, the nesting and the order of the members stay as they
  // were sent, so the logged answer is still useful.
  EXPECT_EQ(testing::LogCapture::field(*event, "input"),
            R"({"result":true,"nested":[{"password":"[redacted]"}],"access_token":"[redacted]",)"
            R"("x":{"refresh_token":"[redacted]"}})");
}

TEST_F(ApiTest, NothingOfASecretPayloadIsLogged) {
  // The number 7 is the wrong type for the token and forces the failure path. "sekrit" sits under
  // an ordinary name, so redaction by member name would not catch it, and only leaving out the
  // whole body keeps it from the log.
  answer("GET", std::string(kPath), R"({"result":true,"access_token":7,"other":"sekrit"})");
  auto outcome = send_api_request<SecretPayload>(client_, get_json_request(client_, kPath));
  ASSERT_TRUE(outcome.is_failure());
  EXPECT_THAT(log_.dump(), Not(HasSubstr("sekrit")));
  auto received = log_.find(Level::Debug, kResponseTarget, "Received API response");
  ASSERT_TRUE(received);
  // The event is still logged, so the call can be followed, but the field with the body is absent.
  EXPECT_FALSE(testing::LogCapture::field(*received, "response"));
  auto event =
      log_.find(Level::Error, kResponseTarget, "Failed to deserialize successful API response");
  ASSERT_TRUE(event);
  EXPECT_FALSE(testing::LogCapture::field(*event, "input"));
  // The reason for the failure stays in the log even though the input does not.
  EXPECT_TRUE(testing::LogCapture::field(*event, "error"));
}

TEST_F(ApiTest, ATransportFailureIsTheClientsErrorWithoutLogOrContext) {
  // The connection is closed without an answer, so there is no status or body for the envelope
  // reader to work on.
  fake_.script("GET", std::string(kPath), testing::ScriptedAnswer::close());
  auto outcome = send_api_request<ThingsPayload>(client_, get_json_request(client_, kPath));
  ASSERT_TRUE(outcome.is_failure());
  // The cause is found by its type, which lets a caller tell a network problem from a bad answer
  // without comparing texts.
  EXPECT_NE(outcome.failure().find<TransportCause>(), nullptr);
  EXPECT_THAT(outcome.failure().message(), HasSubstr("error sending request for url"));
  for (const auto& e : log_.events()) EXPECT_NE(e.target, kResponseTarget) << e.message;
}

TEST_F(ApiTest, BodiesAreDecodedInTheirCharacterSet) {
  // The byte E9 is "é" in ISO-8859-1 and must come out as the two UTF-8 bytes C3 A9.
  testing::FakeResponse latin1 =
      testing::FakeResponse::json("{\"result\":true,\"things\":[\"caf\xE9\"]}");
  latin1.content_type = "application/json; charset=ISO-8859-1";
  fake_.script("GET", std::string(kPath), testing::ScriptedAnswer::answer(latin1));
  // The byte FF cannot occur in UTF-8. It becomes the replacement character, EF BF BD, and the
  // answer is still read as a success.
  testing::FakeResponse broken =
      testing::FakeResponse::json("{\"result\":true,\"things\":[\"a\xFF\"]}");
  // Both answers are queued before the first call, so the two calls below must stay in this order.
  fake_.script("GET", std::string(kPath), testing::ScriptedAnswer::answer(broken));

  auto first = send_api_request<ThingsPayload>(client_, get_json_request(client_, kPath));
  ASSERT_TRUE(first.is_success()) << log_.dump();
  EXPECT_EQ(first.value().things.at(0).as_string(), "caf\xC3\xA9");
  auto second = send_api_request<ThingsPayload>(client_, get_json_request(client_, kPath));
  ASSERT_TRUE(second.is_success()) << log_.dump();
  EXPECT_EQ(second.value().things.at(0).as_string(), "a\xEF\xBF\xBD");
}

TEST_F(ApiTest, OutcomesBecomeGeneralErrorsCarryingTheServiceError) {
  answer("GET", std::string(kPath), R"({"result":false,"error":{"code":1695,"text":"Upgrade"}})",
         402);
  // into_result turns the three-way outcome into a plain Result, so an API failure becomes an
  // ordinary error with code and text in its message.
  Result<ThingsPayload> result =
      send_api_request<ThingsPayload>(client_, get_json_request(client_, kPath)).into_result();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "API error 1695: Upgrade");
  // The added context puts another message on top, and the service error must still be found
  // beneath it with its status.
  auto found = find_kestro_api_error(result.error().context("outer"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->http_status, 402);
  EXPECT_THAT(found->api_error.resource, ::testing::Eq(std::nullopt));
  EXPECT_THAT(log_.all(Level::Warn, kResponseTarget, "API call returned error"), IsEmpty());
}

}  // namespace
}  // namespace kestro::api

namespace kestro::api {
namespace {

TEST(BodyCharsets, TheCharsetParameterIsFoundWhateverItsSpelling) {
  // The parameter name matches in upper or lower case, and the value loses its quotes and is put
  // in lower case. Spaces around the semicolon do not matter. The name has to match in full, so
  // `charsetx` is not taken for a charset.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"application/json", std::nullopt},
      {"application/json; charset=utf-8", "utf-8"},
      {"text/plain;Charset=\"ISO-8859-1\"", "iso-8859-1"},
      {"text/plain; format=flowed ; CHARSET = latin1", "latin1"},
      {"text/plain; charsetx=utf-16", std::nullopt},
  };
  for (const auto& [type, charset] : cases) EXPECT_EQ(content_type_charset(type), charset) << type;
}

TEST(BodyCharsets, UnknownCharsetsAreReadAsUtf8) {
  EXPECT_EQ(decode_body_text("caf\xC3\xA9", "text/plain; charset=koi8-r"), "caf\xC3\xA9");
  // The label us-ascii is treated as a Western single-byte set: E9 becomes "é" and not a
  // replacement character.
  EXPECT_EQ(decode_body_text("\xE9t\xE9", "text/plain; charset=us-ascii"), "\xC3\xA9t\xC3\xA9");
  // ED A0 80 would encode a surrogate, which UTF-8 forbids. Each of the three bytes is replaced on
  // its own, hence three replacement characters before the "x".
  EXPECT_EQ(decode_body_text("\xED\xA0\x80x", std::nullopt),
            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx")
      << "an encoded surrogate is not UTF-8";
}

TEST(BodyCharsets, AnOwnedBodyDecodesAsTheViewedOne) {
  // Long enough for the runs of ASCII checked a word at a time, with the faults at the edges.
  const std::string ascii(37, 'a');
  // The cases cover nothing at all, pure ASCII, a valid character in the middle, a bad byte at the
  // very start, a sequence cut off at the end, and an encoded surrogate between the letters and
  // more text.
  const std::string cases[] = {"",
                               ascii,
                               ascii + "caf\xC3\xA9" + ascii,
                               "\xFF" + ascii,
                               ascii + "\xE2\x82",
                               ascii + "\xED\xA0\x80" + ascii};
  for (const std::string& body : cases) {
    // No content type means UTF-8, and the second type makes every byte a character of its own, so
    // both ways of decoding are compared for each body.
    for (std::optional<std::string_view> type :
         {std::optional<std::string_view>(),
          std::optional<std::string_view>("text/x; charset=latin1")}) {
      // The owning function takes over its argument, so it gets a copy and `body` stays intact for
      // the other call and for the next type.
      EXPECT_EQ(decode_owned_body_text(std::string(body), type), decode_body_text(body, type))
          << body.size() << (type ? " latin1" : "");
    }
  }
  // At 39 bytes the text is too long for the storage that common libraries keep inside the string
  // object, so it has a separate buffer that a move can hand on. A short text would change its
  // address when moved, even without any decoding.
  std::string valid = ascii + "\xC3\xA9";
  // The address has to be taken before the move, because afterwards `valid` need no longer own the
  // buffer.
  const char* const data = valid.data();
  // EXPECT_EQ compares two character pointers by address and not by text, which is what this check
  // needs: equal addresses show that nothing was copied.
  EXPECT_EQ(decode_owned_body_text(std::move(valid), std::nullopt).data(), data)
      << "valid UTF-8 keeps its own buffer";
}

}  // namespace
}  // namespace kestro::api
