// The start of the background tasks: once per application, the processors' hooks with their
// notifiers and the shared flag, and the connectivity monitor's event.
#include "session/background.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/app_fixture/app_fixture.h"

namespace kestro::session {
namespace {

using log::Level;
using namespace std::chrono_literals;

class BackgroundTest : public testing::AppFixture {
 protected:
  // The hooks capture `this` and write the members below from task threads, so `finish` is called
  // here, while those members still exist.
  ~BackgroundTest() override { finish(); }

  std::atomic<int> mutation_starts_{0};
  std::atomic<int> upload_starts_{0};
  std::atomic<int> upload_wakeups_{0};
  std::optional<app::MutationProcessorStart> mutation_start_;
  std::optional<app::UploadProcessorStart> upload_start_;
  // Guards the two optional start values, which the hooks fill on their own threads and the test
  // reads.
  std::mutex mutex_;
};

TEST_F(BackgroundTest, StartsEachTaskOnceWithTheSharedParts) {
  hooks_.run_mutation_processor = [this](const app::AppHandle&, app::MutationProcessorStart s) {
    {
      std::lock_guard lock(mutex_);
      mutation_start_ = s;
    }
    // Raised after the start value is stored, so a test that sees the count also finds the value.
    ++mutation_starts_;
    // Blocks until the task is stopped; a hook that returned at once would no longer be counted by
    // `running()`.
    s.stop.wait();
  };
  hooks_.run_upload_processor = [this](const app::AppHandle&, app::UploadProcessorStart s) {
    {
      std::lock_guard lock(mutex_);
      upload_start_ = s;
    }
    ++upload_starts_;
    // Any result other than Notified ends the loop, be it the stop token or 10 s without a
    // wake-up.
    while (s.upload_notify->wait_for(10s, s.stop) == runtime::WaitResult::Notified) {
      ++upload_wakeups_;
    }
  };

  const app::AppHandle& handle = app();
  std::vector<std::jthread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] { start_background_processors_once(handle); });
  }
  // Destroying the jthreads joins them, so all four racing calls have returned before the fifth is
  // made.
  callers.clear();
  start_background_processors_once(app());

  while (mutation_starts_ + upload_starts_ < 2) std::this_thread::sleep_for(1ms);
  // Five calls were made, four of them concurrent, yet the start is logged once.
  EXPECT_EQ(
      log_.count(Level::Info, kLibTarget, "Starting macOS MutationProcessor and UploadProcessor"),
      1u);
  EXPECT_EQ(app().tasks().running(), 3u);  // the monitor and the two processors
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(mutation_start_->online, state_->online());
    EXPECT_EQ(upload_start_->online, state_->online());
    // These compare pointers: both processors hold the same upload notifier, so the mutation side
    // can wake the upload side, while the mutation notifier is a separate object.
    EXPECT_EQ(mutation_start_->upload_notify, upload_start_->upload_notify);
    EXPECT_NE(mutation_start_->mutation_notify, upload_start_->upload_notify);
    EXPECT_EQ(upload_start_->batch_size, 4u);
  }
  // The state's notifier is the upload processor's.
  state_->notify_upload_processor();
  while (upload_wakeups_ < 1) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(mutation_starts_.load(), 1);
  EXPECT_EQ(upload_starts_.load(), 1);
}

TEST_F(BackgroundTest, WithoutProcessorsOnlyTheMonitorRunsAndItTellsTheFrontend) {
  fake_.script("GET", "/current/ping/", testing::ScriptedAnswer::status(500).forever());
  start_background_processors_once(app());
  EXPECT_EQ(app().tasks().running(), 1u);
  // Three failed pings, one interval apart, take the service offline.
  for (int i = 0; i < 3; ++i) {
    // The clock moves only once the monitor is asleep, so each 15 s step ends one wait. The
    // request count is cumulative: 1 after the first step, 3 after the last.
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    clock_.advance(15s);
    ASSERT_TRUE(fake_.wait_for_request(static_cast<std::size_t>(i + 1)));
  }
  // The event follows the third answer on another thread, so it is polled for, with at most 10000
  // sleeps of 1 ms.
  for (int i = 0; i < 10000 && events_->count("sync-status-changed") == 0; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(events_->names(), std::vector<std::string>{"sync-status-changed"});
  EXPECT_FALSE(state_->online()->load());
}

}  // namespace
}  // namespace kestro::session
