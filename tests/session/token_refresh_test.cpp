// The token refresh coordinator against the fake service's token route: one request for many
// callers, the outcomes without a request, rejection and transport failure, and a sign-in
// change while the request is in flight.
#include "session/token_refresh.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "authorization/store.h"
#include "session/logout.h"
#include "support/app_fixture/app_fixture.h"

namespace kestro::session {
namespace {

using log::Level;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

constexpr std::string_view kTokenPath = "/v1.0/oauth/token";

class TokenRefreshTest : public testing::AppFixture {
 protected:
  void signed_in_as(const authorization::StoredAuth& auth) {
    ASSERT_TRUE(state_->replace_auth_if_unchanged(std::nullopt, auth));
  }

  // Holds the next token request until `release_hangs`, then answers new tokens.
  void hold_next_refresh() {
    auto held = testing::ScriptedAnswer::answer(testing::FakeResponse::json(
        R"({"result":true,"access_token":"access-new","token_type":"Bearer",)"
        R"("expires_in":3600,"refresh_token":"refresh-new"})"));
    held.hang = true;
    fake_.script("POST", std::string(kTokenPath), held);
  }
};

TEST_F(TokenRefreshTest, ConcurrentCallersWithOneTokenShareOneRefresh) {
  const authorization::StoredAuth auth = sign_in(60s);
  signed_in_as(auth);
  hold_next_refresh();

  RefreshOutcome first{};
  RefreshOutcome second{};
  std::jthread a([&] { first = refresh_after_unauthorized(app(), "access-a"); });
  ASSERT_TRUE(fake_.wait_for_held(1));
  std::jthread b([&] { second = refresh_after_unauthorized(app(), "access-a"); });
  // Bounded, so that a second caller that never queues fails the test instead of hanging it.
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (state_->token_refresh_lock().waiting() < 1 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(1ms);
  }
  const bool second_queued = state_->token_refresh_lock().waiting() >= 1;
  fake_.release_hangs();
  a.join();
  b.join();
  EXPECT_TRUE(second_queued);

  EXPECT_THAT((std::vector{first, second}),
              UnorderedElementsAre(RefreshOutcome::Refreshed, RefreshOutcome::AlreadyRefreshed));
  ASSERT_EQ(requests_to(kTokenPath), 1u);  // the request read below must exist
  EXPECT_EQ(fake_.requests().back().form_value("refresh_token"), "refresh-a");

  const auto now = state_->get_current_auth();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->auth_token, "access-new");
  EXPECT_EQ(now->refresh_token, "refresh-new");
  EXPECT_EQ(now->user_id, auth.user_id);
  EXPECT_EQ(now->user_email, auth.user_email);
  EXPECT_EQ(now->expires_at, clock_.utc_now() + 3600s);
  // Saved in the primary store and the app-group copy.
  auto stored = authorization::load_stored_auth(app().auth_stores());
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, *now);
  EXPECT_TRUE(std::filesystem::exists(container() / "auth.json"));
  EXPECT_TRUE(
      log_.contains(Level::Info, kTokenRefreshTarget, "401-triggered token refresh succeeded"));
  EXPECT_FALSE(log_.contains_message("access-new"));
  EXPECT_FALSE(log_.contains_message("refresh-new"));
}

TEST_F(TokenRefreshTest, OutcomesDecidedWithoutARequest) {
  struct Case {
    const char* name;
    std::optional<authorization::StoredAuth> signed_in;
    std::string failed_token;
    RefreshOutcome outcome;
    Level level;
    const char* message;
  };
  authorization::StoredAuth without_refresh = sign_in();
  without_refresh.refresh_token.clear();
  const Case cases[] = {
      {"signed out", std::nullopt, "access-a", RefreshOutcome::Rejected, Level::Debug,
       "Already logged out, nothing to refresh"},
      {"token replaced meanwhile", sign_in(), "access-old", RefreshOutcome::AlreadyRefreshed,
       Level::Debug, "Token already refreshed by another task"},
      {"no refresh token", without_refresh, "access-a", RefreshOutcome::Rejected, Level::Warn,
       "No refresh token available, cannot refresh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_->clear_auth();
    if (c.signed_in) signed_in_as(*c.signed_in);
    log_.clear();
    EXPECT_EQ(refresh_after_unauthorized(app(), c.failed_token), c.outcome);
    EXPECT_EQ(log_.count(c.level, kTokenRefreshTarget, c.message), 1u) << log_.dump();
    EXPECT_EQ(state_->get_current_auth(), c.signed_in);
  }
  EXPECT_EQ(requests_to(kTokenPath), 0u);
  EXPECT_EQ(events_->count("auth-expired"), 0u);
}

TEST_F(TokenRefreshTest, ARefusedRefreshTokenEmitsAuthExpiredOnceAndKeepsTheSignIn) {
  authorization::StoredAuth auth = sign_in();
  auth.refresh_token = "refresh-unknown";
  signed_in_as(auth);
  EXPECT_EQ(refresh_after_unauthorized(app(), "access-a"), RefreshOutcome::Rejected);
  EXPECT_EQ(requests_to(kTokenPath), 1u);
  ASSERT_EQ(events_->names(), std::vector<std::string>{"auth-expired"});  // read below
  EXPECT_FALSE(events_->events()[0].payload);
  EXPECT_EQ(state_->get_current_auth(), auth);
  auto warning =
      log_.find(Level::Warn, kTokenRefreshTarget, "Refresh token rejected, auth expired");
  ASSERT_TRUE(warning);
  EXPECT_EQ(testing::LogCapture::field(*warning, "reason"), "Unknown refresh token");
}

TEST_F(TokenRefreshTest, AnUnreachableServiceIsATransientNetworkError) {
  const authorization::StoredAuth auth = sign_in();
  signed_in_as(auth);
  fake_.script("POST", std::string(kTokenPath), testing::ScriptedAnswer::close().repeat(2));
  EXPECT_EQ(refresh_after_unauthorized(app(), "access-a"), RefreshOutcome::NetworkError);
  EXPECT_EQ(state_->get_current_auth(), auth);
  EXPECT_TRUE(log_.contains(Level::Warn, kTokenRefreshTarget, "Token refresh network error"));
  EXPECT_EQ(events_->count("auth-expired"), 0u);
  // The next caller with the same token tries again (once the scripted drops are used up;
  // whether the transport retried a drop is its own business).
  RefreshOutcome later = RefreshOutcome::NetworkError;
  for (int i = 0; i < 3 && later == RefreshOutcome::NetworkError; ++i) {
    later = refresh_after_unauthorized(app(), "access-a");
  }
  EXPECT_EQ(later, RefreshOutcome::Refreshed);
}

TEST_F(TokenRefreshTest, ALogoutDuringTheRequestWinsOverItsResult) {
  signed_in_as(sign_in());
  hold_next_refresh();
  RefreshOutcome outcome{};
  std::jthread caller([&] { outcome = refresh_after_unauthorized(app(), "access-a"); });
  ASSERT_TRUE(fake_.wait_for_held(1));
  state_->clear_auth();
  fake_.release_hangs();
  caller.join();
  EXPECT_EQ(outcome, RefreshOutcome::AlreadyRefreshed);
  EXPECT_FALSE(state_->get_current_auth());
  EXPECT_TRUE(log_.contains(Level::Warn, kTokenRefreshTarget,
                            "Login state changed during refresh, discarding refreshed token"));
  auto stored = authorization::load_stored_auth(app().auth_stores());
  ASSERT_TRUE(stored);
  EXPECT_FALSE(*stored);
}

// A sync request refused after logout revoked the token refreshes it while the logout runs:
// whichever ends first, the logout leaves no sign-in behind, neither installed nor stored (a
// stored one would sign the user in again at the next start). The two meet in a few
// milliseconds' window, so the race is run a number of times.
TEST_F(TokenRefreshTest, ARefreshEndingDuringALogoutLeavesNoSignInStored) {
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    const authorization::StoredAuth auth = sign_in();
    ASSERT_TRUE(authorization::persist_stored_auth(app().auth_stores(), auth));
    signed_in_as(auth);
    hold_next_refresh();
    std::jthread refresh([&] { (void)refresh_after_unauthorized(app(), "access-a"); });
    ASSERT_TRUE(fake_.wait_for_held(1));
    std::jthread ending([&] { (void)logout(app()); });
    fake_.release_hangs();
    refresh.join();
    ending.join();

    EXPECT_FALSE(state_->get_current_auth());
    auto stored = authorization::load_stored_auth(app().auth_stores());
    ASSERT_TRUE(stored);
    ASSERT_FALSE(*stored) << "a refreshed sign-in was stored after the logout";
  }
}

}  // namespace
}  // namespace kestro::session
