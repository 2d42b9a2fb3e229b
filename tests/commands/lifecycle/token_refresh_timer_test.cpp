// The token-refresh timer's tick on the manual clock: the 600 s window, transient failures
// with their 30 s waits, and a rejection that stops the timer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "commands/lifecycle/lifecycle.h"
#include "session/token_refresh.h"
#include "support/app_fixture/app_fixture.h"
#include "timers/timers.h"

namespace kestro::commands {
namespace {

using log::Level;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Exercises the token refresh on a manual clock, either by calling token_refresh_tick() directly
// or by letting the started timer run it. The fake service is scripted to fail a set number of
// times, after which its ordinary handling answers. A tick that has to wait blocks on the clock,
// so it runs on another thread while the test waits for the sleeper and then moves the time. The
// results are read from the log, the request count, the emitted events and the sign-in that
// remains.
constexpr std::string_view kTokenPath = "/v1.0/oauth/token";
constexpr std::string_view kTransient = "Timer-triggered token refresh failed (transient error)";

class TokenRefreshTimerTest : public testing::AppFixture {
 protected:
  ~TokenRefreshTimerTest() override { finish(); }

  // Succeeds only while nobody is signed in, because the expected earlier value is empty. A test
  // that signs in repeatedly has to clear the sign-in first.
  void signed_in_as(const authorization::StoredAuth& auth) {
    ASSERT_TRUE(state_->replace_auth_if_unchanged(std::nullopt, auth));
  }
  // Renders each logged failure as attempt/maximum, for example "2/5". A missing field leaves its
  // side empty, so it shows up in the comparison.
  std::vector<std::string> transient_attempts() const {
    std::vector<std::string> out;
    for (const auto& e : log_.all(Level::Warn, kLifecycleTarget, kTransient)) {
      out.push_back(testing::LogCapture::field(e, "attempt").value_or("") + "/" +
                    testing::LogCapture::field(e, "max").value_or(""));
    }
    return out;
  }
};

TEST_F(TokenRefreshTimerTest, RefreshesOnlyWithinTheWindow) {
  struct Case {
    std::chrono::seconds valid_for;
    bool refreshes;
  };
  // The window includes its limit: 600 s left refreshes and 601 s does not. A sign-in that expired
  // 5 s ago is still refreshed.
  for (const Case c : {Case{601s, false}, Case{600s, true}, Case{10s, true}, Case{-5s, true}}) {
    SCOPED_TRACE(c.valid_for.count());
    state_->clear_auth();
    // The refresh token is registered again for every case, so that each pass starts with one the
    // service accepts whatever the previous refresh did to it.
    fake_.account().update([](testing::AccountData& data) {
      data.refresh_tokens.push_back(std::string(testing::kRefreshToken));
    });
    signed_in_as(sign_in(c.valid_for));
    fake_.clear_requests();
    log_.clear();
    token_refresh_tick(app());
    EXPECT_EQ(requests_to(kTokenPath), c.refreshes ? 1u : 0u);
    EXPECT_EQ(log_.contains(Level::Info, kLifecycleTarget,
                            "Token expiring soon, attempting refresh via coordinator"),
              c.refreshes);
    EXPECT_EQ(
        log_.contains(Level::Info, kLifecycleTarget, "Timer-triggered token refresh succeeded"),
        c.refreshes);
    // Outside the window the tick must write no log entry at all, not merely leave out the two
    // messages above.
    if (!c.refreshes) {
      EXPECT_TRUE(log_.events().empty()) << log_.dump();
    }
  }
}

TEST_F(TokenRefreshTimerTest, WithoutASignInTheTickEndsSilently) {
  token_refresh_tick(app());
  EXPECT_EQ(fake_.request_count(), 0u);
  EXPECT_TRUE(log_.events().empty());
}

TEST_F(TokenRefreshTimerTest, FiveTransientFailuresThirtySecondsApartThenTheFrontendIsTold) {
  signed_in_as(sign_in(100s));
  fake_.script("POST", std::string(kTokenPath),
               testing::ScriptedAnswer::status(500, "busy").forever());
  const time::SteadyTime start = clock_.steady_now();
  // The tick sleeps on the manual clock between attempts. On the test's own thread it would block,
  // with nobody left to advance the time.
  std::jthread tick([&] { token_refresh_tick(app()); });
  // Five attempts have four waits between them and none after the last, so 4 * 30 s = 120 s pass
  // in total.
  for (int wait = 0; wait < 4; ++wait) {
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    EXPECT_EQ(clock_.next_deadline(), clock_.steady_now() + kRefreshRetryWait);
    clock_.advance(kRefreshRetryWait);
  }
  tick.join();

  EXPECT_EQ(clock_.steady_now() - start, 4 * kRefreshRetryWait);
  EXPECT_THAT(transient_attempts(), ElementsAre("1/5", "2/5", "3/5", "4/5", "5/5"));
  EXPECT_EQ(log_.count(Level::Error, kLifecycleTarget,
                       "Token refresh retries exhausted, will try again next timer tick"),
            1u);
  // The frontend hears of it once, after the last attempt, and not for each failure.
  EXPECT_EQ(events_->names(), std::vector<std::string>{"token-refresh-failing"});
  EXPECT_EQ(requests_to(kTokenPath), 5u);
  // Transient failures do not sign the user out; the next tick can try again.
  EXPECT_TRUE(state_->get_current_auth());
}

TEST_F(TokenRefreshTimerTest, ARejectionOnTheThirdAttemptStopsTheTimer) {
  authorization::StoredAuth auth = sign_in(100s);
  // The service does not know this token. The two scripted 500 answers hide that at first, and the
  // third attempt reaches the ordinary handling, which rejects it.
  auth.refresh_token = "refresh-unknown";
  signed_in_as(auth);
  fake_.script("POST", std::string(kTokenPath),
               testing::ScriptedAnswer::status(500, "busy").repeat(2));
  // Started as a real timer instead of a direct call, because the test has to see the rejection
  // stop it.
  start_token_refresh_timer(app());
  ASSERT_TRUE(state_->is_timer_running(timers::token_refresh_timer_id()));

  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(timers::kTokenRefreshTimerPeriod);
  for (int wait = 0; wait < 2; ++wait) {
    ASSERT_TRUE(log_.wait_for(Level::Warn, kLifecycleTarget, kTransient));
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    clock_.advance(kRefreshRetryWait);
  }
  // The tick runs on the timer's side, so the checks below have to wait until the timer has ended.
  ASSERT_TRUE(log_.wait_for(Level::Info, timers::kTimersTarget, "Timer stopped"));

  // The rejection is not counted as transient: there is no "3/5", and the remaining attempts are
  // not made.
  EXPECT_THAT(transient_attempts(), ElementsAre("1/5", "2/5"));
  EXPECT_TRUE(log_.contains(Level::Warn, kLifecycleTarget,
                            "Refresh token rejected, stopping refresh timer"));
  EXPECT_TRUE(log_.contains(Level::Info, timers::kTimersTarget, "Timer cancelled"));
  EXPECT_FALSE(state_->is_timer_running(timers::token_refresh_timer_id()));
  EXPECT_EQ(events_->names(), std::vector<std::string>{"auth-expired"});
  EXPECT_EQ(state_->get_current_auth(), auth);  // the coordinator leaves the sign-in alone
}

TEST_F(TokenRefreshTimerTest, ARefreshByAnotherTaskDuringAWaitEndsTheRetries) {
  signed_in_as(sign_in(100s));
  // Only the first answer fails, so the other caller's refresh below goes through.
  fake_.script("POST", std::string(kTokenPath), testing::ScriptedAnswer::status(500).repeat(1));
  std::jthread tick([&] { token_refresh_tick(app()); });
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  // Another caller refreshes meanwhile.
  EXPECT_EQ(session::refresh_after_unauthorized(app(), testing::kAccessToken),
            session::RefreshOutcome::Refreshed);
  // The refresh above must be finished before the clock moves, since the waking tick then finds a
  // changed token and ends without another attempt.
  clock_.advance(kRefreshRetryWait);
  tick.join();
  EXPECT_TRUE(
      log_.contains(Level::Debug, kLifecycleTarget, "Token was already refreshed by another task"));
  // The one transient failure was made good by the other caller, so the frontend is told nothing.
  EXPECT_TRUE(events_->names().empty());
}

TEST_F(TokenRefreshTimerTest, ASecondStartOnlyWarns) {
  start_token_refresh_timer(app());
  start_token_refresh_timer(app());
  auto warning = log_.find(Level::Warn, kLifecycleTarget, "Failed to start token refresh timer");
  ASSERT_TRUE(warning);
  EXPECT_EQ(testing::LogCapture::field(*warning, "error"),
            "Timer Custom(\"token_refresh\") is already running");
  // No run at once: the first tick comes one period after the start.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_EQ(clock_.next_deadline(), clock_.steady_now() + timers::kTokenRefreshTimerPeriod);
}

}  // namespace
}  // namespace kestro::commands
