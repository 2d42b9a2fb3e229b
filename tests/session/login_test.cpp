// Session start against real parts: the database in the app-group container, the timers,
// the installation registration at the fake service, and the refusals that keep a failed
// sign-in from leaving a half-open session behind.
#include "session/login.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/app_fixture/app_fixture.h"
#include "timers/timers.h"

namespace kestro::session {
namespace {

using log::Level;
using namespace std::chrono_literals;

class LoginTest : public testing::AppFixture {
 protected:
  // Called here and not left to the base class, because the sync hook increments `sync_cycles_`,
  // which is gone once this destructor has finished.
  ~LoginTest() override { finish(); }

  Status establish(const authorization::StoredAuth& auth) {
    return establish_session(app(), auth.auth_token, auth.expires_at, auth.user_id, auth.user_email,
                             auth.refresh_token);
  }

  // Of the timers only the sync timer is checked, since one failure case registers the heartbeat
  // timer itself before it signs in.
  void expect_signed_out_without_session() {
    EXPECT_FALSE(state_->get_current_auth());
    EXPECT_FALSE(state_->has_db_pool());
    EXPECT_FALSE(state_->is_timer_running(state::TimerId::sync_timer()));
  }

  std::atomic<int> sync_cycles_{0};
};

TEST_F(LoginTest, ASessionHasItsSignInDatabaseTimersAndRegistration) {
  // Set before the session starts, because the sync timer runs its first cycle without waiting a
  // period.
  hooks_.sync_cycle = [this](const app::AppHandle&) { ++sync_cycles_; };
  const authorization::StoredAuth auth = sign_in();
  ASSERT_TRUE(establish(auth)) << log_.dump();

  EXPECT_EQ(state_->get_current_auth(), auth);
  ASSERT_TRUE(state_->has_db_pool());
  auto connection = state_->get_pooled_connection();
  EXPECT_TRUE(connection);
  connection.reset();
  EXPECT_TRUE(std::filesystem::exists(container() / "u1" / "sync_v1.db"));
  EXPECT_TRUE(state_->is_timer_running(state::TimerId::sync_timer()));
  EXPECT_TRUE(state_->is_timer_running(state::TimerId::heartbeat_timer()));

  // The installation is registered on a task of its own, with the bearer token and version.
  auto install = fake_.wait_for_request(1);
  // The request is dereferenced below, so a registration that never arrives must end the test
  // here.
  ASSERT_TRUE(install);
  EXPECT_EQ(install->path, "/v1.0/user/apps/install");
  EXPECT_EQ(install->header("authorization"), "Bearer access-a");
  EXPECT_EQ(install->form_value("app_version"), "1.2.3");

  // The sync cycle ran once at once; the heartbeat waits its first period.
  ASSERT_TRUE(clock_.wait_for_sleepers(2));
  // Read only after two sleepers were seen: the sync loop is then past its first cycle and
  // waiting, so the count has settled at 1.
  EXPECT_EQ(sync_cycles_.load(), 1);
  EXPECT_EQ(requests_to("/v1.0/user/apps/heartbeat"), 0u);
  // One full period makes the heartbeat due. Its request is the second in total, after the
  // installation, hence the wait for 2.
  clock_.advance(timers::kHeartbeatTimerPeriod);
  EXPECT_TRUE(fake_.wait_for_request(2));
  EXPECT_EQ(requests_to("/v1.0/user/apps/heartbeat"), 1u);
}

TEST_F(LoginTest, ASecondSignInIsRefusedAndChangesNothing) {
  const authorization::StoredAuth first = sign_in();
  ASSERT_TRUE(establish(first));
  auto before = state_->get_pooled_connection();
  ASSERT_TRUE(before);
  before.reset();

  authorization::StoredAuth other = sign_in();
  // User id and token both differ from the first sign-in, so a partial takeover would show in the
  // stored sign-in or as a "u2" folder.
  other.user_id = "u2";
  other.auth_token = "access-other";
  auto again = establish(other);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Already logged in.");
  EXPECT_EQ(state_->get_current_auth(), first);
  EXPECT_TRUE(state_->has_db_pool());
  // The refusal comes before any database folder is made for the second user.
  EXPECT_FALSE(std::filesystem::exists(container() / "u2"));
  EXPECT_TRUE(state_->is_timer_running(state::TimerId::sync_timer()));
}

TEST_F(LoginTest, RacingSignInsHaveOneWinnerAndTheLosersNameTheRace) {
  // With no usable container every attempt fails after it installed its sign-in and undoes
  // it, so the race can be run again and again until an attempt loses the swap itself.
  const std::string home_file = (home_ / "not-a-folder").string();
  // HOME becomes a regular file, under which no directory can be created. It is changed before the
  // threads start, as setenv must not run beside threads that read the environment.
  std::ofstream(home_file) << "x";
  ::setenv("HOME", home_file.c_str(), 1);

  app();  // built once, here, before the racers use it
  std::set<std::string> messages;
  for (int round = 0;
       round < 2000 && !messages.contains("Multiple login attempts made at same time"); ++round) {
    constexpr int kRacers = 4;
    // Releases the racers together, after each has prepared its sign-in, to make overlapping swaps
    // more likely.
    std::barrier start(kRacers);
    // Sized up front with one slot per racer, so the threads write separate elements and need no
    // lock.
    std::vector<std::string> outcomes(kRacers);
    {
      // The inner scope joins the racers before their outcomes are read.
      std::vector<std::jthread> racers;
      for (int i = 0; i < kRacers; ++i) {
        // `i` is captured by value because the loop changes it while the thread runs; everything
        // else captured outlives the threads.
        racers.emplace_back([&, i] {
          authorization::StoredAuth auth = sign_in();
          auth.user_id = "u" + std::to_string(i);
          start.arrive_and_wait();
          auto result = establish(auth);
          outcomes[static_cast<std::size_t>(i)] = result ? "ok" : result.error().message();
        });
      }
    }
    for (const std::string& outcome : outcomes) {
      // A racer either finds another's sign-in already installed, loses the swap, or wins it and
      // then fails for lack of a container. "ok" is not accepted, as no attempt can complete here.
      EXPECT_THAT(outcome, ::testing::AnyOf("Already logged in.",
                                            "Multiple login attempts made at same time",
                                            "App group container not available for DB path"));
      messages.insert(outcome);
    }
    // Also the precondition of the next round: a sign-in left behind would turn every later
    // attempt into "Already logged in.".
    expect_signed_out_without_session();
  }
  // Fails if none of the 2000 rounds produced a lost swap, so the test cannot pass without having
  // met the race.
  EXPECT_TRUE(messages.contains("Multiple login attempts made at same time"));
}

TEST_F(LoginTest, AFailureAfterTheSignInWasInstalledUndoesTheSession) {
  // `arrange` sets up the obstacle before the sign-in, and `message` is only the beginning of the
  // expected error.
  struct Case {
    const char* name;
    std::string user_id;
    std::function<void()> arrange;
    std::string message;
  };
  // The last user id, "..", would name the container's parent if it were joined to the path, so it
  // must be rejected as a folder name.
  const Case cases[] = {
      {"database folder is a file", "u1",
       [this] { std::ofstream(container() / "u1") << "in the way"; },
       "Failed to create database directory: "},
      {"heartbeat already running", "u1",
       [this] { state_->register_timer(state::TimerId::heartbeat_timer()); },
       "Timer HeartbeatTimer is already running"},
      {"user id unusable as a folder", "..", [] {},
       "User id cannot be used as a database folder name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    authorization::StoredAuth auth = sign_in();
    auth.user_id = c.user_id;
    auto result = establish(auth);
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().message(), ::testing::StartsWith(c.message));
    expect_signed_out_without_session();
    // Each case must leave nothing for the next: a heartbeat timer still registered would refuse
    // the final sign-in, and a file still named "u1" would block the database folder. Both calls
    // are harmless when there is nothing to remove.
    state_->stop_timer(state::TimerId::heartbeat_timer());
    std::filesystem::remove_all(container() / "u1");
  }
  // A sign-in after the failures is not refused as "Already logged in.".
  ASSERT_TRUE(establish(sign_in())) << log_.dump();
}

TEST_F(LoginTest, AFailedRegistrationIsOnlyAWarning) {
  fake_.script("POST", "/v1.0/user/apps/install",
               testing::ScriptedAnswer::answer(testing::FakeResponse::json(
                   R"({"result":false,"error":{"code":1650,"text":"Nope"}})", 400)));
  ASSERT_TRUE(establish(sign_in()));
  // The registration runs on its own task, so its warning may come after `establish` has returned.
  ASSERT_TRUE(log_.wait_for(Level::Warn, kLoginTarget, "Failed to register app install"));
  auto warning = log_.find(Level::Warn, kLoginTarget, "Failed to register app install");
  EXPECT_TRUE(testing::LogCapture::field(*warning, "error"));
  EXPECT_TRUE(state_->get_current_auth());
  // "access-a" is the bearer token of this sign-in; neither the failed request nor its warning may
  // carry it into the log.
  EXPECT_FALSE(log_.contains_message("access-a")) << log_.dump();
}

}  // namespace
}  // namespace kestro::session
