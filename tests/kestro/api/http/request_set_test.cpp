// Requests driven together by one RequestSet against the fake service on 127.0.0.1: the rules of
// the client hold, held requests keep their connections, answers that arrive together are
// handed over together, and the end abandons what is open.
#include "kestro/api/http/request_set.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/error/causes.h"
#include "support/fake_kestro/fake_kestro.h"

namespace kestro::api::http {
namespace {

using kestro::testing::FakeKestro;
using kestro::testing::FakeResponse;
using kestro::testing::FakeServer;
using kestro::testing::ScriptedAnswer;
using namespace std::chrono_literals;

// Gives each test its own client and the notification through which a set reports finished
// requests. A test scripts the fake service, makes a set, starts requests and calls collect to
// wait and drain. The sets are locals of the test bodies, so they are gone before the two members
// are destroyed.
class RequestSetTest : public ::testing::Test {
 protected:
  // On failure this records the error and returns null, which doesn't end the test by itself;
  // callers assert the pointer before using it.
  std::unique_ptr<RequestSet> make_set(std::chrono::milliseconds gather = 0ms) {
    RequestSetOptions options;
    options.thread_name = "set-test";
    options.gather = gather;
    options.kept_connections = 64;
    auto set = RequestSet::create(client_, options, finished_);
    EXPECT_TRUE(set) << set.error().message();
    return set ? std::move(*set) : nullptr;
  }

  // Waits (in real time) until `count` outcomes have been handed over, counting each handing
  // over; the outcomes by id.
  std::map<std::uint64_t, Result<Response>> collect(RequestSet& set, std::size_t count,
                                                    int* handings = nullptr) {
    std::map<std::uint64_t, Result<Response>> out;
    // Bounds the whole wait, so a lost answer fails the test instead of hanging it. On running
    // out, the outcomes so far are returned, which is why callers check the size first.
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (out.size() < count && std::chrono::steady_clock::now() < limit) {
      (void)finished_.wait_for(200ms, runtime::CancellationToken());
      // Drained after every wait, whether it was notified or ran out after 200ms, so a missed
      // wake-up only costs time.
      std::vector<RequestSet::Finished> batch = set.take_finished();
      // Empty batches are not counted, so wake-ups that bring nothing don't inflate the number.
      if (!batch.empty() && handings != nullptr) ++*handings;
      // The first outcome for an id wins; a second one would be dropped and would not count
      // towards `count`.
      for (auto& done : batch) out.emplace(done.id, std::move(done.result));
    }
    return out;
  }

  Client client_ = *Client::create();
  runtime::Notify finished_;
};

TEST_F(RequestSetTest, HeldRequestsAreAnsweredTogetherAndKeepTheirConnections) {
  constexpr int kPolls = 40;  // more than the client's shared cache keeps
  FakeKestro fake(kPolls + 8);
  // The 300ms delay keeps the polls open side by side and lets their answers fall due close
  // together. The script repeats without end because both rounds ask for the same paths.
  fake.script("GET", "/poll/{n}", ScriptedAnswer::status(200, "held").after(300ms).forever());
  auto set = make_set(200ms);
  ASSERT_TRUE(set);
  // The second round starts only after every outcome of the first was collected, so the ids can be
  // used again and the first round's connections are free.
  for (int round = 0; round < 2; ++round) {
    std::vector<std::pair<std::uint64_t, Request>> requests;
    for (int n = 0; n < kPolls; ++n) {
      requests.emplace_back(n, Request(Method::Get, fake.url("poll/" + std::to_string(n))));
    }
    set->start_all(std::move(requests));
    int handings = 0;
    auto outcomes = collect(*set, kPolls, &handings);
    ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(kPolls));
    for (auto& [id, outcome] : outcomes) {
      ASSERT_TRUE(outcome) << outcome.error().message();
      EXPECT_EQ(outcome->status, 200);
      EXPECT_EQ(outcome->body, "held");
      // Ties each outcome to the id it was started with, so answers swapped between requests would
      // show.
      EXPECT_EQ(outcome->url, fake.url("poll/" + std::to_string(id)));
    }
    // Answers that arrive within the gathering time come in one batch, not forty.
    EXPECT_LE(handings, 3) << "round " << round;
  }
  // Each open connection has its own client port, so distinct ports count connections. Two rounds
  // make 80 requests; 40 ports in all mean the second round opened no new ones. Any reconnect on a
  // new port would push the number above 40.
  std::map<std::string, std::set<int>> ports_by_path;
  for (const auto& seen : fake.requests()) ports_by_path[seen.path].insert(seen.remote_port);
  std::set<int> ports;
  for (const auto& [path, used] : ports_by_path) ports.insert(used.begin(), used.end());
  EXPECT_EQ(ports.size(), static_cast<std::size_t>(kPolls)) << "the second round reuses the first";
}

TEST_F(RequestSetTest, TheClientsRulesHold) {
  FakeKestro fake;
  FakeServer other;  // same address, another port: another origin
  fake.script("GET", "/start", ScriptedAnswer::answer(FakeResponse::redirect(other.url("away"))));
  other.script("GET", "/away", ScriptedAnswer::status(200, "landed"));
  fake.script("GET", "/missing", ScriptedAnswer::status(404, "no"));
  auto set = make_set();
  ASSERT_TRUE(set);

  Request redirected(Method::Get, fake.url("start"));
  redirected.headers.add("authorization", "Bearer s3cret-token");
  set->start(1, redirected);
  set->start(2, Request(Method::Get, fake.url("missing")));
  // Plain http to a host that isn't loopback is refused by the URL rules. The refusal still
  // arrives as an outcome under its id, like any other.
  set->start(3, Request(Method::Get, "http://example.com/plain"));
  Request limited(Method::Get, fake.url("slow"));
  // Scripted before the request is started, so the answer is in place when it arrives. At 3s it
  // comes far later than the 300ms limit set next.
  fake.script("GET", "/slow", ScriptedAnswer::status(200).after(3s));
  limited.timeout = 300ms;
  set->start(4, limited);

  // The outcomes finish at different times, so they are looked up by id and not by order.
  auto outcomes = collect(*set, 4);
  ASSERT_EQ(outcomes.size(), 4u);
  ASSERT_TRUE(outcomes.at(1)) << outcomes.at(1).error().message();
  EXPECT_EQ(outcomes.at(1)->body, "landed");
  EXPECT_EQ(outcomes.at(1)->url, other.url("away"));
  auto landing = other.wait_for_request(1);
  ASSERT_TRUE(landing);
  // The redirect is followed, but the authorization header must not cross to the other port, which
  // is another origin.
  EXPECT_FALSE(landing->header("authorization")) << "the token stays with its origin";

  // An HTTP error status is still a response; only failures to get one, as in the two cases below,
  // are errors carrying a TransportCause.
  ASSERT_TRUE(outcomes.at(2));
  EXPECT_EQ(outcomes.at(2)->status, 404);

  ASSERT_FALSE(outcomes.at(3));
  EXPECT_EQ(outcomes.at(3).error().find<TransportCause>()->kind,
            TransportErrorKind::InvalidRequest);

  ASSERT_FALSE(outcomes.at(4));
  EXPECT_EQ(outcomes.at(4).error().find<TransportCause>()->kind, TransportErrorKind::Timeout);
}

TEST_F(RequestSetTest, TheEndAbandonsOpenRequestsPromptly) {
  FakeKestro fake;
  fake.script("GET", "/v1.0/activity/poll/{id}/", ScriptedAnswer::hold());
  auto set = make_set(100ms);
  ASSERT_TRUE(set);
  set->start(1, Request(Method::Get, fake.url("v1.0/activity/poll/w1/")));
  // Makes sure the request is really open at the service; otherwise the set might end before it
  // was ever sent, and the test would prove nothing.
  ASSERT_TRUE(fake.wait_for_held(1));
  const auto ending = std::chrono::steady_clock::now();
  // Destroying the set is the end under test. The answer is still held, so the destructor can't
  // finish quickly by receiving it.
  set.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - ending, 1s);
  // An abandoned request must not be announced as finished. The service lets go of the held answer
  // only after this check, so it can't influence the result.
  EXPECT_FALSE(finished_.has_permit());
  fake.release_hangs();
}

}  // namespace
}  // namespace kestro::api::http
