// The start-up restore of a stored sign-in on the manual clock: the 300 s margin, what a
// restore writes and removes, and the stored sign-in kept when nothing can be done with it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "authorization/store.h"
#include "commands/lifecycle/lifecycle.h"
#include "support/app_fixture/app_fixture.h"
#include "timers/timers.h"

namespace kestro::commands {
namespace {

using log::Level;
using namespace std::chrono_literals;

// Puts a sign-in into the store, runs restore_stored_auth_at_startup() on the manual clock and
// checks what is left behind. A successful restore shows in several places at once: the current
// sign-in, the database pool, three running timers and an auth.json in the container. The failing
// cases check that no session remains and whether the stored value was cleared or kept. Expiry
// times are relative to the manual clock, so the limits can be tested to the second.
class RestoreTest : public testing::AppFixture {
 protected:
  ~RestoreTest() override { finish(); }

  void store(const authorization::StoredAuth& auth) {
    ASSERT_TRUE(authorization::save_auth_to_file_store(app().auth_stores(), auth));
  }
  // A load error is a test failure in its own right, so an empty result without a recorded failure
  // means that nothing is stored.
  std::optional<authorization::StoredAuth> stored() {
    auto loaded = authorization::load_stored_auth(app().auth_stores());
    EXPECT_TRUE(loaded) << loaded.error().message();
    return loaded ? *loaded : std::nullopt;
  }
  // Looks at three separate traces of a session, so one that was set up only in part is noticed as
  // well.
  void expect_no_session() {
    EXPECT_FALSE(state_->get_current_auth());
    EXPECT_FALSE(state_->has_db_pool());
    EXPECT_FALSE(state_->is_timer_running(timers::token_refresh_timer_id()));
  }
};

TEST_F(RestoreTest, ASignInExpiringWithinTheMarginIsClearedWithoutARefresh) {
  // The margin includes its limit: 300 s left is already too little, while the next test shows
  // that 301 s is enough.
  for (const auto valid_for : {300s, 299s, 0s, -60s}) {
    SCOPED_TRACE(valid_for.count());
    // Without this, the warning of an earlier pass would satisfy the check of a later one.
    log_.clear();
    store(sign_in(valid_for));
    EXPECT_FALSE(restore_stored_auth_at_startup(app()));
    EXPECT_TRUE(log_.contains(Level::Warn, kLifecycleTarget, "Stored auth has expired, clearing"));
    EXPECT_FALSE(stored());
    expect_no_session();
  }
  // Counted after all four passes: none of them contacted the service to save the sign-in.
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(RestoreTest, ASignInExpiringLaterBecomesASession) {
  const authorization::StoredAuth auth = sign_in(301s);
  store(auth);
  // The marker is planted beforehand so that its removal by the restore can be observed.
  std::ofstream(container() / "initial_sync_complete") << "";
  EXPECT_FALSE(std::filesystem::exists(container() / "auth.json"));

  EXPECT_TRUE(restore_stored_auth_at_startup(app())) << log_.dump();

  auto restored = log_.find(Level::Info, kLifecycleTarget, "Restored auth session");
  ASSERT_TRUE(restored);
  EXPECT_EQ(testing::LogCapture::field(*restored, "user_email"), "user@example.com");
  EXPECT_TRUE(std::filesystem::exists(container() / "auth.json"));
  EXPECT_FALSE(std::filesystem::exists(container() / "initial_sync_complete"));
  EXPECT_EQ(state_->get_current_auth(), auth);
  EXPECT_TRUE(state_->has_db_pool());
  EXPECT_TRUE(state_->is_timer_running(state::TimerId::sync_timer()));
  EXPECT_TRUE(state_->is_timer_running(state::TimerId::heartbeat_timer()));
  EXPECT_TRUE(state_->is_timer_running(timers::token_refresh_timer_id()));
  // Restoring only reads the stored sign-in; it remains stored with the same contents.
  EXPECT_EQ(stored(), auth);
  // The access token must not reach the log, not even as part of another message.
  EXPECT_FALSE(log_.contains_message("access-a"));
}

TEST_F(RestoreTest, TheRestoredSessionIsRefreshedByTheFirstTokenRefreshTick) {
  // 500 s lies between the two limits: more than the 300 s that a restore demands, and within the
  // 600 s in which a tick refreshes.
  store(sign_in(500s));
  ASSERT_TRUE(restore_stored_auth_at_startup(app()));
  // Sync, heartbeat and token refresh wait on the clock.
  ASSERT_TRUE(clock_.wait_for_sleepers(3));
  // The clock may move only once the timers are asleep. A timer that went to sleep after the jump
  // would count its period from the later time and not wake.
  clock_.advance(timers::kTokenRefreshTimerPeriod);
  ASSERT_TRUE(
      log_.wait_for(Level::Info, kLifecycleTarget, "Timer-triggered token refresh succeeded"));
  auto now = state_->get_current_auth();
  ASSERT_TRUE(now);
  EXPECT_NE(now->auth_token, "access-a");
  // The new tokens are saved as well as used, so the next start would find them.
  EXPECT_EQ(stored(), now);
}

TEST_F(RestoreTest, NothingStoredMeansNoSessionAndNothingWritten) {
  EXPECT_FALSE(restore_stored_auth_at_startup(app()));
  EXPECT_TRUE(log_.contains(Level::Debug, kLifecycleTarget, "No stored auth found"));
  EXPECT_FALSE(std::filesystem::exists(container() / "auth.json"));
  expect_no_session();
}

TEST_F(RestoreTest, AnUnreadableStoredValueIsLoggedAndKept) {
  auto opened = stores_->open("auth.json");
  ASSERT_TRUE(opened);
  // A well-formed object that has a token but lacks the rest of a sign-in: the store itself can be
  // read, and it is the parsing of the value that fails.
  json::Value broken = json::Value::object();
  broken.add("auth_token", "access-a");
  (*opened)->set("auth", broken);
  ASSERT_TRUE((*opened)->save());

  EXPECT_FALSE(restore_stored_auth_at_startup(app()));
  auto error = log_.find(Level::Error, kLifecycleTarget, "Failed to load stored auth");
  ASSERT_TRUE(error);
  EXPECT_THAT(testing::LogCapture::field(*error, "error").value_or(""),
              ::testing::HasSubstr("Failed to parse stored auth"));
  EXPECT_EQ((*opened)->get("auth"), broken);
  expect_no_session();
}

TEST_F(RestoreTest, ASessionThatCannotBeEstablishedKeepsTheStoredSignIn) {
  const authorization::StoredAuth auth = sign_in(3600s);
  store(auth);
  // Taking the heartbeat timer's place beforehand makes setting up the session fail part of the
  // way through.
  state_->register_timer(state::TimerId::heartbeat_timer());
  EXPECT_FALSE(restore_stored_auth_at_startup(app()));
  EXPECT_EQ(stored(), auth);
  // The copy in the container outlives the failure, whereas the current sign-in, the pool and the
  // token refresh timer must be gone.
  EXPECT_TRUE(std::filesystem::exists(container() / "auth.json"));
  expect_no_session();
}

}  // namespace
}  // namespace kestro::commands
