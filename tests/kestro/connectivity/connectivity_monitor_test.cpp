// The connectivity monitor driven by the manual clock against the fake service's ping: the
// thresholds, what is logged once per change, the notifiers and the callback.
#include "kestro/connectivity/connectivity_monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "core/time/manual_clock.h"
#include "kestro/api/ping.h"
#include "support/fake_kestro/fake_kestro.h"
#include "support/log_capture/log_capture.h"

namespace kestro::connectivity {
namespace {

using log::Level;
using ::testing::ElementsAre;
using testing::ScriptedAnswer;
using namespace std::chrono_literals;

// Runs the connectivity monitor on a thread of its own and moves it with a manual clock, so no
// ping interval passes in real time. A test queues the ping answers, calls start(), and then plays
// one ping per round(), which returns once the monitor sleeps again. Between rounds the monitor is
// idle, and the tests read its flag, failure count, notifiers and log. Together they fix the
// thresholds: three failures in a row go offline, two successes in a row come back.
constexpr const char* kPingRoute = "/current/ping/";

class ConnectivityMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pings with no scripted answer left get this 200, so a test scripts only the part that
    // differs.
    fake_.on("GET", kPingRoute, [](const testing::RecordedRequest&) {
      return testing::FakeResponse::json(R"({"result":true})");
    });
    // Begins as false, so a test that finds it true after start() has seen the monitor set it.
    monitor_.online = std::make_shared<std::atomic<bool>>(false);
    monitor_.mutation_notify = std::make_shared<runtime::Notify>();
    monitor_.upload_notify = std::make_shared<runtime::Notify>();
    monitor_.on_change = [this](bool online) {
      // The callback belongs to the monitor's thread while changes() reads from the test's, so
      // both take the mutex.
      std::lock_guard lock(mutex_);
      changes_.push_back(online);
    };
  }

  // Also runs after a failed assertion. Cancelling comes first because the monitor sleeps on a
  // clock nobody moves any more, and join() would not return; a std::thread still joinable at its
  // destruction would end the whole program.
  void TearDown() override {
    stop_.cancel();
    if (thread_.joinable()) thread_.join();
  }

  void start() {
    thread_ = std::thread([this] { run_connectivity_monitor(monitor_, client_, clock_, stop_); });
    // Waits for the first sleep, so that the first advance of the clock meets a monitor already
    // waiting.
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
  }

  // One interval: the ping goes out and the monitor is back asleep once it has counted it.
  void round() {
    // Read before the clock moves, since the ping may arrive at once. After two pings, for
    // example, the round waits for request 3.
    const std::size_t before = fake_.request_count();
    clock_.advance(kPingInterval);
    ASSERT_TRUE(fake_.wait_for_request(before + 1)) << "no ping after the interval";
    ASSERT_TRUE(clock_.wait_for_sleepers(1)) << "the monitor did not go back to sleep";
  }

  void fail_next(int times) {
    fake_.script("GET", kPingRoute, ScriptedAnswer::status(503).repeat(times));
  }

  std::vector<bool> changes() {
    std::lock_guard lock(mutex_);
    return changes_;
  }

  bool online() const { return monitor_.online->load(); }

  // The failure count is part of the message, so a monitor that wrongly repeated itself on the
  // fourth failure would log another text. Counting both texts catches that.
  std::size_t lost_events() const {
    return log_.count(Level::Warn, kConnectivityTarget,
                      "Connectivity lost (3 consecutive failures)") +
           log_.count(Level::Warn, kConnectivityTarget,
                      "Connectivity lost (4 consecutive failures)");
  }

  testing::LogCapture log_;
  testing::FakeKestro fake_;
  // Needs the address of fake_, which must therefore stay declared above it.
  api::ApiClient client_ = *api::ApiClient::create(fake_.base_url());
  time::ManualClock clock_;
  runtime::CancellationToken stop_;
  ConnectivityMonitor monitor_;
  std::mutex mutex_;
  std::vector<bool> changes_;
  std::thread thread_;
};

TEST_F(ConnectivityMonitorTest, StartsOnlineAndPingsOnlyAfterTheInterval) {
  start();
  EXPECT_TRUE(online());
  EXPECT_TRUE(log_.contains(Level::Info, kConnectivityTarget, "ConnectivityMonitor starting"));
  EXPECT_EQ(fake_.request_count(), 0u);
  // One second short of the interval must not wake the monitor; the single second added below
  // completes it.
  clock_.advance(kPingInterval - 1s);
  EXPECT_EQ(clock_.sleepers(), 1u);
  EXPECT_EQ(fake_.request_count(), 0u);
  clock_.advance(1s);
  auto ping = fake_.wait_for_request(1);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->method, "GET");
  EXPECT_EQ(ping->raw_path, "/current/ping/");
  EXPECT_FALSE(ping->header("authorization"));
  // The request is recorded before its answer is handled. Only once the monitor sleeps again is
  // the log line sure to be there.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  auto received = log_.find(Level::Debug, api::kApiTarget, "Ping response received");
  ASSERT_TRUE(received);
  EXPECT_EQ(testing::LogCapture::field(*received, "status_code"), "200 OK");
  EXPECT_EQ(testing::LogCapture::field(*received, "success"), "true");
  EXPECT_EQ(testing::LogCapture::field(*received, "endpoint"), fake_.url("current/ping/"));
  // Starting online is no change, so the callback is not called for it.
  EXPECT_TRUE(changes().empty());
}

TEST_F(ConnectivityMonitorTest, GoesOfflineOnTheThirdFailureAndSaysSoOnce) {
  // Three failures to go offline and two more to show that staying offline is silent.
  fail_next(5);
  start();
  round();
  round();
  EXPECT_TRUE(online());
  EXPECT_EQ(lost_events(), 0u);
  round();
  EXPECT_FALSE(online());
  auto lost =
      log_.find(Level::Warn, kConnectivityTarget, "Connectivity lost (3 consecutive failures)");
  ASSERT_TRUE(lost) << log_.dump();
  EXPECT_EQ(testing::LogCapture::field(*lost, "consecutive_failures"), "3");
  EXPECT_THAT(changes(), ElementsAre(false));
  // Going offline wakes no processor.
  EXPECT_FALSE(monitor_.mutation_notify->has_permit());
  EXPECT_FALSE(monitor_.upload_notify->has_permit());
  round();
  round();
  EXPECT_EQ(lost_events(), 1u);
  EXPECT_THAT(changes(), ElementsAre(false));
  // The count goes on past the threshold while offline.
  EXPECT_EQ(monitor_.consecutive_failures, 5u);
}

TEST_F(ConnectivityMonitorTest, AnswersOtherThan200AndNoAnswerAreFailures) {
  // 204 is a success in HTTP, but only 200 counts as one here.
  fake_.script("GET", kPingRoute, ScriptedAnswer::status(204));
  fake_.script("GET", kPingRoute, ScriptedAnswer::status(503));
  // The HTTP library retries once when a reused connection closes before any answer.
  fake_.script("GET", kPingRoute, ScriptedAnswer::close().repeat(2));
  start();
  round();
  round();
  round();
  EXPECT_FALSE(online());
  // The 204 and the 503 were answers and are logged as received; the closed connection gave none
  // and is logged as a failed request.
  EXPECT_EQ(log_.count(Level::Debug, api::kApiTarget, "Ping response received"), 2u);
  auto failed = log_.find(Level::Warn, api::kApiTarget, "Ping request failed");
  ASSERT_TRUE(failed);
  EXPECT_TRUE(testing::LogCapture::field(*failed, "error"));
}

TEST_F(ConnectivityMonitorTest, ASuccessResetsTheFailureCount) {
  // Four failures in all but never three in a row. Without the reset by the 200, the fourth ping
  // would be the third failure and take the monitor offline.
  fake_.script("GET", kPingRoute, ScriptedAnswer::status(503).repeat(2));
  fake_.script("GET", kPingRoute, ScriptedAnswer::status(200, R"({"result":true})"));
  fake_.script("GET", kPingRoute, ScriptedAnswer::status(503).repeat(2));
  start();
  for (int i = 0; i < 5; ++i) round();
  EXPECT_TRUE(online());
  EXPECT_EQ(monitor_.consecutive_failures, 2u);
  EXPECT_TRUE(changes().empty());
}

TEST_F(ConnectivityMonitorTest, ComesBackAfterTwoSuccessesInARow) {
  // The pings in order: three failures, one success, one failure, and from the sixth on the
  // route's 200.
  fail_next(3);
  fake_.script("GET", kPingRoute, ScriptedAnswer::status(200, "{}"));  // one success,
  fail_next(1);                                                        // then a failure
  start();
  for (int i = 0; i < 5; ++i) round();
  EXPECT_FALSE(online()) << "one success alone does not restore";
  EXPECT_FALSE(monitor_.mutation_notify->has_permit());
  // The sixth ping is the first success of a new run. Had the failure before it not cleared the
  // earlier success, the monitor would already be back online here.
  round();
  EXPECT_FALSE(online());
  round();
  EXPECT_TRUE(online());
  auto restored = log_.find(Level::Info, kConnectivityTarget,
                            "Connectivity restored (2 consecutive successes)");
  ASSERT_TRUE(restored) << log_.dump();
  EXPECT_EQ(testing::LogCapture::field(*restored, "consecutive_successes"), "2");
  EXPECT_TRUE(monitor_.mutation_notify->has_permit());
  EXPECT_TRUE(monitor_.upload_notify->has_permit());
  EXPECT_THAT(changes(), ElementsAre(false, true));
  // A third success in a row changes nothing: no callback and no second message.
  round();
  EXPECT_THAT(changes(), ElementsAre(false, true));
  EXPECT_EQ(log_.count(Level::Info, kConnectivityTarget,
                       "Connectivity restored (3 consecutive successes)"),
            0u);
}

TEST_F(ConnectivityMonitorTest, AHangingPingIsAbandonedAtItsLimit) {
  // This limit runs in real time, as nothing moves the manual clock while the ping is out; it is
  // set short to keep the test quick.
  monitor_.ping_timeout = 300ms;
  fake_.script("GET", kPingRoute, ScriptedAnswer::hold());
  start();
  round();
  EXPECT_TRUE(log_.contains(Level::Debug, kConnectivityTarget, "Ping timed out")) << log_.dump();
  // Giving up is logged by the monitor as a timeout, not by the ping call as a failed request, yet
  // it counts as a failure like the others.
  EXPECT_FALSE(log_.contains(Level::Warn, api::kApiTarget, "Ping request failed"));
  EXPECT_EQ(monitor_.consecutive_failures, 1u);
  fake_.release_hangs();
}

TEST_F(ConnectivityMonitorTest, StopsWhenCancelledWhileWaiting) {
  start();
  // The clock stands still, so the cancellation alone has to end the sleep; otherwise join() below
  // would hang.
  stop_.cancel();
  thread_.join();
  // A sleep ended by cancellation must not be taken for a finished interval, which would send a
  // ping.
  EXPECT_EQ(fake_.request_count(), 0u);
}

}  // namespace
}  // namespace kestro::connectivity
