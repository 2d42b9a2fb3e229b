// The long-poll tasks over the fake service's activity poll, a real database and a manual
// clock: changes reach the database without a sync cycle, and the tasks end on their token.

#include "sync/polls/long_poll.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <memory>
#include <optional>

#include "core/log/dispatcher.h"
#include "core/log/sink.h"
#include "polls_fixture.h"
#include "session/logout.h"
#include "state/container_state.h"
#include "sync/polls/events_poll.h"

namespace kestro::sync::testing {
namespace {

using kestro::testing::FakeResponse;
using kestro::testing::ScriptedAnswer;

class LongPollTest : public PollsFixture {
 protected:
  // What a sync cycle does at its end: seed the markers, renew the token, start the tasks.
  runtime::CancellationToken start(std::string_view fallback = "seed-stamp") {
    state::seed_last_activity_map(*state_->last_activity(), fallback, db());
    runtime::CancellationToken token = state_->renew_long_poll_token();
    start_long_poll_tasks(app(), state_->last_activity(), token);
    return token;
  }

  void replace_sign_in(std::string access_token, std::string refresh_token) {
    auto current = state_->get_current_auth();
    auto next = *current;
    next.auth_token = std::move(access_token);
    next.refresh_token = std::move(refresh_token);
    ASSERT_TRUE(state_->replace_auth_if_unchanged(current, next));
  }

  // Waits until the only sleeper on the clock is due `after` from now.
  bool sleeping_for(time::Duration after) {
    return eventually([&] {
      auto next = clock_.next_deadline();
      return clock_.sleepers() == 1 && next && *next == clock_.steady_now() + after;
    });
  }

  // Waits until the only sleeper on the clock is a cooldown that began now: due on a send tick,
  // at least the cooldown from now and less than a tick after that. How long until it is due.
  std::optional<time::Duration> cooling_down() {
    std::optional<time::Duration> until;
    const bool due = eventually([&] {
      auto next = clock_.next_deadline();
      if (clock_.sleepers() != 1 || !next) return false;
      const time::Duration after = *next - clock_.steady_now();
      if (after < kLongPollCooldown || after >= kLongPollCooldown + kLongPollSendTick) return false;
      if (next->time_since_epoch() % kLongPollSendTick != time::Duration::zero()) return false;
      until = after;
      return true;
    });
    return due ? until : std::nullopt;
  }

  // Waits for the cooldown that began now and lets it pass.
  void cool_down() {
    std::optional<time::Duration> until = cooling_down();
    ASSERT_TRUE(until) << log_.dump();
    clock_.advance(*until);
  }
};

TEST_F(LongPollTest, AServiceChangeReachesTheDatabaseThroughTheLongPoll) {
  add_workspace_row("ws-1");
  start();
  ASSERT_TRUE(wait_for_requests(poll_path("ws-1"), 1));
  EXPECT_EQ(requests_of(poll_path("ws-1"))[0].raw_query,
            "wait=60&fields=storage&lastactivity=seed-stamp");
  EXPECT_EQ(requests_of(listing_path("workspace", "ws-1")).size(), 0u);

  add_node("ws-1", "f-1", "", "a.txt");
  kestro::testing::add_fake_activity(fake_.account(), "ws-1", "m-1");

  ASSERT_TRUE(wait_for_log(Level::Info, kLongPoll, "Targeted sync completed")) << log_.dump();
  EXPECT_TRUE(
      log_.contains(Level::Info, kLongPoll, "Storage activity detected, triggering targeted sync"));
  EXPECT_EQ(file_ids("workspace", "ws-1"), std::vector<std::string>{"f-1"});
  EXPECT_EQ(anchor(), 1u);
  EXPECT_EQ(events_->count("sync-complete"), 1u);
  EXPECT_EQ(state_->last_activity()->get("ws-1"), "m-1");

  // After the cooldown the next poll continues from the new marker.
  std::optional<time::Duration> cooldown = cooling_down();
  ASSERT_TRUE(cooldown);
  EXPECT_EQ(requests_of(poll_path("ws-1")).size(), 1u);
  clock_.advance(*cooldown);
  ASSERT_TRUE(wait_for_requests(poll_path("ws-1"), 2));
  EXPECT_EQ(requests_of(poll_path("ws-1"))[1].raw_query, "wait=60&fields=storage&lastactivity=m-1");
}

TEST_F(LongPollTest, TheStartPollsEveryAllowedJoinedContainerFromOneTask) {
  start();
  auto empty = log_.find(Level::Info, kLongPoll, "Starting long-poll tasks");
  ASSERT_TRUE(empty);
  EXPECT_EQ(log_.field(*empty, "workspaces"), "0");
  EXPECT_EQ(log_.field(*empty, "shares"), "0");
  EXPECT_EQ(app().tasks().running(), 0u);

  log_.clear();
  add_workspace_row("ws-1");
  add_workspace_row("ws-paused");
  add_workspace_row("ws-left", "left");
  add_share_row("sh-1");
  state_->container_state().set_container_paused(
      state::ContainerKey{state::ContainerKind::Workspace, "ws-paused"}, true);
  start();
  auto started = log_.find(Level::Info, kLongPoll, "Starting long-poll tasks");
  ASSERT_TRUE(started);
  EXPECT_EQ(log_.field(*started, "workspaces"), "2");
  EXPECT_EQ(log_.field(*started, "shares"), "1");
  auto skipped =
      log_.find(Level::Debug, kLongPoll, "Skipping long-poll \u2014 container state blocked");
  ASSERT_TRUE(skipped);
  EXPECT_EQ(log_.field(*skipped, "ws_id"), "ws-paused");
  ASSERT_TRUE(wait_for_requests(poll_path("ws-1"), 1));
  ASSERT_TRUE(wait_for_requests(poll_path("sh-1"), 1));
  EXPECT_EQ(app().tasks().running(), 1u);
  EXPECT_EQ(requests_of(poll_path("ws-paused")).size(), 0u);
  EXPECT_EQ(requests_of(poll_path("ws-left")).size(), 0u);

  state_->clear_db_pool();
  start_long_poll_tasks(app(), state_->last_activity(), state_->long_poll_token());
  EXPECT_TRUE(log_.contains(Level::Warn, kLongPoll,
                            "No DB connection available; skipping long-poll start"));
}

TEST_F(LongPollTest, AnswersWithoutStorageActivityOnlyMoveTheMarker) {
  add_workspace_row("ws-1");
  const std::vector<std::string> bodies = {
      R"({"result":true,"lastactivity":"m-9","activity":{"comments":"c"}})",
      R"({"result":true,"lastactivity":"m-10","activity":[]})",
  };
  for (const std::string& body : bodies) {
    fake_.script("GET", poll_path("ws-1"), ScriptedAnswer::answer(FakeResponse::json(body)));
  }
  start();
  std::optional<time::Duration> cooldown = cooling_down();
  ASSERT_TRUE(cooldown);
  EXPECT_EQ(state_->last_activity()->get("ws-1"), "m-9");
  clock_.advance(*cooldown);
  ASSERT_TRUE(wait_for_requests(poll_path("ws-1"), 2));
  ASSERT_TRUE(cooling_down());
  EXPECT_EQ(state_->last_activity()->get("ws-1"), "m-10");
  EXPECT_EQ(requests_of(poll_path("ws-1"))[1].query_value("lastactivity"), "m-9");
  EXPECT_FALSE(
      log_.contains(Level::Info, kLongPoll, "Storage activity detected, triggering targeted sync"));
  EXPECT_EQ(requests_of(listing_path("workspace", "ws-1")).size(), 0u);
}

// The cooldowns of all containers end on shared ticks: a poll answered a little later than
// another's goes out with it when its own cooldown has passed by that tick, and at the next
// tick when it has not; no poll goes out before its cooldown has passed.
TEST_F(LongPollTest, PollsAnsweredApartGoOutTogetherOnTheFirstTickAfterTheirCooldown) {
  struct Case {
    const char* name;
    time::Duration answer_before_tick;  // of the second container's answer, before the first's tick
    bool together;
  };
  const std::vector<Case> cases = {
      {"the whole cooldown before the tick", std::chrono::seconds(2), true},
      {"less than the cooldown before the tick", std::chrono::milliseconds(1500), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_->cancel_long_poll_tasks();
    ASSERT_TRUE(tasks_idle());
    fake_.clear_requests();
    const std::string first = std::string("ws-early-") + (c.together ? "a" : "b");
    const std::string second = std::string("ws-late-") + (c.together ? "a" : "b");
    add_workspace_row(first);
    add_workspace_row(second);
    fake_.script("GET", poll_path(first),
                 ScriptedAnswer::answer(
                     FakeResponse::json(R"({"result":true,"lastactivity":"m-1","activity":{}})")));
    ScriptedAnswer held = ScriptedAnswer::hold();
    held.response = FakeResponse::json(R"({"result":true,"lastactivity":"m-2","activity":{}})");
    fake_.script("GET", poll_path(second), held);
    start();
    ASSERT_TRUE(fake_.wait_for_held(1));
    std::optional<time::Duration> first_cooldown = cooling_down();
    ASSERT_TRUE(first_cooldown);
    ASSERT_GE(*first_cooldown, c.answer_before_tick);
    const time::SteadyTime tick = clock_.steady_now() + *first_cooldown;

    clock_.advance(*first_cooldown - c.answer_before_tick);
    fake_.release_hangs();
    ASSERT_TRUE(eventually([&] { return state_->last_activity()->get(second) == "m-2"; }));
    // One wait for both, at the first tick or at the next one.
    const time::SteadyTime second_due = c.together ? tick : tick + kLongPollSendTick;
    ASSERT_TRUE(eventually(
        [&] { return clock_.sleepers() == 1 && clock_.next_deadline() == std::optional(tick); }));
    clock_.advance(tick - clock_.steady_now());
    ASSERT_TRUE(wait_for_requests(poll_path(first), 2));
    if (!c.together) {
      ASSERT_TRUE(eventually([&] { return clock_.next_deadline() == std::optional(second_due); }));
      EXPECT_EQ(requests_of(poll_path(second)).size(), 1u);
      clock_.advance(second_due - clock_.steady_now());
    }
    ASSERT_TRUE(wait_for_requests(poll_path(second), 2));
    EXPECT_GE(second_due - (tick - c.answer_before_tick), kLongPollCooldown);
    EXPECT_EQ(requests_of(poll_path(second))[1].query_value("lastactivity"), "m-2");
  }
}

TEST_F(LongPollTest, AFailedPollBacksOffThirtySecondsThenCoolsDown) {
  add_workspace_row("ws-1");
  fake_.script("GET", poll_path("ws-1"), ScriptedAnswer::status(500, "{}"));
  start();
  ASSERT_TRUE(wait_for_log(Level::Warn, kLongPoll, "Long-poll request failed"));
  auto failed = log_.find(Level::Warn, kLongPoll, "Long-poll request failed");
  EXPECT_EQ(log_.field(*failed, "container_id"), "ws-1");
  EXPECT_EQ(log_.field(*failed, "label"), "workspace");
  EXPECT_NE(log_.field(*failed, "error")->find("status 500"), std::string::npos);

  ASSERT_TRUE(sleeping_for(kLongPollErrorBackoff));
  clock_.advance(kLongPollErrorBackoff);
  std::optional<time::Duration> cooldown = cooling_down();
  ASSERT_TRUE(cooldown);
  EXPECT_EQ(requests_of(poll_path("ws-1")).size(), 1u);
  EXPECT_EQ(state_->last_activity()->get("ws-1"), "seed-stamp");
  clock_.advance(*cooldown);
  ASSERT_TRUE(wait_for_requests(poll_path("ws-1"), 2));
}

TEST_F(LongPollTest, A401RefreshesTheTokenAndPollsAgainAtOnce) {
  add_workspace_row("ws-1");
  replace_sign_in("stale-token", std::string(kestro::testing::kRefreshToken));
  start();
  ASSERT_TRUE(wait_for_requests(poll_path("ws-1"), 2));
  const auto polls = requests_of(poll_path("ws-1"));
  EXPECT_EQ(polls[0].header("authorization"), "Bearer stale-token");
  EXPECT_EQ(polls[1].header("authorization"), "Bearer " + state_->get_current_auth()->auth_token);
  EXPECT_NE(polls[1].header("authorization"), polls[0].header("authorization"));
  EXPECT_TRUE(
      log_.contains(Level::Warn, kLongPoll, "Long-poll received 401, requesting token refresh"));
  EXPECT_TRUE(log_.contains(Level::Info, kLongPoll, "Token refreshed, retrying long-poll"));
  EXPECT_EQ(clock_.sleepers(), 0u);  // no backoff and no cooldown in between
}

TEST_F(LongPollTest, ARefreshThatCannotReachTheServiceBacksOffThenCoolsDown) {
  add_workspace_row("ws-1");
  replace_sign_in("stale-token", std::string(kestro::testing::kRefreshToken));
  fake_.script("POST", "/v1.0/oauth/token", ScriptedAnswer::close().repeat(2));
  start();
  ASSERT_TRUE(wait_for_log(Level::Warn, kLongPoll, "Token refresh failed, backing off"));
  ASSERT_TRUE(sleeping_for(kLongPollErrorBackoff));
  clock_.advance(kLongPollErrorBackoff);
  std::optional<time::Duration> cooldown = cooling_down();
  ASSERT_TRUE(cooldown);
  EXPECT_EQ(requests_of(poll_path("ws-1")).size(), 1u);
  clock_.advance(*cooldown);
  ASSERT_TRUE(wait_for_requests(poll_path("ws-1"), 2));
}

TEST_F(LongPollTest, A401RightAfterARefreshBacksOffInsteadOfRefreshingAgain) {
  add_workspace_row("ws-1");
  fake_.script("GET", poll_path("ws-1"),
               ScriptedAnswer::answer(FakeResponse::json(R"({"result":false})", 401)).repeat(3));
  start();
  ASSERT_TRUE(
      wait_for_log(Level::Warn, kLongPoll, "Long-poll still unauthorized after a token refresh"));
  ASSERT_TRUE(sleeping_for(kLongPollErrorBackoff));
  EXPECT_EQ(requests_of(poll_path("ws-1")).size(), 2u);
  EXPECT_EQ(requests_to("/v1.0/oauth/token"), 1u);
  // After the backoff a 401 is refreshed again.
  clock_.advance(kLongPollErrorBackoff);
  cool_down();
  ASSERT_TRUE(wait_for_requests(poll_path("ws-1"), 4));
  EXPECT_EQ(requests_to("/v1.0/oauth/token"), 2u);
}

TEST_F(LongPollTest, ARejectedRefreshEndsTheTask) {
  add_workspace_row("ws-1");
  replace_sign_in("stale-token", "");
  start();
  ASSERT_TRUE(wait_for_log(Level::Warn, kLongPoll, "Auth expired, stopping long-poll"));
  EXPECT_TRUE(tasks_idle());
  EXPECT_EQ(requests_of(poll_path("ws-1")).size(), 1u);
}

TEST_F(LongPollTest, TasksOfAReplacedTokenEndSoThatOnlyTheLatestStartPolls) {
  add_workspace_row("ws-1");
  start();
  ASSERT_TRUE(wait_for_requests(poll_path("ws-1"), 1));
  // A second start (a resync beside a cycle) replaces the token.
  start();
  ASSERT_TRUE(wait_for_requests(poll_path("ws-1"), 2));
  ASSERT_TRUE(eventually([&] { return app().tasks().running() == 1; }));
  kestro::testing::add_fake_activity(fake_.account(), "ws-1", "m-1");
  ASSERT_TRUE(wait_for_log(Level::Info, kLongPoll, "Targeted sync completed"));
  ASSERT_TRUE(cooling_down());
  EXPECT_EQ(log_.count(Level::Info, kLongPoll, "Targeted sync completed"), 1u);
  EXPECT_EQ(requests_of(listing_path("workspace", "ws-1")).size(), 1u);
}

// The tokens are cancelled at the start of every sync cycle and at logout: every poll task ends,
// also while its request is still open at the service.
TEST_F(LongPollTest, CancellingTheTokensEndsEveryPollTask) {
  struct Case {
    std::string name;
    std::function<void()> cancel;
  };
  const std::vector<Case> cases = {
      {"cycle start",
       [&] {
         state_->cancel_long_poll_tasks();
         state_->cancel_events_poll();
       }},
      {"logout", [&] { EXPECT_TRUE(session::logout(app())); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    fake_.clear_requests();
    if (!state_->get_current_auth()) {
      ASSERT_TRUE(state_->replace_auth_if_unchanged(std::nullopt, sign_in()));
    }
    if (!state_->has_db_pool()) {
      auto pool = db::open_database(home_ / "user" / "sync_v1.db");
      ASSERT_TRUE(pool) << pool.error().chain();
      state_->set_db_pool(*pool);
    }
    add_workspace_row("ws-1");
    add_workspace_row("ws-2");
    add_share_row("sh-1");
    start();
    state_->set_last_event_timestamp("2026-01-01T00:00:00.000000Z");
    ASSERT_TRUE(start_events_poll_loop(app(), state_->renew_events_poll_token()));
    for (const char* id : {"ws-1", "ws-2", "sh-1"})
      ASSERT_TRUE(wait_for_requests(poll_path(id), 1));
    ASSERT_TRUE(clock_.wait_for_sleepers(1));  // the events poll waits for its interval
    ASSERT_EQ(app().tasks().running(), 2u);    // the long polls' task and the events poll

    const auto cancelled_at = std::chrono::steady_clock::now();
    c.cancel();
    EXPECT_TRUE(tasks_idle()) << ::testing::PrintToString(app().tasks().running_names())
                              << " still running";
    // Generous: an open poll would otherwise be held by the service for a minute.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(20));
    EXPECT_TRUE(log_.contains(Level::Debug, kEventsPoll, "Events poll loop cancelled"));
    if (c.name == "cycle start") {
      EXPECT_EQ(log_.count(Level::Debug, kLongPoll, "Long-poll cancelled"), 3u);
    }
    // At logout the revoked token may also answer an open poll with a 401 first; the task then
    // ends on the refresh that finds nobody signed in, or on the sign-in check.
  }
}

// Stops the task from inside, the moment it logs `message` for one container: a stop that
// arrives while the task handles an answer, between its checks of the token.
class StopAtLogLine : public log::Sink {
 public:
  StopAtLogLine(std::string message, std::string container_id, std::function<void()> stop)
      : message_(std::move(message)),
        container_id_(std::move(container_id)),
        stop_(std::move(stop)) {}

  void write(const log::Event& event) override {
    if (event.message != message_) return;
    for (const log::Field& field : event.fields) {
      if (field.name == "container_id" && log::to_text(field.value) == container_id_ &&
          !stopped_.exchange(true)) {
        stop_();
      }
    }
  }

 private:
  std::string message_;
  std::string container_id_;
  std::function<void()> stop_;
  std::atomic<bool> stopped_{false};
};

// One container waits out its backoff while the task handles the other's failed poll, and the
// stop comes right then: the task ends all the same, the waiting container with it, and
// nothing polls again.
TEST_F(LongPollTest, AStopWhileTheTaskHandlesAnAnswerAlsoEndsTheWaitsOfTheOthers) {
  const runtime::CancellationToken shutdown = app().shutdown_token();
  struct Case {
    std::string name;
    std::function<void()> stop;
  };
  // The application's end comes last: nothing starts again after it.
  const std::vector<Case> cases = {
      {"cycle start", [&] { state_->cancel_long_poll_tasks(); }},
      {"application end", [shutdown] { shutdown.cancel(); }},
  };
  add_workspace_row("ws-1");
  add_workspace_row("ws-2");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    fake_.clear_requests();
    fake_.script("GET", poll_path("ws-1"), ScriptedAnswer::status(500));
    ScriptedAnswer held = ScriptedAnswer::status(500);
    held.hang = true;
    fake_.script("GET", poll_path("ws-2"), held);
    start();
    ASSERT_TRUE(fake_.wait_for_held(1));
    ASSERT_TRUE(sleeping_for(kLongPollErrorBackoff)) << log_.dump();  // ws-1's backoff

    {
      const log::ScopedLayer stop_inside(log::Layer{
          std::make_shared<StopAtLogLine>("Long-poll request failed", "ws-2", c.stop), nullptr});
      fake_.release_hangs();
      EXPECT_TRUE(tasks_idle()) << ::testing::PrintToString(app().tasks().running_names())
                                << " still running\n"
                                << log_.dump();
    }
    std::vector<std::string> ended;
    for (const log::CapturedEvent& event :
         log_.all(Level::Debug, kLongPoll, "Long-poll cancelled during error backoff")) {
      ended.push_back(log_.field(event, "container_id").value_or(""));
    }
    EXPECT_THAT(ended, ::testing::UnorderedElementsAre("ws-1", "ws-2"));
    EXPECT_EQ(clock_.sleepers(), 0u);
    clock_.advance(kLongPollErrorBackoff + kLongPollCooldown + kLongPollSendTick);
    EXPECT_EQ(requests_of(poll_path("ws-1")).size(), 1u);
    EXPECT_EQ(requests_of(poll_path("ws-2")).size(), 1u);
  }
}

// Storage activity that arrives with the application's end starts no targeted sync: the end
// would wait for it.
TEST_F(LongPollTest, AnAnswerHandledAsTheApplicationEndsStartsNoSync) {
  add_workspace_row("ws-1");
  fake_.script("GET", poll_path("ws-1"), kestro::testing::restless_activity("m-1"));
  const runtime::CancellationToken shutdown = app().shutdown_token();
  const log::ScopedLayer stop_inside(log::Layer{
      std::make_shared<StopAtLogLine>("Storage activity detected, triggering targeted sync", "ws-1",
                                      [shutdown] { shutdown.cancel(); }),
      nullptr});
  start();
  ASSERT_TRUE(
      wait_for_log(Level::Info, kLongPoll, "Storage activity detected, triggering targeted sync"));
  EXPECT_TRUE(tasks_idle()) << ::testing::PrintToString(app().tasks().running_names())
                            << " still running\n"
                            << log_.dump();
  EXPECT_TRUE(log_.contains(Level::Debug, kLongPoll, "Long-poll cancelled")) << log_.dump();
  EXPECT_FALSE(log_.contains(Level::Info, kLongPoll, "Targeted sync completed"));
  EXPECT_EQ(requests_of(poll_path("ws-1")).size(), 1u);
}

// A service that answers every poll at once with storage activity: under the marker the task
// sent nothing is new and no sync starts; an answer without a marker syncs, but no faster than
// an idle poll. Either way the next poll waits until the service's wait has passed.
struct RestlessCase {
  const char* name;
  std::optional<std::string> marker;  // of every answer
  std::vector<std::size_t> listings;  // after the first, second and third poll
  std::vector<bool> idle;             // whether the next poll waits out the service's wait
};

class RestlessActivityTest : public LongPollTest,
                             public ::testing::WithParamInterface<RestlessCase> {};

TEST_P(RestlessActivityTest, PollsOnceAMinuteAndSyncsOnlyWhatIsNew) {
  const RestlessCase& c = GetParam();
  add_workspace_row("ws-1");
  fake_.script("GET", poll_path("ws-1"), kestro::testing::restless_activity(c.marker));
  start();
  for (std::size_t poll = 1; poll <= c.listings.size(); ++poll) {
    SCOPED_TRACE(poll);
    ASSERT_TRUE(wait_for_requests(poll_path("ws-1"), poll));
    if (c.idle[poll - 1]) {
      ASSERT_TRUE(sleeping_for(std::chrono::seconds(kLongPollWaitSeconds))) << log_.dump();
      EXPECT_EQ(requests_of(listing_path("workspace", "ws-1")).size(), c.listings[poll - 1]);
      EXPECT_EQ(requests_of(poll_path("ws-1")).size(), poll);
      clock_.advance(std::chrono::seconds(kLongPollWaitSeconds));
    }
    std::optional<time::Duration> cooldown = cooling_down();
    ASSERT_TRUE(cooldown);
    EXPECT_EQ(requests_of(listing_path("workspace", "ws-1")).size(), c.listings[poll - 1]);
    EXPECT_EQ(requests_of(poll_path("ws-1")).size(), poll);
    clock_.advance(*cooldown);
  }
  if (c.marker) {
    EXPECT_EQ(state_->last_activity()->get("ws-1"), *c.marker);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Markers, RestlessActivityTest,
    ::testing::Values(
        RestlessCase{"the marker of the last sync", "seed-stamp", {0, 0, 0}, {true, true, true}},
        RestlessCase{"a new marker once", "m-1", {1, 1, 1}, {false, true, true}},
        RestlessCase{"no marker", std::nullopt, {1, 2, 3}, {true, true, true}}),
    [](const ::testing::TestParamInfo<RestlessCase>& param) {
      std::string name;
      for (char ch : std::string(param.param.name)) {
        if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
      }
      return name;
    });

}  // namespace
}  // namespace kestro::sync::testing
