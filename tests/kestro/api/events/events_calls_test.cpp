// The events search, the activity poll and the event acknowledgement against the fake
// service: requests, the event record's reading rules, statuses and the 401 error.
#include "kestro/api/events/events_calls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/error/causes.h"
#include "kestro/api/api_test_support.h"
#include "kestro/api/request.h"
#include "support/fake_kestro/routes/event_routes.h"
#include "support/printers/core_printers.h"

namespace kestro::api {
namespace {

using log::Level;
using testing::LogCapture;

// The fixture stores this value as the account's access token, so calls that carry it are
// accepted; the tests pass "stale" where they want a 401.
constexpr std::string_view kToken = "at-events";
constexpr std::string_view kSearchPath = "/v1.0/events/search/";

// Fixture for the event calls. ApiTest supplies the fake service, the client, the log capture and
// answer(); SetUp adds the event routes, which answer from the account's data. A test either fills
// that data and lets the routes reply, or sets a fixed reply for a path with answer() or script().
class EventsTest : public ApiTest {
 protected:
  void SetUp() override {
    testing::install_event_routes(fake_);
    fake_.account().update([](testing::AccountData& d) { d.access_token = std::string(kToken); });
  }

  // Calls the search with the fixture's token, user-1, a limit of 50 and an offset of 0. The
  // default start time suits tests that set the answer themselves; a test that relies on the time
  // filter passes its own.
  Result<EventsSearchResponse> search(
      std::string_view created_min = "2026-01-01T00:00:00.000000Z") {
    return search_events(client_, kToken, "user-1", created_min, 50, 0);
  }

  void add_event(testing::FakeEvent event) {
    fake_.account().update([&](testing::AccountData& d) { d.events.push_back(event); });
  }
};

TEST_F(EventsTest, SearchSendsItsQueryAndReadsTheEvents) {
  // Sets every event field except share_id and the acknowledged flag, so the checks below can tell
  // a value that was sent (subcategory "upload") from one that was not (share_id reads as
  // nullopt).
  testing::FakeEvent full;
  full.id = "e1";
  full.name = "file_uploaded";
  full.description = "A file was uploaded";
  full.created = "2026-03-12T10:15:31Z";
  full.category = "storage";
  full.subcategory = "upload";
  full.object_id = "node-1";
  full.calling_user_id = "user-2";
  full.calling_user_name = "Grace";
  full.org_id = "org-1";
  full.workspace_id = "ws-1";
  full.user_id = "user-1";
  full.filename = "a.txt";
  // A negative size must come through unchanged: the field is a signed 64-bit number and no range
  // check is applied to it.
  full.file_size = -5;
  add_event(full);
  testing::FakeEvent older;
  older.id = "e0";
  older.name = "old";
  // Created 30.5 seconds before the start time passed below, while e1 at 10:15:31 lies half a
  // second after it. One event coming back therefore shows that created-min reached the service
  // and was applied.
  older.created = "2026-03-12T10:15:00Z";
  add_event(older);

  auto found = search("2026-03-12T10:15:30.500000Z");
  ASSERT_TRUE(found) << found.error().chain();
  const auto seen = fake_.requests().at(0);
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.raw_path, kSearchPath);
  // Compared as one string, so the order of the parameters counts as well as their values. The
  // colons of the time become %3A, while its hyphens and the dot stay as they are.
  EXPECT_EQ(seen.raw_query,
            "user_id=user-1&created-min=2026-03-12T10%3A15%3A30.500000Z&limit=50&offset=0");
  EXPECT_EQ(seen.header("accept"), "application/json");
  EXPECT_EQ(seen.header("authorization"), "Bearer at-events");
  EXPECT_FALSE(log_.contains(Level::Trace, kRequestTarget, "Making API Call"));

  // The result member is held as text: a successful search reads as "yes". EventValuesAsRead
  // covers the other forms, where false becomes "no" and the number 1 becomes "1".
  EXPECT_EQ(found->result, "yes");
  ASSERT_EQ(found->events.size(), 1u);
  const EventEntry& e = found->events[0];
  EXPECT_EQ(e.event_id, "e1");
  EXPECT_EQ(e.name, "file_uploaded");
  EXPECT_EQ(e.acknowledged, false);
  EXPECT_EQ(e.subcategory, "upload");
  EXPECT_EQ(e.calling_user_id, "user-2");
  EXPECT_EQ(e.share_id, std::nullopt);
  EXPECT_EQ(e.file_size, -5);
  auto count = log_.find(Level::Debug, kEventsTarget, "Events search response");
  ASSERT_TRUE(count);
  EXPECT_EQ(LogCapture::field(*count, "count"), "1");
  EXPECT_TRUE(log_.contains(Level::Info, kEventsTarget, "Events search raw response"));
}

// One answer body and how reading it must end: error is the exact message expected, and name
// labels the case in a failure report.
struct EventCase {
  const char* name;
  std::string body;
  const char* error;  // nullptr: reads
};

TEST_F(EventsTest, EventsAreReadStrictly) {
  // Wraps one event in a complete answer, so {"event":"renamed"} becomes
  // {"result":true,"events":[{"event":"renamed"}]} and a failure can be put down to the event
  // alone.
  const auto events = [](std::string event) {
    return R"({"result":true,"events":[)" + event + "]}";
  };
  // The key event stands for name and sub_category for subcategory. A record with both spellings
  // counts as a duplicate, reported under the main name even though the keys differ.
  // 9223372036854775808 is 2^63, one more than a signed 64-bit number holds. The array form needs
  // all 16 values. In the last case the object fills columns 1 to 15 and the blank is column 16,
  // so the x is reported at column 17.
  const EventCase cases[] = {
      {"event for name", events(R"({"event":"renamed"})"), nullptr},
      {"both name keys", events(R"({"name":"a","event":"b"})"), "duplicate field `name`"},
      {"no name", events(R"({"event_id":"e"})"), "missing field `name`"},
      {"a key twice", events(R"({"name":"a","created":"x","created":"y"})"),
       "duplicate field `created`"},
      {"both subcategory keys", events(R"({"name":"a","subcategory":"x","sub_category":"y"})"),
       "duplicate field `subcategory`"},
      {"acknowledged as a number", events(R"({"name":"a","acknowledged":1})"),
       "invalid type: integer `1`, expected a boolean"},
      {"size as text", events(R"({"name":"a","file_size":"12"})"),
       R"(invalid type: string "12", expected i64)"},
      {"size with a fraction", events(R"({"name":"a","file_size":12.0})"),
       "invalid type: floating point `12.0`, expected i64"},
      {"size too large", events(R"({"name":"a","file_size":9223372036854775808})"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"number in a text field", events(R"({"name":"a","category":5})"),
       "invalid type: integer `5`, expected a string"},
      {"unlisted members", events(R"({"name":"a","metadata":{"x":[1]},"file_size":null})"),
       nullptr},
      {"short array", events(R"(["e","n",null])"),
       "invalid length 3, expected struct EventEntry with 16 elements"},
      {"only result", R"({"result":true})", nullptr},
      {"no result", R"({"events":[]})", "missing field `result`"},
      {"events not a list", R"({"result":true,"events":{}})",
       "invalid type: map, expected a sequence"},
      {"text after the value", R"({"result":true} x)", "trailing characters at line 1 column 17"},
  };
  for (const EventCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Without clearing, the parse error logged by an earlier case could satisfy the search of the
    // log further down.
    log_.clear();
    answer("GET", std::string(kSearchPath), c.body);
    auto found = search();
    if (c.error == nullptr) {
      EXPECT_TRUE(found) << found.error().chain();
    } else {
      ASSERT_FALSE(found);
      // The parser's reason is the whole message, with no context in front of it, so equality is
      // checked rather than a substring.
      EXPECT_EQ(found.error().message(), c.error);
      auto logged =
          log_.find(Level::Error, kEventsTarget, "Failed to parse events search response");
      ASSERT_TRUE(logged);
      EXPECT_EQ(LogCapture::field(*logged, "body"), c.body);
    }
  }
}

TEST_F(EventsTest, EventValuesAsRead) {
  // The first event is an object that uses the alternative keys, among them calling_user for
  // calling_user_id; the second is an array whose values are taken by position. The unlisted
  // pagination member is skipped.
  answer(
      "GET", std::string(kSearchPath),
      R"({"result":1,"pagination":{"x":1},"events":[)"
      R"({"event":"a","sub_category":"s","calling_user":"u","acknowledged":true,"file_size":-5},)"
      R"(["e2","b","d","c",false,"cat","sub","o","cu","cun","org","ws","sh","us","f",7]]})");
  auto found = search();
  ASSERT_TRUE(found) << found.error().chain();
  EXPECT_EQ(found->result, "1");
  ASSERT_EQ(found->events.size(), 2u);
  EXPECT_EQ(found->events[0].name, "a");
  EXPECT_EQ(found->events[0].subcategory, "s");
  EXPECT_EQ(found->events[0].calling_user_id, "u");
  EXPECT_EQ(found->events[0].acknowledged, true);
  EXPECT_EQ(found->events[0].file_size, -5);
  // A missing key reads as nullopt, not as an empty string.
  EXPECT_EQ(found->events[0].event_id, std::nullopt);
  // The initializer has the same order as the array in the answer. Array reading, this initializer
  // and the written JSON below all depend on the order of the fields, so moving a field in
  // EventEntry changes all three.
  const EventEntry second{"e2", "b",   "d",   "c",  false, "cat", "sub", "o",
                          "cu", "cun", "org", "ws", "sh",  "us",  "f",   7};
  EXPECT_EQ(found->events[1], second);
  // Written back in field order, as the frontend receives it.
  EXPECT_EQ(json::write(second),
            R"({"event_id":"e2","name":"b","description":"d","created":"c","acknowledged":false,)"
            R"("category":"cat","subcategory":"sub","object_id":"o","calling_user_id":"cu",)"
            R"("calling_user_name":"cun","org_id":"org","workspace_id":"ws","share_id":"sh",)"
            R"("user_id":"us","filename":"f","file_size":7})");

  // A refusal sent with a success status is not an error of the call: it reads as "no" with an
  // empty event list, and its error member is skipped. Callers have to look at result themselves.
  answer("GET", std::string(kSearchPath), R"({"result":false,"error":{"code":1,"text":"x"}})");
  auto refused = search();
  ASSERT_TRUE(refused) << refused.error().chain();
  EXPECT_EQ(refused->result, "no");
  EXPECT_TRUE(refused->events.empty());
}

TEST_F(EventsTest, StatusesOutsideSuccess) {
  // The scripted answer serves one request. The second search in this test gets its 401 from the
  // installed route again.
  fake_.script("GET", std::string(kSearchPath),
               testing::ScriptedAnswer::status(500, "database on fire"));
  auto failed = search();
  ASSERT_FALSE(failed);
  // substr(1) drops the leading slash, because url() takes the path without one. The address in
  // the message ends at the path; the query with the user id is left out.
  EXPECT_EQ(failed.error().message(),
            "Events search failed with status 500 Internal Server Error "
            "(url=" +
                fake_.url(kSearchPath.substr(1)) + ")");
  // The status is also kept as a typed cause, so callers can branch on the number without parsing
  // the message.
  ASSERT_NE(failed.error().find<HttpStatusCause>(), nullptr);
  EXPECT_EQ(failed.error().find<HttpStatusCause>()->status, 500);
  EXPECT_FALSE(is_auth_poll_error(failed.error()));
  auto warn = log_.find(Level::Warn, kEventsTarget, "Events search error response");
  ASSERT_TRUE(warn);
  EXPECT_EQ(LogCapture::field(*warn, "status"), "500");
  // The body of a failed answer goes to the log; the error message checked above carries just the
  // status and the address.
  EXPECT_EQ(LogCapture::field(*warn, "body"), "database on fire");

  // A 401 gets a fixed message without the address, which is logged instead, and it is the case
  // is_auth_poll_error recognises; the 500 above is not.
  auto rejected = search_events(client_, "stale", "user-1", "x", 1, 0);
  ASSERT_FALSE(rejected);
  EXPECT_TRUE(is_auth_poll_error(rejected.error()));
  EXPECT_EQ(rejected.error().message(), "Authentication failed (401 Unauthorized)");
  auto unauthorized =
      log_.find(Level::Warn, kEventsTarget, "Events search received 401 Unauthorized");
  ASSERT_TRUE(unauthorized);
  EXPECT_EQ(LogCapture::field(*unauthorized, "url"), fake_.url(kSearchPath.substr(1)));
}

TEST_F(EventsTest, TheRawResponseEventShowsTheFirstCharactersOnly) {
  std::string body;
  // 600 characters make 1200 bytes, and the logged part is the first 1000 bytes, which is 500
  // characters. The cut is therefore counted in characters: a limit of 500 bytes would leave 250
  // of them, and cutting by bytes in general could split one in half.
  for (int i = 0; i < 600; ++i) body += "\xC3\xA9";  // "é", two bytes each
  answer("GET", std::string(kSearchPath), body);
  // The body is not JSON, so the search fails. The parse error event must then hold the body in
  // full, unlike the shortened raw response event.
  ASSERT_FALSE(search());
  auto raw = log_.find(Level::Info, kEventsTarget, "Events search raw response");
  ASSERT_TRUE(raw);
  EXPECT_EQ(LogCapture::field(*raw, "body"), body.substr(0, 1000));
  auto parse = log_.find(Level::Error, kEventsTarget, "Failed to parse events search response");
  ASSERT_TRUE(parse);
  EXPECT_EQ(LogCapture::field(*parse, "body"), body);
}

TEST_F(EventsTest, APollReportsTheContainersActivity) {
  // The blank in the id is there for the path check below, where it must arrive as %20.
  testing::add_fake_activity(fake_.account(), "ws 1", "t-5");
  auto first = poll_activity(client_, kToken, "ws 1", 1, "storage", std::nullopt);
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_TRUE(first->result);
  EXPECT_EQ(first->lastactivity, "t-5");
  // activity is a variant of a map and a list. The alternative is asserted first, since std::get
  // throws when the other one is held.
  ASSERT_TRUE(std::holds_alternative<ActivityMap>(first->activity));
  EXPECT_EQ(std::get<ActivityMap>(first->activity).at("storage"), "t-5");

  // Passing back the marker from the first poll leaves nothing newer to report. The poll still
  // succeeds, with an empty map.
  auto quiet = poll_activity(client_, kToken, "ws 1", 1, "storage", "t-5");
  ASSERT_TRUE(quiet) << quiet.error().chain();
  EXPECT_TRUE(std::get<ActivityMap>(quiet->activity).empty());

  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].raw_path, "/v1.0/activity/poll/ws%201/");
  EXPECT_EQ(requests[0].raw_query, "wait=1&fields=storage");
  // lastactivity is added to the query when a marker is given; the first request, made with
  // nullopt, has no such parameter at all.
  EXPECT_EQ(requests[1].raw_query, "wait=1&fields=storage&lastactivity=t-5");
  EXPECT_EQ(requests[1].header("authorization"), "Bearer at-events");
  EXPECT_EQ(requests[1].header("accept"), "application/json");
}

TEST_F(EventsTest, PollAnswersAreReadByTheirRules) {
  constexpr std::string_view kPath = "/v1.0/activity/poll/ws-1/";
  struct Case {
    const char* name;
    std::string body;
    const char* error;
  };
  // activity may be a map with text values, a list, or absent, but an explicit null matches
  // neither form and fails. result must be a real boolean here, stricter than in the search, which
  // also takes a number. The array form may stop before the last field, so [true,null] reads,
  // whereas a short event array is refused.
  const Case cases[] = {
      {"a list of activity", R"({"result":true,"activity":["storage"]})", nullptr},
      {"no activity", R"({"result":false})", nullptr},
      {"a number in the map", R"({"result":true,"activity":{"storage":1}})",
       "data did not match any variant of untagged enum ActivityField"},
      {"null activity", R"({"result":true,"activity":null})",
       "data did not match any variant of untagged enum ActivityField"},
      {"result as text", R"({"result":"true"})",
       R"(invalid type: string "true", expected a boolean)"},
      {"no result", R"({"activity":{}})", "missing field `result`"},
      {"array form", R"([true,null])", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    answer("GET", std::string(kPath), c.body);
    auto polled = poll_activity(client_, kToken, "ws-1", 0, "storage", std::nullopt);
    if (c.error == nullptr) {
      EXPECT_TRUE(polled) << polled.error().chain();
    } else {
      ASSERT_FALSE(polled);
      EXPECT_EQ(polled.error().message(), c.error);
      auto logged =
          log_.find(Level::Error, kActivityPollTarget, "Failed to parse activity poll response");
      ASSERT_TRUE(logged);
      EXPECT_EQ(LogCapture::field(*logged, "body"), c.body);
    }
  }
  // List elements may be of mixed type: the number 2 is kept beside the text, although a number as
  // a map value is refused above.
  answer("GET", std::string(kPath), R"({"result":true,"activity":["storage",2]})");
  auto list = poll_activity(client_, kToken, "ws-1", 0, "storage", std::nullopt);
  ASSERT_TRUE(list);
  ASSERT_TRUE(std::holds_alternative<ActivityList>(list->activity));
  EXPECT_EQ(std::get<ActivityList>(list->activity).size(), 2u);
}

TEST_F(EventsTest, PollStatusesOutsideSuccess) {
  // The path has a scripted answer for one request, so the poll with the stale token further down
  // is judged by the route.
  fake_.script("GET", "/v1.0/activity/poll/ws-1/", testing::ScriptedAnswer::status(503, "busy"));
  auto busy = poll_activity(client_, kToken, "ws-1", 0, "storage", std::nullopt);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(),
            "Activity poll failed with status 503 Service Unavailable (url=" +
                fake_.url("v1.0/activity/poll/ws-1/") + ")");
  // Nothing is logged for a status other than 401.
  for (const auto& e : log_.events()) EXPECT_NE(e.target, kActivityPollTarget) << e.message;

  auto rejected = poll_activity(client_, "stale", "ws-1", 0, "storage", "m");
  ASSERT_FALSE(rejected);
  EXPECT_TRUE(is_auth_poll_error(rejected.error()));
  EXPECT_TRUE(
      log_.contains(Level::Warn, kActivityPollTarget, "Activity poll received 401 Unauthorized"));
  EXPECT_FALSE(poll_activity(client_, kToken, "", 0, "storage", std::nullopt));
}

// The poll runs on the test's thread while a second thread cancels it, once the service is known
// to be holding the request.
TEST_F(EventsTest, ACancelledPollIsAbandoned) {
  fake_.script("GET", "/v1.0/activity/poll/ws-1/", testing::ScriptedAnswer::hold());
  runtime::CancellationToken cancel;
  std::thread canceller([&] {
    // Waiting for the held request makes the cancellation land in the middle of the poll.
    // Cancelling earlier would test a request that is never sent.
    fake_.wait_for_held(1);
    cancel.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  auto polled = poll_activity(client_, kToken, "ws-1", 60, "storage", std::nullopt, cancel);
  // Joined before the first assertion, because a failing ASSERT leaves the function and destroying
  // a thread that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error().find<TransportCause>()->kind, TransportErrorKind::Cancelled);
  // Generous: the poll would otherwise be held for its whole limit of 90 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  // Lets the service finish the request it is still holding, although the client has already gone.
  fake_.release_hangs();
}

TEST_F(EventsTest, AcknowledgingAnEvent) {
  testing::FakeEvent event;
  // The slash in the id must be escaped to %2F; unescaped it would split the id into two path
  // segments and address something else.
  event.id = "e/1";
  event.name = "n";
  add_event(event);
  ASSERT_TRUE(acknowledge_event(client_, kToken, "e/1"));
  const auto seen = fake_.requests().at(0);
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.raw_path, "/v1.0/event/e%2F1/ack/");
  EXPECT_EQ(seen.raw_query, "");
  EXPECT_EQ(seen.header("accept"), "application/json");
  // The call itself returns a bare status, so the account is read to see that the event really
  // became acknowledged.
  EXPECT_TRUE(fake_.account().read(
      [](const testing::AccountData& d) { return d.events.at(0).acknowledged; }));

  // No event has this id, so the route answers 404, which comes back as an ordinary failure with
  // status and address.
  Status unknown = acknowledge_event(client_, kToken, "e-404");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Event acknowledge failed with status 404 Not Found (url=" +
                                           fake_.url("v1.0/event/e-404/ack/") + ")");
  Status rejected = acknowledge_event(client_, "stale", "e/1");
  ASSERT_FALSE(rejected);
  EXPECT_TRUE(is_auth_poll_error(rejected.error()));
  EXPECT_TRUE(
      log_.contains(Level::Warn, kEventsTarget, "Event acknowledge received 401 Unauthorized"));
}

TEST_F(EventsTest, TransportFailuresComeBackAsTheClientsError) {
  // Creating the client makes no connection, so it succeeds even for an address where nothing is
  // expected to listen; the failure shows up in the first call.
  auto closed = ApiClient::create("http://127.0.0.1:1/");
  ASSERT_TRUE(closed);
  auto found = search_events(*closed, kToken, "u", "x", 1, 0);
  ASSERT_FALSE(found);
  // The transport cause must survive the events layer, so callers can tell an unreachable service
  // from a refused token.
  ASSERT_NE(found.error().find<TransportCause>(), nullptr);
  EXPECT_FALSE(is_auth_poll_error(found.error()));
}

}  // namespace
}  // namespace kestro::api
