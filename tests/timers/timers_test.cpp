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
#include <ostream>
#include <string>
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

// One timer's schedule, step by step on the manual clock: its first run (at once or one period
// after the start), a first run that takes long, and the fixed schedule after it.
struct ScheduleStep {
  std::chrono::seconds next_tick;  // the loop's next deadline, from the start
  std::size_t runs_before;         // runs that have started by then
  std::chrono::seconds advance;
  std::size_t runs_after;  // runs started once the clock moved on
};

struct ScheduleCase {
  const char* name;
  std::chrono::seconds period;
  bool run_at_once;
  std::chrono::seconds first_run_takes;  // the clock moves this far during the first run
  std::vector<ScheduleStep> steps;
  std::vector<std::chrono::seconds> runs;  // when each run started
  std::chrono::seconds last_tick;          // the next deadline after the last step
};

void PrintTo(const ScheduleCase& c, std::ostream* os) { *os << c.name; }

const ScheduleCase kScheduleCases[] = {
    // Without run-at-once the first run comes one period after the start.
    {"first_run_one_period_after_the_start",
     300s,
     false,
     0s,
     {{300s, 0, 300s, 1}, {600s, 1, 300s, 2}},
     {300s, 600s},
     900s},
    // With run-at-once the schedule starts when the first run ended.
    {"run_at_once_schedules_from_the_end_of_the_first_run",
     100s,
     true,
     10s,
     {{110s, 1, 100s, 2}},
     {0s, 110s},
     210s},
    // The first run ended at 350 s: 200 and 300 are skipped, no burst; the next point is 400.
    {"ticks_missed_during_a_long_run_are_skipped",
     100s,
     false,
     250s,
     {{100s, 0, 100s, 1}, {400s, 1, 50s, 2}},
     {100s, 400s},
     500s},
    // A run ending exactly on a scheduled point takes that tick at once.
    {"a_run_ending_on_a_scheduled_point_takes_it_at_once",
     100s,
     false,
     200s,
     {{100s, 0, 100s, 2}},
     {100s, 300s},
     400s},
};

class TimerScheduleTest : public TimersTest, public ::testing::WithParamInterface<ScheduleCase> {};

TEST_P(TimerScheduleTest, RunsFollowTheFixedSchedule) {
  const ScheduleCase& c = GetParam();
  ASSERT_TRUE(start_timer(app(), state::TimerId::custom("t"), c.period, c.run_at_once,
                          [&](const app::AppHandle& a) {
                            runs_.record(a.clock().steady_now());
                            if (runs_.offsets().size() == 1 && c.first_run_takes > 0s) {
                              clock_.advance(c.first_run_takes);
                            }
                          }));
  if (c.run_at_once) {
    ASSERT_TRUE(runs_.wait_for(1));
  }
  for (const ScheduleStep& step : c.steps) {
    SCOPED_TRACE(::testing::Message() << "step at " << step.next_tick.count() << " s");
    EXPECT_EQ(next_tick(), step.next_tick);
    EXPECT_EQ(runs_.offsets().size(), step.runs_before);
    clock_.advance(step.advance);
    ASSERT_TRUE(runs_.wait_for(step.runs_after));
  }
  EXPECT_EQ(runs_.offsets(), c.runs);
  EXPECT_EQ(next_tick(), c.last_tick);
}

INSTANTIATE_TEST_SUITE_P(Schedules, TimerScheduleTest, ::testing::ValuesIn(kScheduleCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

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
