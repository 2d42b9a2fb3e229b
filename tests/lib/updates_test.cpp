// The update paths against a manifest server on 127.0.0.1 with a key pair made for the test:
// the automatic check and install with its waits on the manual clock, the two commands, the
// single flight, and what happens to sync around an install.
#include "lib/updates.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "core/json/writer.h"
#include "kestro/api/http/client.h"
#include "support/app_fixture/app_fixture.h"
#include "support/update_server/update_server.h"
#include "timers/timers.h"

namespace kestro::lib {
namespace {

using log::Level;
using namespace std::chrono_literals;

// Runs the check and install functions with services whose effects are recorded instead of carried
// out: installs keep the archive's bytes, notifications their text, restarts a count. A test sets
// the server's answer, starts the sync timer where sync matters, runs one path, then compares the
// records, the emitted events, the log and the sync state. The automatic path runs on a thread of
// its own while the test's thread moves the manual clock, so the two recording lists are guarded
// by mutex_ and the restart count is atomic. The updater is built anew from the current endpoint
// and key_, which lets a test change key_ between two calls.
class UpdatesTest : public testing::AppFixture {
 protected:
  UpdatesTest() {
    // Reads key_ at the time of the call, not when the fixture is built: after key_.clear() the
    // next check or install reports "Updater not available", and putting the key back makes the
    // updater usable again.
    services_.make_updater = [this]() -> Result<shell::Updater> {
      auto client = api::http::Client::create();
      if (!client) return fail(client.error());
      shell::UpdaterConfig config;
      config.endpoint = server_.endpoint();
      config.public_key = key_;
      // The version every offer is compared with: "0.4.0" counts as newer, while
      // offer_nothing_newer("0.3.3") leads to no update.
      config.current_version = "0.3.3";
      config.staging_dir = home_.path();
      // 1024 * 1024 is 1048576, the number the endless archive test looks for in the error text;
      // change both together.
      config.max_archive_bytes = 1024 * 1024;  // the test's archives are a few bytes
      // Stands in for the real install step. It copies the contents rather than the path, because
      // the staged file need not outlive the install, and a test can then compare the bytes with
      // server_.archive().
      return shell::Updater::create(config, *client,
                                    [this](const std::filesystem::path& archive) -> Status {
                                      std::ifstream in(archive, std::ios::binary);
                                      std::ostringstream bytes;
                                      bytes << in.rdbuf();
                                      std::lock_guard lock(mutex_);
                                      installed_.push_back(bytes.str());
                                      return ok();
                                    });
    };
    // Title and body are joined with "|" so that one string comparison covers both. It reports a
    // failure each time, so the install test also shows that a failed notification does not stop
    // the install.
    services_.notify = [this](std::string_view title, std::string_view body) -> Status {
      std::lock_guard lock(mutex_);
      notifications_.push_back(std::string(title) + "|" + std::string(body));
      return fail("no notification service");  // a failure changes nothing
    };
    services_.restart = [this] { restarts_++; };
  }
  // Called in this destructor's body because the members below are destroyed right after it, and
  // the callbacks in services_ use them through the captured this.
  ~UpdatesTest() override { finish(); }

  void start_sync_timer() {
    // A failed ASSERT here returns from this helper only; the calling test goes on with the
    // failure recorded.
    ASSERT_TRUE(timers::start_sync_timer(app(), state::TimerId::sync_timer()));
  }
  bool sync_timer_running() { return state_->is_timer_running(state::TimerId::sync_timer()); }
  // Passes nullopt as the auth it expects to replace, so a test that signs in more than once
  // clears the auth first.
  void sign_in_now() { state_->replace_auth_if_unchanged(std::nullopt, sign_in()); }

  // Returns a copy made under the lock, so the caller can compare it while the callbacks may still
  // append.
  std::vector<std::string> installed() {
    std::lock_guard lock(mutex_);
    return installed_;
  }
  std::vector<std::string> notifications() {
    std::lock_guard lock(mutex_);
    return notifications_;
  }
  // Looks at the first event of that name. "not emitted" and "none" keep a missing event apart
  // from one sent without a payload.
  std::string payload_of(std::string_view event) {
    for (const auto& e : events_->events()) {
      if (e.name == event) return e.payload ? json::write_value(*e.payload) : "none";
    }
    return "not emitted";
  }

  // Runs the automatic path on a thread of its own; its 60 s wait is passed on the clock.
  void run_automatic_path() {
    // The path blocks in its install wait until the manual clock moves, so it cannot run on the
    // thread that moves the clock.
    auto done = std::async(std::launch::async, [this] { run_update_check(app(), services_); });
    while (done.wait_for(5ms) != std::future_status::ready) {
      // Advances only once there are more sleepers than before the path began. The sync timer is a
      // sleeper too: with it running, sleepers_before_ must be 1, or the clock would move before
      // the install wait has started and the measured time would be wrong.
      if (clock_.sleepers() > sleepers_before_) clock_.advance(kUpdateInstallWait);
    }
  }

  testing::UpdateKeyPair keys_;
  testing::UpdateServer server_;
  // Initialised from keys_, so keys_ has to stay declared above it.
  std::string key_ = keys_.public_key();
  UpdateServices services_;
  std::mutex mutex_;
  std::vector<std::string> installed_;
  std::vector<std::string> notifications_;
  std::atomic<int> restarts_{0};
  // Sleepers already on the clock when the automatic path starts; tests with a sync timer set it
  // to 1 after waiting for that sleeper.
  std::size_t sleepers_before_ = 0;
};

TEST(ReleaseDateTest, DateTimeAndOffsetAreSeparatedByBlanks) {
  // "Z" is written out as "+00:00", a fraction and a numeric offset are kept as they are, and a
  // text that is not a date comes back unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"2026-12-01T10:00:00Z", "2026-12-01 10:00:00 +00:00"},
      {"2026-12-01T10:00:00.250+02:00", "2026-12-01 10:00:00.250 +02:00"},
      {"2026-12-01T10:00:00-05:30", "2026-12-01 10:00:00 -05:30"},
      {"next tuesday", "next tuesday"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(release_date_text(in), out) << in;
}

TEST_F(UpdatesTest, AnOfferedUpdateIsAnnouncedThenInstalledAfterAMinuteWithSyncPaused) {
  server_.offer("0.4.0", keys_.sign(server_.archive()));
  start_sync_timer();
  // The timer has to be asleep before it is counted. If it arrived later, run_automatic_path()
  // would take it for the install wait and advance too early.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  sleepers_before_ = 1;
  const auto started = clock_.steady_now();

  run_automatic_path();

  EXPECT_EQ(payload_of("update-available"),
            R"({"version":"0.4.0","body":"Fixes","date":"2026-12-01 10:00:00 +00:00"})");
  // Equality, not a lower bound: the path took exactly one install wait of clock time, with no
  // further timed wait before or after it.
  EXPECT_EQ(clock_.steady_now() - started, kUpdateInstallWait);
  EXPECT_EQ(notifications(), std::vector<std::string>{
                                 "Kestro Update|Updating to version 0.4.0 — the app will restart "
                                 "shortly."});
  // After a successful install sync stays paused and its timer stopped, since the restart follows.
  EXPECT_TRUE(state_->sync_paused().load());
  EXPECT_FALSE(sync_timer_running());
  EXPECT_EQ(installed(), std::vector<std::string>{server_.archive()});
  EXPECT_EQ(restarts_.load(), 1);
  EXPECT_TRUE(log_.contains(Level::Info, kUpdaterTarget, "Update available, will auto-install"));
  EXPECT_TRUE(log_.contains(Level::Info, kUpdaterTarget, "Downloading and installing update"));
  EXPECT_TRUE(log_.contains(Level::Info, kUpdaterTarget, "Update installed, relaunching"));
}

TEST_F(UpdatesTest, AFailedAutomaticInstallResumesSyncWhileSignedIn) {
  for (const bool signed_in : {true, false}) {
    SCOPED_TRACE(signed_in ? "signed in" : "signed out");
    // Both rounds share one fixture. The signed-in round ends with the timer running and an auth
    // set, so timers, auth and log are reset before the next one.
    state_->stop_all_timers();
    state_->clear_auth();
    log_.clear();
    server_.offer("0.4.0", keys_.sign(server_.archive()));
    // The manifest still answers with the offer; the 500 applies to the archive, so the failure
    // comes after sync was paused for the install.
    server_.fail_archive(500);
    if (signed_in) sign_in_now();
    start_sync_timer();
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    sleepers_before_ = 1;

    run_automatic_path();

    auto failed = log_.find(Level::Error, kUpdaterTarget, "Auto-update download/install failed");
    ASSERT_TRUE(failed) << log_.dump();
    EXPECT_EQ(testing::LogCapture::field(*failed, "error"),
              "Download request failed with status: 500");
    EXPECT_FALSE(state_->sync_paused().load());
    // The pause flag is cleared in both rounds, but the timer comes back only for a signed-in
    // user.
    EXPECT_EQ(sync_timer_running(), signed_in);
    EXPECT_TRUE(installed().empty());
    EXPECT_EQ(restarts_.load(), 0);
  }
}

// An update host that sends an archive without end: the download stops at the most an archive
// may hold, nothing is installed or left in the staging folder, and sync goes on.
TEST_F(UpdatesTest, AnEndlessArchiveFailsTheAutomaticInstallAtItsBound) {
  sign_in_now();
  server_.offer("0.4.0", keys_.sign(server_.archive()));
  server_.send_endless_archive();
  start_sync_timer();
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  sleepers_before_ = 1;

  run_automatic_path();

  auto failed = log_.find(Level::Error, kUpdaterTarget, "Auto-update download/install failed");
  ASSERT_TRUE(failed) << log_.dump();
  // Searches within the message instead of comparing it whole; value_or("") turns a missing field
  // into a failed expectation.
  EXPECT_NE(testing::LogCapture::field(*failed, "error")
                .value_or("")
                .find("the answer is larger than the 1048576 bytes allowed"),
            std::string::npos)
      << log_.dump();
  EXPECT_TRUE(installed().empty());
  EXPECT_EQ(restarts_.load(), 0);
  EXPECT_FALSE(std::filesystem::exists(home_ / std::string(shell::kUpdateArchiveFile)));
  EXPECT_FALSE(state_->sync_paused().load());
  EXPECT_TRUE(sync_timer_running());
}

TEST_F(UpdatesTest, TheAutomaticPathEndsQuietlyWithoutAnUpdate) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* debug_line;
  };
  // The order matters: the first case empties the key, the second restores it while the server has
  // no manifest yet, and the third adds a manifest without a newer version.
  const Case cases[] = {
      {"no key", [this] { key_.clear(); }, "Updater not available"},
      {"no manifest", [this] { key_ = keys_.public_key(); }, "Update check failed"},
      {"nothing newer", [this] { server_.offer_nothing_newer("0.3.3"); }, "No update available"},
  };
  for (const Case& c : cases) {
    log_.clear();
    c.arrange();
    // Called directly on the test's thread, which works because these cases end before the install
    // wait; reaching it would block on the manual clock.
    run_update_check(app(), services_);
    EXPECT_TRUE(log_.contains(Level::Debug, kUpdaterTarget, c.debug_line)) << c.name;
    EXPECT_EQ(payload_of("update-available"), "not emitted") << c.name;
    EXPECT_FALSE(state_->sync_paused().load()) << c.name;
  }
}

TEST_F(UpdatesTest, TheFirstCheckComesThirtySecondsAfterStart) {
  server_.offer_nothing_newer("0.3.3");
  auto done = std::async(std::launch::async, [this] { update_check_task(app(), services_); });
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  // Dereferencing the deadline relies on the sleeper awaited above. Time has not moved yet, so the
  // difference is the full start delay.
  EXPECT_EQ(*clock_.next_deadline() - clock_.steady_now(), kUpdateStartDelay);
  EXPECT_EQ(server_.manifest_requests(), 0);
  clock_.advance(kUpdateStartDelay);
  // Joins the task before counting, so the single manifest request is complete and a second one
  // would show up as well.
  done.get();
  EXPECT_EQ(server_.manifest_requests(), 1);
}

TEST_F(UpdatesTest, CheckForUpdateAnswersTheOfferOrNothingAndChangesNothing) {
  server_.offer_nothing_newer("0.3.3");
  auto none = check_for_update(app(), services_);
  ASSERT_TRUE(none) << none.error().chain();
  EXPECT_EQ(json::write(*none), "null");

  // "sig" was not made with the key pair, yet the check succeeds: a check reports the offer
  // without judging the archive's signature. Without notes, body and date are written as null
  // instead of being left out.
  server_.offer("0.4.0", "sig", /*with_notes=*/false);
  auto bare = check_for_update(app(), services_);
  ASSERT_TRUE(bare) << bare.error().chain();
  EXPECT_EQ(json::write(*bare), R"({"version":"0.4.0","body":null,"date":null})");
  EXPECT_TRUE(events_->events().empty());
  EXPECT_TRUE(installed().empty());
  EXPECT_FALSE(state_->sync_paused().load());

  key_.clear();
  auto unavailable = check_for_update(app(), services_);
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().message(), "Updater not available");
  EXPECT_FALSE(log_.contains(Level::Warn, kUpdaterTarget, "Update check failed"));
}

TEST_F(UpdatesTest, EveryCheckLeavesItsOutcomeAndAFailureStaysUntilACheckSucceeds) {
  using commands::UpdateCheckState;
  // Four outcomes are told apart here: nullopt before the first check, an error, an update, and a
  // state with neither, which means the latest version is in use.
  EXPECT_EQ(services_.checks->last(), std::nullopt);
  // The automatic check finds no manifest (the server answers nothing).
  run_update_check(app(), services_);
  const auto automatic = services_.checks->last();
  ASSERT_TRUE(automatic && automatic->error);
  EXPECT_EQ(*automatic->error, "The update manifest is not a JSON object");
  EXPECT_EQ(automatic->update, std::nullopt);
  // A check asked for that fails too leaves its own reason.
  key_.clear();
  EXPECT_FALSE(check_for_update(app(), services_));
  EXPECT_EQ(services_.checks->last(), (UpdateCheckState{std::nullopt, "Updater not available"}));
  // The automatic path is quiet for the user but still records its reason, so the failure remains
  // visible after it.
  run_update_check(app(), services_);
  EXPECT_EQ(services_.checks->last(), (UpdateCheckState{std::nullopt, "Updater not available"}));
  // Until a check succeeds: the latest version, then an offer.
  key_ = keys_.public_key();
  server_.offer_nothing_newer("0.3.3");
  run_update_check(app(), services_);
  EXPECT_EQ(services_.checks->last(), (UpdateCheckState{std::nullopt, std::nullopt}));
  server_.offer("0.4.0", "sig", /*with_notes=*/false);
  ASSERT_TRUE(check_for_update(app(), services_));
  EXPECT_EQ(
      services_.checks->last(),
      (UpdateCheckState{commands::UpdateInfo{"0.4.0", std::nullopt, std::nullopt}, std::nullopt}));
}

// A check asked for while the update host cannot be reached is shown as failed, not as the
// "latest version" an earlier check found.
TEST_F(UpdatesTest, AManualCheckThatCannotReachTheHostReplacesTheLastLatestVersion) {
  using commands::UpdateCheckState;
  server_.offer_nothing_newer("0.3.3");
  ASSERT_TRUE(check_for_update(app(), services_));
  ASSERT_EQ(services_.checks->last(), (UpdateCheckState{std::nullopt, std::nullopt}));

  // Kept so that the working factory can be put back below.
  auto reachable = services_.make_updater;
  services_.make_updater = [this]() -> Result<shell::Updater> {
    auto client = api::http::Client::create();
    if (!client) return fail(client.error());
    shell::UpdaterConfig config;
    config.endpoint = "http://127.0.0.1:9/update/{{target}}/{{arch}}";  // nothing listens
    config.public_key = key_;
    config.current_version = "0.3.3";
    // The install callback is left empty because this test checks and does not install.
    return shell::Updater::create(config, *client, {});
  };
  auto failed = check_for_update(app(), services_);
  ASSERT_FALSE(failed);
  const auto last = services_.checks->last();
  ASSERT_TRUE(last && last->error) << "the last latest version was kept";
  EXPECT_EQ(*last->error, failed.error().message());
  EXPECT_NE(last->error->find("Connection refused"), std::string::npos) << *last->error;
  EXPECT_EQ(last->update, std::nullopt);

  // Reachable again: the next check answers for itself.
  services_.make_updater = reachable;
  ASSERT_TRUE(check_for_update(app(), services_));
  EXPECT_EQ(services_.checks->last(), (UpdateCheckState{std::nullopt, std::nullopt}));
}

TEST_F(UpdatesTest, InstallUpdatePausesFirstAndLeavesSyncPausedAfterAFailure) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* error;
  };
  const Case cases[] = {
      {"nothing newer", [this] { server_.offer_nothing_newer("0.3.3"); }, "No update available"},
      {"download fails",
       [this] {
         server_.offer("0.4.0", keys_.sign(server_.archive()));
         server_.fail_archive(503);
       },
       "Download request failed with status: 503"},
      {"no key", [this] { key_.clear(); }, "Updater not available"},
  };
  // Each failure leaves sync paused and the timer stopped, so both are set back before the next
  // case; otherwise the later expectations would hold without the install doing anything. The
  // missing key comes last because nothing restores it.
  for (const Case& c : cases) {
    state_->sync_paused().store(false);
    start_sync_timer();
    c.arrange();
    Status installed = install_update(app(), services_);
    ASSERT_FALSE(installed) << c.name;
    EXPECT_EQ(installed.error().message(), c.error) << c.name;
    // Holds even for "no key", so the pause comes before the updater is made. Unlike the automatic
    // path, the command does not resume sync after a failure.
    EXPECT_TRUE(state_->sync_paused().load()) << c.name;
    EXPECT_FALSE(sync_timer_running()) << c.name;
  }
  EXPECT_EQ(restarts_.load(), 0);
}

TEST_F(UpdatesTest, InstallsAreSingleFlight) {
  server_.offer("0.4.0", keys_.sign(server_.archive()));
  // Sets the shared flag by hand in place of a second, truly concurrent install.
  services_.installing->store(true);  // another install runs
  start_sync_timer();
  Status refused = install_update(app(), services_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Update already in progress");
  // The refusal comes before the pause: a rejected command must not stop sync for the install that
  // holds the flag.
  EXPECT_TRUE(sync_timer_running());
  EXPECT_FALSE(state_->sync_paused().load());

  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  sleepers_before_ = 1;
  run_automatic_path();
  EXPECT_TRUE(log_.contains(Level::Debug, kUpdaterTarget, "Update already in progress"));
  EXPECT_TRUE(installed().empty());
  EXPECT_TRUE(sync_timer_running());

  services_.installing->store(false);
  // Succeeds without any clock movement, since the command has no install wait, and the flag is
  // released again at the end.
  ASSERT_TRUE(install_update(app(), services_));
  EXPECT_EQ(installed(), std::vector<std::string>{server_.archive()});
  EXPECT_EQ(restarts_.load(), 1);
  EXPECT_FALSE(services_.installing->load());
}

}  // namespace
}  // namespace kestro::lib
