// The fake service itself: scripted answers, routes, the recorder, holds and stopping.
#include "support/fake_kestro/fake_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kestro/api/http/client.h"
#include "support/fake_kestro/fake_kestro.h"

namespace kestro::testing {
namespace {

using api::http::Client;
using api::http::Method;
using api::http::Request;
using namespace std::chrono_literals;

// Drives the fake service over real HTTP: a client sends requests, and the tests check both the
// answers and what the server recorded or counted. Routes and scripts are set up before the
// request they concern. Where a request must have reached some state, such as held or abandoned, a
// test waits for the server's count instead of sleeping for a guessed time. The fixture's members
// are destroyed in reverse order, so the client goes before the server it talks to.
class FakeServerTest : public ::testing::Test {
 protected:
  // A 404 or 503 is still a successful Result; an error means that no usable answer came back.
  // Tests therefore check the Result before they read the status.
  Result<api::http::Response> get(std::string_view path) {
    return client_.send(Request(Method::Get, fake_.url(path)));
  }

  FakeKestro fake_;
  Client client_ = *Client::create();
};

TEST_F(FakeServerTest, ScriptsComeFirstInOrderThenTheHandlerThenNotFound) {
  fake_.on("GET", "/v1.0/items/{id}/", [](const RecordedRequest& request) {
    return FakeResponse::json("handler " + request.params.at("id"));
  });
  fake_.script("GET", "/v1.0/items/{id}/", ScriptedAnswer::status(503).repeat(2));
  fake_.script("GET", "/v1.0/items/{id}/", ScriptedAnswer::status(201, "third"));

  // The two scripts cover three requests: 503 twice, then 201 once. The fourth and fifth find both
  // used up and reach the handler.
  const std::pair<int, std::string> expected[] = {
      {503, ""}, {503, ""}, {201, "third"}, {200, "handler a b/c"}, {200, "handler a b/c"}};
  for (const auto& [status, body] : expected) {
    // The route is matched against the path as sent, so "%2F" does not split the segment: {id}
    // captures "a%20b%2Fc" whole and decodes it to "a b/c".
    auto response = get("v1.0/items/a%20b%2Fc/");
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, status);
    EXPECT_EQ(response->body, body);
  }
  // Nothing follows "items/", so {id} has no segment to capture and the route does not match.
  auto missing = get("v1.0/items/");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  // The loop's five requests took indexes 0 to 4; the unmatched one is recorded too, as 5. Index 3
  // below is the first that reached the handler.
  EXPECT_EQ(fake_.requests().back().index, 5u);
  EXPECT_EQ(fake_.requests()[3].params.at("id"), "a b/c");
}

TEST_F(FakeServerTest, AScriptForSomeRequestsLeavesTheOthersToTheHandlerUncounted) {
  fake_.on("GET", "/v1.0/named", [](const RecordedRequest&) { return FakeResponse::json("ok"); });
  fake_.script("GET", "/v1.0/named",
               ScriptedAnswer::status(500).repeat(2).only_for(
                   [](const auto& r) { return r.query_value("name") == "bad"; }));
  // The "good" requests do not use up repeat(2). The second and fourth requests take the two 500s,
  // so the fifth goes to the handler although the filter accepts it.
  const std::pair<const char*, int> expected[] = {
      {"good", 200}, {"bad", 500}, {"good", 200}, {"bad", 500}, {"bad", 200}};
  for (const auto& [name, status] : expected) {
    auto response = get(std::string("v1.0/named?name=") + name);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, status) << name;
  }
}

TEST_F(FakeServerTest, HandlersCanBeReplacedAndReachTheAccount) {
  fake_.account().update([](AccountData& data) { data.access_token = "t1"; });
  fake_.on("GET", "/who", [](const RecordedRequest&) { return FakeResponse::text("old"); });
  fake_.on("GET", "/who", [this](const RecordedRequest&) {
    return FakeResponse::text(
        fake_.account().read([](const AccountData& d) { return d.access_token; }));
  });
  auto response = get("who");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "t1");
}

TEST_F(FakeServerTest, WaitingForARequestThatNeverComesReturnsNothing) {
  EXPECT_FALSE(fake_.wait_for_request(1, 50ms));
  // No route matches, but a request answered with 404 is recorded like the others, so the next
  // wait succeeds.
  ASSERT_TRUE(get("x"));
  EXPECT_TRUE(fake_.wait_for_request(1, 50ms));
  fake_.clear_requests();
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(FakeServerTest, HeldRequestsAreRecordedAndGoOnWhenReleased) {
  fake_.script("GET", "/held", ScriptedAnswer::hold());
  // A hold applies to one request, so two are scripted. With one, the other caller would get a 404
  // and the held count would never reach 2.
  fake_.script("GET", "/held", ScriptedAnswer::hold());
  std::optional<Result<api::http::Response>> first;
  std::optional<Result<api::http::Response>> second;
  std::thread a([&] { first = get("held"); });
  std::thread b([&] { second = get("held"); });
  ASSERT_TRUE(fake_.wait_for_held(2));
  EXPECT_EQ(fake_.request_count(), 2u);
  fake_.release_hangs();
  a.join();
  b.join();
  ASSERT_TRUE(*first && *second);
  EXPECT_EQ((*first)->status, 200);
  EXPECT_EQ(fake_.held_count(), 0u);
}

TEST_F(FakeServerTest, DelayedAnswersWaitAtLeastTheDelay) {
  fake_.script("GET", "/late", ScriptedAnswer::status(200, "late").after(200ms));
  // Taken before the send, so the measured time contains the whole delay. There is no upper bound,
  // as a busy machine can add to it.
  auto started = std::chrono::steady_clock::now();
  auto response = get("late");
  ASSERT_TRUE(response);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  EXPECT_EQ(response->body, "late");
}

TEST_F(FakeServerTest, SlowAnswersArriveWholeAndAClientThatLeavesIsCounted) {
  std::string body;
  // Makes 8890 bytes (6890 digits and 2000 commas), which at 1024 bytes a piece takes nine pieces,
  // the last of 698 bytes.
  for (int i = 0; i < 2000; ++i) body += std::to_string(i) + ",";
  fake_.on("GET", "/slow", [&](const RecordedRequest&) { return FakeResponse::text(body); });
  fake_.script("GET", "/slow", ScriptedAnswer::slow_route(1024, 5ms).repeat(2));
  auto whole = get("slow");
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->body, body);
  EXPECT_EQ(fake_.abandoned_answers(), 0u);

  // A client that stops reading after its first piece and goes away.
  const api::http::BodySink leave = [](std::string_view) { return fail("enough"); };
  EXPECT_FALSE(
      client_.send(Request(Method::Get, fake_.url("slow")), runtime::CancellationToken(), leave));
  // The server notices the closed connection on its own thread, perhaps after send() has returned,
  // so the count is waited for.
  EXPECT_TRUE(fake_.wait_for_abandoned(1));
}

TEST(FakeServerStop, StopsWithHeldRequestsAndOpenConnections) {
  auto client = *Client::create();
  auto server = std::make_unique<FakeServer>();
  server->script("GET", "/idle", ScriptedAnswer::status(200));
  server->script("GET", "/held", ScriptedAnswer::hold());
  ASSERT_TRUE(client.send(Request(Method::Get, server->url("idle"))));  // stays kept alive
  std::optional<Result<api::http::Response>> held;
  std::thread caller([&] { held = client.send(Request(Method::Get, server->url("held"))); });
  ASSERT_TRUE(server->wait_for_held(1));
  server->stop();  // must not wait for the idle connection or the held request
  caller.join();
  // Checks that the thread stored an outcome, not that the request succeeded: an answer and an
  // error are both accepted here.
  ASSERT_TRUE(held);
  // Copied because the server object is gone when the port is tried again.
  const int port = server->port();
  server.reset();
  auto after = client.send(Request(Method::Get, "http://127.0.0.1:" + std::to_string(port) + "/"));
  EXPECT_FALSE(after) << "nothing listens after stop";
}

}  // namespace
}  // namespace kestro::testing
