// The application state's accessors, the credit-fetch throttle on a manual clock, and the JSON
// forms of the values that live with the record.
#include "state/app_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "core/json/json.h"
#include "core/time/manual_clock.h"
#include "core/time/parse.h"
#include "support/printers/authorization_printers.h"

namespace kestro::state {
namespace {

using authorization::StoredAuth;
using namespace std::chrono_literals;

// Gives an equal value on each call, so tests use it both as input and as the expected result, and
// change one field of a copy to get a mismatch.
StoredAuth sign_in() {
  return StoredAuth{.auth_token = "token-1",
                    .expires_at = *time::parse_rfc3339("2026-05-01T12:00:00Z"),
                    .user_id = "u1",
                    .user_email = "u1@example.com",
                    .refresh_token = "refresh-1"};
}

TEST(AppStateTest, StartsWithTheInitialValues) {
  AppState state;
  EXPECT_EQ(state.get_current_auth(), std::nullopt);
  EXPECT_FALSE(state.has_db_pool());
  EXPECT_FALSE(state.get_pooled_connection().has_value());
  EXPECT_EQ(state.read_mount_state(), MountState{Unmounted{}});
  // A new state counts as online until something reports otherwise.
  EXPECT_TRUE(state.online()->load());
  EXPECT_FALSE(state.is_syncing().load());
  EXPECT_FALSE(state.sync_paused().load());
  EXPECT_EQ(state.last_activity()->size(), 0U);
  EXPECT_FALSE(state.long_poll_token().is_cancelled());
  EXPECT_FALSE(state.events_poll_token().is_cancelled());
  EXPECT_EQ(state.get_last_event_timestamp(), std::nullopt);
  EXPECT_TRUE(state.get_credit_usage_map().empty());
  state.notify_upload_processor();  // no notifier: nothing happens
}

TEST(AppStateTest, ReplaceAuthIfUnchangedIsACompareAndSwapOverAllFields) {
  AppState state;
  // An expected value of nullopt means "signed out", so this is how a first sign-in is installed.
  EXPECT_TRUE(state.replace_auth_if_unchanged(std::nullopt, sign_in()));
  EXPECT_EQ(state.get_current_auth(), sign_in());
  // The same call now fails, as a sign-in is present, even though the new value equals the
  // installed one.
  EXPECT_FALSE(state.replace_auth_if_unchanged(std::nullopt, sign_in()));

  StoredAuth other_email = sign_in();
  other_email.user_email = "other@example.com";
  StoredAuth other_expiry = sign_in();
  // A single nanosecond is enough for a mismatch: the expiry is compared exactly.
  other_expiry.expires_at += 1ns;
  StoredAuth next = sign_in();
  next.auth_token = "token-2";
  // Each value differs from the installed one in one field: email, expiry or access token. A swap
  // that compared only the token would accept the first two.
  for (const StoredAuth& wrong : {other_email, other_expiry, next}) {
    EXPECT_FALSE(state.replace_auth_if_unchanged(wrong, next));
    EXPECT_EQ(state.get_current_auth(), sign_in());
  }
  EXPECT_TRUE(state.replace_auth_if_unchanged(sign_in(), next));
  EXPECT_EQ(state.get_current_auth(), next);
  state.clear_auth();
  EXPECT_EQ(state.get_current_auth(), std::nullopt);
}

TEST(AppStateTest, ConcurrentSignInsHaveExactlyOneWinner) {
  AppState state;
  std::atomic<int> winners{0};
  {
    // The jthreads join at the end of this scope, so the count is final when it is read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        StoredAuth mine = sign_in();
        mine.auth_token = "token-" + std::to_string(i);
        // All eight expect the signed-out state. The first swap ends that state, so the other
        // seven find a sign-in and fail.
        if (state.replace_auth_if_unchanged(std::nullopt, mine)) ++winners;
      });
    }
  }
  EXPECT_EQ(winners.load(), 1);
}

TEST(AppStateTest, TimerRegistry) {
  AppState state;
  const TimerId sync = TimerId::sync_timer();
  runtime::CancellationToken first = state.register_timer(sync);
  // Registering an id that is already running replaces its entry and does not fail, unlike
  // `try_register_timer`.
  runtime::CancellationToken second = state.register_timer(sync);
  EXPECT_TRUE(state.is_timer_running(sync));
  // Replaced entries are cancelled, so the loop that watched the first token ends.
  EXPECT_TRUE(first.is_cancelled());
  EXPECT_FALSE(second.is_cancelled());
  // A custom id with the text of a built-in one is still a different id, so the kind takes part in
  // the comparison.
  EXPECT_FALSE(state.is_timer_running(TimerId::custom("SyncTimer")));

  // Stopping an id that was never registered does nothing.
  state.stop_timer(TimerId::custom("never registered"));
  state.stop_timer(sync);
  EXPECT_TRUE(second.is_cancelled());
  EXPECT_FALSE(state.is_timer_running(sync));

  runtime::CancellationToken heartbeat = state.register_timer(TimerId::heartbeat_timer());
  runtime::CancellationToken refresh = state.register_timer(TimerId::custom("token_refresh"));
  // Covers built-in and custom ids alike.
  state.stop_all_timers();
  EXPECT_TRUE(heartbeat.is_cancelled());
  EXPECT_TRUE(refresh.is_cancelled());
  EXPECT_FALSE(state.is_timer_running(TimerId::custom("token_refresh")));
}

TEST(AppStateTest, TryRegisterTimerChecksAndRegistersInOneStep) {
  AppState state;
  const TimerId refresh = TimerId::custom("token_refresh");
  std::optional<runtime::CancellationToken> first = state.try_register_timer(refresh);
  ASSERT_TRUE(first);
  // An id in use yields an empty optional and no token, so the caller knows that it must not start
  // a second loop.
  EXPECT_FALSE(state.try_register_timer(refresh));
  EXPECT_FALSE(first->is_cancelled());  // a refused start leaves the running timer alone
  // Only the same id is refused; other timers can still be registered.
  EXPECT_TRUE(state.try_register_timer(TimerId::sync_timer()));

  state.stop_timer(refresh);
  EXPECT_TRUE(first->is_cancelled());
  // Stopping frees the id, and the next registration gets a fresh token, not the cancelled one.
  std::optional<runtime::CancellationToken> again = state.try_register_timer(refresh);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->is_cancelled());
}

TEST(AppStateTest, ConcurrentTryRegisterTimerHasOneWinner) {
  AppState state;
  std::atomic<int> winners{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        // With a separate check and registration several threads could see the id free and each
        // start a loop; as one step, one thread of the eight gets a token.
        if (state.try_register_timer(TimerId::heartbeat_timer())) ++winners;
      });
    }
  }
  EXPECT_EQ(winners.load(), 1);
}

TEST(AppStateTest, TimerIdDebugText) {
  EXPECT_EQ(TimerId::sync_timer().debug_text(), "SyncTimer");
  EXPECT_EQ(TimerId::update_check().debug_text(), "UpdateCheck");
  EXPECT_EQ(TimerId::heartbeat_timer().debug_text(), "HeartbeatTimer");
  EXPECT_EQ(TimerId::custom("token_refresh").debug_text(), "Custom(\"token_refresh\")");
  // The custom text is quoted and escaped: the three characters a"b become Custom("a\"b").
  EXPECT_EQ(TimerId::custom("a\"b").debug_text(), "Custom(\"a\\\"b\")");
}

TEST(AppStateTest, PendingOAuthLoginIsTakenOnce) {
  AppState state;
  state.set_pending_oauth_login({"verifier-1", "state-1"});
  // A second pending login overwrites the first, so only the verifier and state of the latest
  // attempt can be taken.
  state.set_pending_oauth_login({"verifier-2", "state-2"});
  EXPECT_EQ(state.take_pending_oauth_login(), (PendingOAuthLogin{"verifier-2", "state-2"}));
  EXPECT_EQ(state.take_pending_oauth_login(), std::nullopt);
}

TEST(AppStateTest, PollTokensAreCancelledInPlaceAndRenewedFresh) {
  AppState state;
  runtime::CancellationToken initial = state.long_poll_token();
  // A child stands for a task that was started from the poll token; cancelling the parent must
  // reach it.
  runtime::CancellationToken child = initial.child();
  state.cancel_long_poll_tasks();
  EXPECT_TRUE(initial.is_cancelled());
  EXPECT_TRUE(child.is_cancelled());
  // Cancelling does not install a new token. The state goes on handing out the cancelled one until
  // it is renewed, so polling needs a renewal before it can start again.
  EXPECT_TRUE(state.long_poll_token().is_cancelled());
  runtime::CancellationToken renewed = state.renew_long_poll_token();
  EXPECT_FALSE(renewed.is_cancelled());
  // The renewed token is also the one that later callers get, so a later cancel reaches the tasks
  // that hold it.
  EXPECT_EQ(state.long_poll_token(), renewed);

  runtime::CancellationToken events = state.events_poll_token();
  runtime::CancellationToken events_renewed = state.renew_events_poll_token();
  EXPECT_FALSE(events_renewed.is_cancelled());
  EXPECT_EQ(state.events_poll_token(), events_renewed);
  state.cancel_events_poll();
  EXPECT_TRUE(events_renewed.is_cancelled());
}

// A renewal cancels the token it replaces, also one nobody cancelled before, so the tasks of
// an earlier start never poll on beside those of the new one.
TEST(AppStateTest, RenewingAPollTokenCancelsTheReplacedOne) {
  AppState state;
  // Pointers to member functions let the long poll and the events poll run through the same
  // checks.
  struct Slot {
    const char* name;
    runtime::CancellationToken (AppState::*current)() const;
    runtime::CancellationToken (AppState::*renew)();
  };
  for (const Slot& slot :
       {Slot{"long poll", &AppState::long_poll_token, &AppState::renew_long_poll_token},
        Slot{"events poll", &AppState::events_poll_token, &AppState::renew_events_poll_token}}) {
    SCOPED_TRACE(slot.name);
    runtime::CancellationToken initial = (state.*slot.current)();
    runtime::CancellationToken task = initial.child();  // what a running poll task watches
    runtime::CancellationToken first = (state.*slot.renew)();
    EXPECT_TRUE(initial.is_cancelled());
    EXPECT_TRUE(task.is_cancelled());
    EXPECT_FALSE(first.is_cancelled());
    // The second renewal replaces a token that itself came from a renewal, so the rule is not
    // limited to the initial one.
    runtime::CancellationToken second = (state.*slot.renew)();
    EXPECT_TRUE(first.is_cancelled());
    EXPECT_FALSE(second.is_cancelled());
    EXPECT_EQ((state.*slot.current)(), second);
  }
}

TEST(AppStateTest, CreditFetchThrottleFollowsTheMonotonicClock) {
  // Declared before the state that reads it, so it is destroyed after it.
  time::ManualClock clock;
  AppState state(nullptr, clock);
  // An organisation that was never fetched is due at once.
  EXPECT_TRUE(state.should_refresh_credits("o1"));
  state.mark_credits_fetched("o1");
  EXPECT_FALSE(state.should_refresh_credits("o1"));
  // The throttle is kept per organisation: fetching "o1" does not delay "o2".
  EXPECT_TRUE(state.should_refresh_credits("o2"));
  // Time passes only through `advance`, so the limit can be tested to the second: 119 s is still
  // too early, one more second is not.
  clock.advance(119s);
  EXPECT_FALSE(state.should_refresh_credits("o1"));
  clock.advance(1s);
  EXPECT_TRUE(state.should_refresh_credits("o1"));  // exactly 120 s counts as due

  CreditUsage usage;
  usage.org_id = "o1";
  usage.plan = "pro";
  usage.credits_used = 5;
  state.set_org_credit_usage("o1", usage);
  // Marked anew so that "o1" is not due at this point; the refresh expected at the end can then
  // only come from `clear_credit_usage`, not from elapsed time.
  state.mark_credits_fetched("o1");
  EXPECT_EQ(state.get_org_credit_usage("o1"), usage);
  EXPECT_EQ(state.get_org_credit_usage("o2"), std::nullopt);
  EXPECT_EQ(state.get_credit_usage_map().size(), 1U);
  state.clear_credit_usage();
  EXPECT_TRUE(state.get_credit_usage_map().empty());
  EXPECT_TRUE(state.should_refresh_credits("o1"));
}

TEST(AppStateTest, UploadNotifierIsWokenWhenSet) {
  AppState state;
  auto notify = std::make_shared<runtime::Notify>();
  state.set_upload_notify(notify);
  state.notify_upload_processor();
  // Nobody is waiting on the notifier, so the wake-up is kept as a permit for the next waiter and
  // is not lost.
  EXPECT_TRUE(notify->has_permit());
}

TEST(AppStateJsonTest, MountStateForms) {
  struct Case {
    MountState state;
    std::string json;
  };
  // States without data are written as a bare string, states with data as an object whose single
  // key is the state's name; `MountError` uses the key "Error". The mount time is read with the
  // offset +00:00 and written with Z, keeping its three decimals.
  const Case cases[] = {
      {Unmounted{}, R"("Unmounted")"},
      {Mounting{}, R"("Mounting")"},
      {Mounted{"/home/u/Kestro", *time::parse_rfc3339("2026-03-01T10:00:00.250+00:00")},
       R"({"Mounted":{"mount_path":"/home/u/Kestro","mounted_at":"2026-03-01T10:00:00.250Z"}})"},
      {MountError{"no FUSE"}, R"({"Error":{"message":"no FUSE"}})"},
  };
  for (const Case& c : cases) {
    // Written and read back, so the two directions cannot drift apart.
    EXPECT_EQ(json::write(c.state), c.json);
    auto back = json::read_text<MountState>(c.json);
    ASSERT_TRUE(back) << back.error().chain();
    EXPECT_EQ(*back, c.state);
  }
}

TEST(AppStateJsonTest, CreditUsageFieldOrderAndNonFinitePercentage) {
  // The writer takes the fields as they are and derives nothing: `over_free_allowance` stays false
  // although 150 credits used exceed the allowance of 100. A negative remainder is written with
  // its sign.
  CreditUsage usage{.org_id = "o1",
                    .credit_limits_enabled = true,
                    .over_free_allowance = false,
                    .plan = "pro",
                    .credits_used = 150,
                    .free_credit_allowance = 100,
                    .credits_remaining = -50,
                    .usage_percentage = 150.5,
                    .period_end = "2026-02-01",
                    .days_remaining = 3};
  // Compared as exact text, which fixes the order of the keys as well as their values.
  EXPECT_EQ(json::write(usage),
            R"({"org_id":"o1","credit_limits_enabled":true,"over_free_allowance":false,)"
            R"("plan":"pro","credits_used":150,"free_credit_allowance":100,)"
            R"("credits_remaining":-50,"usage_percentage":150.5,"period_end":"2026-02-01",)"
            R"("days_remaining":3})");
  // JSON has no form for NaN, so the field is written as null; the key itself stays in the output.
  usage.usage_percentage = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(json::write(usage).find(R"("usage_percentage":null)"), std::string::npos);
}

}  // namespace
}  // namespace kestro::state
