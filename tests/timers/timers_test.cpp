// Named timers on a manual clock: start refusals with their texts, the first run with and
// without run-at-once, the fixed schedule that skips missed ticks, ticks that never overlap,
// cancellation while waiting and while working, and the hooks the starters run.
#include "timers/timers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "support/app_fixture/app_fixture.h"

namespace kestro::timers {
namespace {

using log::Level;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Records when (on the manual clock, from `base`) each run of a timer's work started.
class Runs {
 public:
  explicit Runs(time::SteadyTime base) : base_(base) {}

  void record(time::SteadyTime at) {
    std::lock_guard lock(mutex_);
    offsets_.push_back(std::chrono::duration_cast<std::chrono::seconds>(at - base_));
    changed_.notify_all();
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return offsets_.size() >= count; });
  }
  std::vector<std::chrono::seconds> offsets() const {
    std::lock_guard lock(mutex_);
    return offsets_;
  }

 private:
  time::SteadyTime base_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::chrono::seconds> offsets_;
};

class TimersTest : public testing::AppFixture {
 protected:
  ~TimersTest() override { finish(); }

  // The loop's next deadline from `base_`, once it sleeps.
  std::chrono::seconds next_tick() {
    EXPECT_TRUE(clock_.wait_for_sleepers(1));
    auto next = clock_.next_deadline();
    EXPECT_TRUE(next);
    return std::chrono::duration_cast<std::chrono::seconds>(next.value_or(base_) - base_);
  }

  time::SteadyTime base_ = clock_.steady_now();
  Runs runs_{base_};
};

TEST_F(TimersTest, AStartOfARunningTimerIsRefusedWithItsName) {
  struct Case {
    state::TimerId id;
    const char* message;
  };
  const Case cases[] = {
      {state::TimerId::sync_timer(), "Timer SyncTimer is already running"},
      {state::TimerId::heartbeat_timer(), "Timer HeartbeatTimer is already running"},
      {state::TimerId::update_check(), "Timer UpdateCheck is already running"},
      {token_refresh_timer_id(), "Timer Custom(\"token_refresh\") is already running"},
      {credit_usage_timer_id(), "Timer Custom(\"CreditUsageTimer\") is already running"},
  };
  std::atomic<int> works{0};
  for (const Case& c : cases) {
    ASSERT_TRUE(start_timer(app(), c.id, 60s, false, [&](const app::AppHandle&) { ++works; }));
    EXPECT_FALSE(state_->try_register_timer(c.id));
    auto second = start_timer(app(), c.id, 60s, true, [&](const app::AppHandle&) { ++works; });
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), c.message);
    EXPECT_TRUE(state_->is_timer_running(c.id));
  }
  auto sync_again = start_sync_timer(app(), state::TimerId::sync_timer());
  ASSERT_FALSE(sync_again);
  EXPECT_EQ(sync_again.error().message(), "Timer SyncTimer is already running");
  EXPECT_EQ(works.load(), 0);  // nothing ran at start, and the refused starts ran nothing
}

TEST_F(TimersTest, APeriodUnderOneSecondIsRefused) {
  auto started = start_timer(app(), state::TimerId::custom("fast"), 0s, false, {});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "Timer period must be at least 1 second");
  EXPECT_FALSE(state_->is_timer_running(state::TimerId::custom("fast")));
}

TEST_F(TimersTest, WithoutRunAtOnceTheFirstRunComesOnePeriodAfterTheStart) {
  ASSERT_TRUE(start_timer(app(), state::TimerId::custom("t"), 300s, false,
                          [&](const app::AppHandle& a) { runs_.record(a.clock().steady_now()); }));
  EXPECT_EQ(next_tick(), 300s);
  EXPECT_TRUE(runs_.offsets().empty());
  clock_.advance(300s);
  ASSERT_TRUE(runs_.wait_for(1));
  EXPECT_EQ(next_tick(), 600s);
  clock_.advance(300s);
  ASSERT_TRUE(runs_.wait_for(2));
  EXPECT_THAT(runs_.offsets(), ElementsAre(300s, 600s));
}

TEST_F(TimersTest, WithRunAtOnceTheScheduleStartsWhenTheFirstRunEnded) {
  ASSERT_TRUE(
      start_timer(app(), state::TimerId::custom("t"), 100s, true, [&](const app::AppHandle& a) {
        runs_.record(a.clock().steady_now());
        if (runs_.offsets().size() == 1) clock_.advance(10s);  // a long run
      }));
  ASSERT_TRUE(runs_.wait_for(1));
  EXPECT_EQ(next_tick(), 110s);
  clock_.advance(100s);
  ASSERT_TRUE(runs_.wait_for(2));
  EXPECT_THAT(runs_.offsets(), ElementsAre(0s, 110s));
}

TEST_F(TimersTest, TicksMissedDuringALongRunAreSkippedOnTheFixedSchedule) {
  ASSERT_TRUE(
      start_timer(app(), state::TimerId::custom("t"), 100s, false, [&](const app::AppHandle& a) {
        runs_.record(a.clock().steady_now());
        if (runs_.offsets().size() == 1) clock_.advance(250s);
      }));
  EXPECT_EQ(next_tick(), 100s);
  clock_.advance(100s);
  ASSERT_TRUE(runs_.wait_for(1));
  // The run ended at 350 s: 200 and 300 are skipped, no burst; the next point is 400.
  EXPECT_EQ(next_tick(), 400s);
  clock_.advance(50s);
  ASSERT_TRUE(runs_.wait_for(2));
  EXPECT_EQ(next_tick(), 500s);
  EXPECT_THAT(runs_.offsets(), ElementsAre(100s, 400s));
}

TEST_F(TimersTest, ARunEndingExactlyOnAScheduledPointTakesThatTickAtOnce) {
  ASSERT_TRUE(
      start_timer(app(), state::TimerId::custom("t"), 100s, false, [&](const app::AppHandle& a) {
        runs_.record(a.clock().steady_now());
        if (runs_.offsets().size() == 1) clock_.advance(200s);
      }));
  EXPECT_EQ(next_tick(), 100s);
  clock_.advance(100s);
  ASSERT_TRUE(runs_.wait_for(2));
  EXPECT_THAT(runs_.offsets(), ElementsAre(100s, 300s));
  EXPECT_EQ(next_tick(), 400s);
}

TEST_F(TimersTest, RunsNeverOverlap) {
  std::mutex gate_mutex;
  std::condition_variable gate_changed;
  bool open = false;
  std::atomic<int> active{0};
  std::atomic<int> most_active{0};
  ASSERT_TRUE(
      start_timer(app(), state::TimerId::custom("t"), 1s, false, [&](const app::AppHandle& a) {
        const int now_active = ++active;
        if (now_active > most_active) most_active = now_active;
        runs_.record(a.clock().steady_now());
        std::unique_lock lock(gate_mutex);
        gate_changed.wait(lock, [&] { return open; });
        --active;
      }));
  EXPECT_EQ(next_tick(), 1s);
  clock_.advance(1s);
  ASSERT_TRUE(runs_.wait_for(1));
  // Five and a half periods pass while the first run holds on.
  for (int i = 0; i < 11; ++i) clock_.advance(500ms);
  EXPECT_EQ(runs_.offsets().size(), 1u);
  {
    std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate_changed.notify_all();
  EXPECT_EQ(next_tick(), 7s);
  EXPECT_EQ(runs_.offsets().size(), 1u);
  EXPECT_EQ(most_active.load(), 1);
}

TEST_F(TimersTest, StoppingAWaitingTimerLogsCancelledThenStopped) {
  const state::TimerId id = state::TimerId::heartbeat_timer();
  ASSERT_TRUE(start_timer(app(), id, 60s, false,
                          [&](const app::AppHandle& a) { runs_.record(a.clock().steady_now()); }));
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  state_->stop_timer(id);
  ASSERT_TRUE(log_.wait_for(Level::Info, kTimersTarget, "Timer stopped"));
  const auto events = log_.events();
  std::vector<std::string> messages;
  for (const auto& e : events) {
    if (e.target == kTimersTarget) {
      messages.push_back(e.message);
      EXPECT_EQ(testing::LogCapture::field(e, "timer_id"), "HeartbeatTimer");
    }
  }
  EXPECT_THAT(messages, ElementsAre("Timer cancelled", "Timer stopped"));
  EXPECT_TRUE(app().tasks().wait_until_idle(10s));
  clock_.advance(600s);
  EXPECT_TRUE(runs_.offsets().empty());
  // A stopped timer can be started again at once.
  EXPECT_TRUE(start_timer(app(), id, 60s, false, {}));
}

TEST_F(TimersTest, StoppingDuringARunLetsItFinishThenEndsTheLoop) {
  std::mutex gate_mutex;
  std::condition_variable gate_changed;
  bool open = false;
  const state::TimerId id = token_refresh_timer_id();
  ASSERT_TRUE(start_timer(app(), id, 60s, true, [&](const app::AppHandle& a) {
    runs_.record(a.clock().steady_now());
    std::unique_lock lock(gate_mutex);
    gate_changed.wait(lock, [&] { return open; });
  }));
  ASSERT_TRUE(runs_.wait_for(1));
  state_->stop_timer(id);
  EXPECT_FALSE(log_.contains(Level::Info, kTimersTarget, "Timer cancelled"));
  {
    std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate_changed.notify_all();
  ASSERT_TRUE(log_.wait_for(Level::Info, kTimersTarget, "Timer stopped"));
  EXPECT_TRUE(log_.contains(Level::Info, kTimersTarget, "Timer cancelled"));
  auto stopped = log_.find(Level::Info, kTimersTarget, "Timer stopped");
  EXPECT_EQ(testing::LogCapture::field(*stopped, "timer_id"), "Custom(\"token_refresh\")");
  EXPECT_TRUE(app().tasks().wait_until_idle(10s));
  EXPECT_EQ(runs_.offsets().size(), 1u);
}

TEST_F(TimersTest, ReplacingARegistryEntryEndsTheLoopThatWatchedIt) {
  const state::TimerId id = state::TimerId::update_check();
  ASSERT_TRUE(start_timer(app(), id, 60s, false, {}));
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  state_->register_timer(id);
  ASSERT_TRUE(log_.wait_for(Level::Info, kTimersTarget, "Timer stopped"));
  EXPECT_TRUE(state_->is_timer_running(id));
}

TEST_F(TimersTest, TheSyncTimerRunsOneSyncCycleAtOnceAndEveryPeriod) {
  std::atomic<int> cycles{0};
  std::atomic<int> credit_runs{0};
  hooks_.sync_cycle = [&](const app::AppHandle& a) {
    ++cycles;
    runs_.record(a.clock().steady_now());
  };
  hooks_.sync_credit_usage = [&](const app::AppHandle&) { ++credit_runs; };
  ASSERT_TRUE(start_sync_timer(app(), state::TimerId::sync_timer()));
  ASSERT_TRUE(runs_.wait_for(1));
  EXPECT_EQ(next_tick(), kSyncTimerPeriod);
  clock_.advance(kSyncTimerPeriod);
  ASSERT_TRUE(runs_.wait_for(2));
  EXPECT_EQ(cycles.load(), 2);

  credit_usage_tick(app());
  EXPECT_EQ(credit_runs.load(), 1);
}

TEST_F(TimersTest, TimersWithoutTheirSubsystemKeepTheirScheduleAndDoNothing) {
  ASSERT_TRUE(start_sync_timer(app(), state::TimerId::sync_timer()));
  EXPECT_EQ(next_tick(), kSyncTimerPeriod);
  credit_usage_tick(app());  // no hook: nothing happens
  EXPECT_TRUE(state_->is_timer_running(state::TimerId::sync_timer()));
}

}  // namespace
}  // namespace kestro::timers
