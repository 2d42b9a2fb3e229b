// Session end against real parts: what stops, what stays, the revocation at the fake service,
// the domain removal on the recording system and the stored sign-in.
#include "session/logout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "authorization/store.h"
#include "session/login.h"
#include "support/app_fixture/app_fixture.h"
#include "timers/timers.h"

namespace kestro::session {
namespace {

using log::Level;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

class LogoutTest : public testing::AppFixture {
 protected:
  // Ends the fixture's work while the derived object is still whole, as in the other session
  // tests.
  ~LogoutTest() override { finish(); }

  // A full session with everything logout must clear or leave alone.
  void start_session() {
    const authorization::StoredAuth auth = sign_in();
    ASSERT_TRUE(authorization::persist_stored_auth(app().auth_stores(), auth));
    ASSERT_TRUE(establish_session(app(), auth.auth_token, auth.expires_at, auth.user_id,
                                  auth.user_email, auth.refresh_token));
    // Together with the sync and heartbeat timers of `establish_session` five timers now run.
    // Logout must stop four of them and leave the update check.
    ASSERT_TRUE(timers::start_timer(app(), timers::token_refresh_timer_id(), 300s, false, {}));
    ASSERT_TRUE(timers::start_timer(app(), timers::credit_usage_timer_id(), 1800s, false, {}));
    ASSERT_TRUE(timers::start_timer(app(), state::TimerId::update_check(), 14400s, false, {}));
    // The values set from here on differ from those of a fresh state, so each check after logout
    // can tell a cleared value from one that was never set.
    state_->set_org_credit_usage("o1", state::CreditUsage{});
    state_->mark_credits_fetched("o1");
    state_->set_last_event_timestamp("2026-01-01T00:00:00.000000Z");
    state_->sync_paused().store(true);
    std::ofstream(container() / "initial_sync_complete") << "";
  }
};

TEST_F(LogoutTest, EndsTheSessionAndKeepsWhatIsNotTheSessions) {
  start_session();
  // Taken before the logout, as a running poll task would hold them; a token fetched afterwards
  // would not show whether such a task was told to stop.
  const runtime::CancellationToken long_poll = state_->long_poll_token();
  const runtime::CancellationToken events_poll = state_->events_poll_token();

  ASSERT_TRUE(logout(app()));

  for (const state::TimerId& id :
       {state::TimerId::sync_timer(), state::TimerId::heartbeat_timer(),
        timers::token_refresh_timer_id(), timers::credit_usage_timer_id()}) {
    EXPECT_FALSE(state_->is_timer_running(id)) << id.debug_text();
  }
  EXPECT_TRUE(state_->is_timer_running(state::TimerId::update_check()));
  EXPECT_FALSE(state_->get_current_auth());
  EXPECT_FALSE(state_->has_db_pool());
  EXPECT_FALSE(state_->get_pooled_connection());
  EXPECT_TRUE(state_->get_credit_usage_map().empty());
  // `start_session` marked this organisation as just fetched and the clock has not moved since, so
  // a due refresh means the mark itself was dropped.
  EXPECT_TRUE(state_->should_refresh_credits("o1"));
  EXPECT_FALSE(state_->get_last_event_timestamp());
  EXPECT_TRUE(long_poll.is_cancelled());
  EXPECT_TRUE(events_poll.is_cancelled());
  EXPECT_TRUE(state_->sync_paused().load());  // not the session's

  // The token was revoked at the service.
  std::size_t revokes = 0;
  // Other requests, such as the installation's, arrive from their own tasks in no fixed position,
  // so the revocation is picked out by path.
  for (const auto& request : fake_.requests()) {
    if (request.path != "/v1.0/oauth/revoke") continue;
    ++revokes;
    EXPECT_EQ(request.form_value("token"), "access-a");
  }
  EXPECT_EQ(revokes, 1u);
  // The domain was removed, with its marker.
  EXPECT_EQ(system_->arguments_of("remove").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(container() / "initial_sync_complete"));
  // The stored sign-in and its app-group copy are gone.
  auto stored = authorization::load_stored_auth(app().auth_stores());
  // Two levels: the outer result says that the stores could be read, the inner optional that they
  // hold no sign-in. A read error must not pass for an empty store.
  ASSERT_TRUE(stored);
  EXPECT_FALSE(*stored);
  EXPECT_FALSE(std::filesystem::exists(container() / "auth.json"));

  EXPECT_TRUE(log_.contains(Level::Info, kLogoutTarget, "Handling logout"));
  EXPECT_TRUE(log_.contains(Level::Info, kLogoutTarget, "Logout completed successfully"));
  EXPECT_FALSE(log_.contains_message("access-a"));

  // The session's four timer loops end; UpdateCheck's keeps waiting.
  for (int i = 0;
       i < 10000 && (log_.count(Level::Info, timers::kTimersTarget, "Timer stopped") < 4 ||
                     app().tasks().running() > 1);
       ++i) {
    // Logout cancels the loops but they end on their own threads. Both the log lines and the task
    // count are awaited, for at most 10000 sleeps of 1 ms.
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(log_.count(Level::Info, timers::kTimersTarget, "Timer stopped"), 4u) << log_.dump();
  // The one task left is the update check's loop.
  EXPECT_EQ(app().tasks().running(), 1u);
}

TEST_F(LogoutTest, WhileSignedOutSendsNoRevocationAndRunsEveryOtherStep) {
  // No session was started, so the marker is made by hand to show that the cleanup does not depend
  // on a sign-in.
  std::ofstream(container() / "initial_sync_complete") << "";
  ASSERT_TRUE(logout(app()));
  // Without a sign-in there is no token to revoke, yet the domain removal below is still requested
  // once.
  EXPECT_EQ(requests_to("/v1.0/oauth/revoke"), 0u);
  EXPECT_EQ(system_->arguments_of("remove").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(container() / "initial_sync_complete"));
  EXPECT_TRUE(log_.contains(Level::Info, kLogoutTarget, "Logout completed successfully"));
}

TEST_F(LogoutTest, FailuresOfTheServiceAndTheDomainOnlyLog) {
  start_session();
  // Two dropped connections are scripted, so a single retry by the transport fails as well.
  fake_.script("POST", "/v1.0/oauth/revoke", testing::ScriptedAnswer::close().repeat(2));
  system_->set_remove(platform::fileprovider::Behaviour{platform::fileprovider::Reply::Fail, {}});
  // Logout still reports success: neither the failed revocation nor the failed domain removal may
  // keep the user signed in.
  ASSERT_TRUE(logout(app()));
  EXPECT_TRUE(
      log_.contains(Level::Warn, kLogoutTarget, "Failed to remove File Provider domain on logout"));
  EXPECT_FALSE(state_->get_current_auth());
  EXPECT_FALSE(state_->has_db_pool());
  EXPECT_FALSE(state_->is_timer_running(state::TimerId::sync_timer()));
}

TEST_F(LogoutTest, ASignInAfterLogoutStartsANewSession) {
  start_session();
  ASSERT_TRUE(logout(app()));
  const authorization::StoredAuth auth = sign_in();
  ASSERT_TRUE(establish_session(app(), auth.auth_token, auth.expires_at, auth.user_id,
                                auth.user_email, auth.refresh_token));
  EXPECT_TRUE(state_->is_timer_running(state::TimerId::sync_timer()));
  EXPECT_TRUE(state_->is_timer_running(state::TimerId::heartbeat_timer()));
  // This timer was started by `start_session` and not by `establish_session`, so its absence shows
  // that logout stopped it and that the new session did not bring it back.
  EXPECT_FALSE(state_->is_timer_running(timers::credit_usage_timer_id()));
  EXPECT_TRUE(state_->has_db_pool());
}

}  // namespace
}  // namespace kestro::session
