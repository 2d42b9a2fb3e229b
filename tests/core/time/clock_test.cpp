/*
 * Tests two clocks: a manual one whose time moves only when the test moves it, and the system
 * clock, which runs in real time. With the manual clock, a blocking test starts a sleeper on
 * another thread, waits until the clock counts it, and only then advances or cancels. Advancing
 * too early would let the sleeper work out its deadline from the later time and stay asleep.
 * Checks that a sleeper is still asleep allow 50 ms for a wrong wake-up to show.
 */
#include "core/time/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "core/runtime/eventually.h"
#include "core/time/format.h"
#include "core/time/manual_clock.h"
#include "support/printers/core_printers.h"

namespace kestro::time {
namespace {

using namespace std::chrono_literals;
using runtime::CancellationToken;
using runtime::Notify;
using runtime::WaitResult;
using runtime_test::kPromptly;

// Leaves the result in the future, so get() can still follow; with the default of zero it only
// polls.
template <class T>
bool is_ready(std::future<T>& future, std::chrono::milliseconds within = 0ms) {
  return future.wait_for(within) == std::future_status::ready;
}

TEST(ManualClock, WakesASleeperWhenAdvancedToItsDeadlineAndNotBefore) {
  ManualClock clock;
  CancellationToken token;
  auto sleeper = std::async(std::launch::async, [&] { return clock.sleep_for(300s, token); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(clock.next_deadline(), clock.steady_now() + 300s);

  // One second short of the 300 s deadline, so the sleeper must stay counted.
  clock.advance(299s);
  EXPECT_EQ(clock.sleepers(), 1u);
  EXPECT_FALSE(is_ready(sleeper, 50ms));

  clock.advance(1s);
  EXPECT_EQ(clock.sleepers(), 0u) << "woken before advance returned";
  ASSERT_TRUE(is_ready(sleeper, kPromptly));
  EXPECT_EQ(sleeper.get(), SleepResult::Elapsed);
}

TEST(ManualClock, AdvanceWakesOnlyTheSleepersThatAreDue) {
  ManualClock clock;
  CancellationToken token;
  std::vector<std::future<SleepResult>> sleepers;
  for (auto d : {10s, 20s, 30s}) {
    // Each task copies `d`, because the loop variable changes before the thread may have read it.
    sleepers.push_back(
        std::async(std::launch::async, [&, d] { return clock.sleep_for(d, token); }));
  }
  ASSERT_TRUE(clock.wait_for_sleepers(3));
  // Passes the deadlines at 10 s and 20 s but not the one at 30 s.
  clock.advance(25s);
  ASSERT_TRUE(is_ready(sleepers[0], kPromptly));
  ASSERT_TRUE(is_ready(sleepers[1], kPromptly));
  EXPECT_FALSE(is_ready(sleepers[2], 50ms));
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(1h);
  ASSERT_TRUE(is_ready(sleepers[2], kPromptly));
  for (auto& s : sleepers) EXPECT_EQ(s.get(), SleepResult::Elapsed);
}

TEST(ManualClock, DrivesAPeriodicLoopWithoutRealWaiting) {
  ManualClock clock;
  CancellationToken token;
  // Not locked: only the loop thread writes it, and the test reads it after that thread has ended.
  // While the loop runs, the test looks at the atomic `count` instead.
  std::vector<std::string> ticks;
  std::atomic<int> count{0};
  auto loop = std::async(std::launch::async, [&] {
    while (clock.sleep_for(300s, token) == SleepResult::Elapsed) {
      ticks.push_back(format_rfc3339(clock.utc_now()));
      ++count;
    }
  });
  for (int i = 1; i <= 3; ++i) {
    // The loop must be asleep again before time moves; otherwise its next deadline would be
    // counted from the time after the advance, and this round would have no tick.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(300s);
    // Waits until the loop has recorded this tick's time, before the next advance changes it.
    ASSERT_TRUE(runtime_test::eventually([&] { return count.load() == i; }));
  }
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  token.cancel();
  ASSERT_TRUE(is_ready(loop, kPromptly));
  EXPECT_EQ(ticks,
            (std::vector<std::string>{"2026-01-01T00:05:00+00:00", "2026-01-01T00:10:00+00:00",
                                      "2026-01-01T00:15:00+00:00"}));
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClock, CancellationEndsASleepAtOnce) {
  ManualClock clock;
  CancellationToken parent;
  CancellationToken token = parent.child();
  auto sleeper = std::async(std::launch::async, [&] { return clock.sleep_for(24h, token); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  parent.cancel();
  ASSERT_TRUE(is_ready(sleeper, kPromptly));
  EXPECT_EQ(sleeper.get(), SleepResult::Cancelled);
  EXPECT_EQ(clock.sleepers(), 0u);
  // Returns at once with a cancelled token, although nobody advances the clock any more.
  EXPECT_EQ(clock.sleep_for(1s, token), SleepResult::Cancelled);
}

TEST(ManualClock, DeadlinesAlreadyReachedReturnAtOnce) {
  ManualClock clock;
  CancellationToken token;
  // These calls run on the test's own thread, so one that really slept would hang: nobody is left
  // to advance the clock.
  EXPECT_EQ(clock.sleep_for(0s, token), SleepResult::Elapsed);
  EXPECT_EQ(clock.sleep_for(-5s, token), SleepResult::Elapsed);
  EXPECT_EQ(clock.sleep_until(clock.steady_now(), token), SleepResult::Elapsed);
  Notify notify;
  EXPECT_EQ(clock.wait_for(notify, 0s, token), WaitResult::TimedOut);
  notify.notify_one();
  // The same zero wait now succeeds, so a stored permit is looked at before the expired deadline.
  EXPECT_EQ(clock.wait_for(notify, 0s, token), WaitResult::Notified);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClock, NotifyWaitEndsByPermitDeadlineOrCancellation) {
  ManualClock clock;
  Notify notify;
  CancellationToken token;

  auto notified = std::async(std::launch::async, [&] { return clock.wait_for(notify, 5s, token); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  notify.notify_one();
  ASSERT_TRUE(is_ready(notified, kPromptly));
  EXPECT_EQ(notified.get(), WaitResult::Notified);
  // The notify ended the wait without any advance, and the unused deadline must be withdrawn from
  // the clock.
  EXPECT_EQ(clock.sleepers(), 0u);

  auto timed_out =
      std::async(std::launch::async, [&] { return clock.wait_for(notify, 5s, token); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // The wait lasts 5 s: after 4 s it must still be blocked, and the remaining second ends it.
  clock.advance(4s);
  EXPECT_FALSE(is_ready(timed_out, 50ms));
  clock.advance(1s);
  ASSERT_TRUE(is_ready(timed_out, kPromptly));
  EXPECT_EQ(timed_out.get(), WaitResult::TimedOut);
  EXPECT_FALSE(notify.has_permit());

  auto cancelled =
      std::async(std::launch::async, [&] { return clock.wait_for(notify, 5s, token); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // Cancellation comes last because it cannot be undone and the earlier waits use the same token.
  token.cancel();
  ASSERT_TRUE(is_ready(cancelled, kPromptly));
  EXPECT_EQ(cancelled.get(), WaitResult::Cancelled);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClock, WallAndSteadyTimeMoveTogetherUnlessTheWallClockIsSet) {
  ManualClock clock(ManualClock::default_start());
  EXPECT_EQ(format_rfc3339(clock.utc_now()), "2026-01-01T00:00:00+00:00");
  SteadyTime steady = clock.steady_now();
  // The odd 7 ns shows that nothing is rounded away, either in the clock or in the formatted text.
  clock.advance(1500ms + 7ns);
  EXPECT_EQ(format_rfc3339(clock.utc_now()), "2026-01-01T00:00:01.500000007+00:00");
  EXPECT_EQ(clock.steady_now() - steady, 1500ms + 7ns);
  clock.advance(-1h);
  EXPECT_EQ(clock.steady_now() - steady, 1500ms + 7ns) << "steady time never goes back";

  CancellationToken token;
  auto sleeper = std::async(std::launch::async, [&] { return clock.sleep_for(10s, token); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.set_utc(clock.utc_now() + 24h);  // a wall-clock jump wakes nobody
  EXPECT_FALSE(is_ready(sleeper, 50ms));
  // Exactly 24 hours after the earlier reading of 00:00:01.500000007, so the negative advance did
  // not move the wall clock back either.
  EXPECT_EQ(format_rfc3339(clock.utc_now()), "2026-01-02T00:00:01.500000007+00:00");
  // The sleeper's deadline is in steady time, so the 24-hour jump did not count towards it and the
  // full 10 s are still needed.
  clock.advance(10s);
  ASSERT_TRUE(is_ready(sleeper, kPromptly));
}

TEST(ManualClock, WaitForSleepersGivesUpAfterItsLimit) {
  ManualClock clock;
  // The limit is real time, since nothing moves the manual clock here.
  EXPECT_FALSE(clock.wait_for_sleepers(1, 20ms));
  EXPECT_TRUE(clock.wait_for_sleepers(0, 0ms));
}

TEST(SystemClock, SleepsAndWaitsInRealTime) {
  const Clock& clock = system_clock();
  CancellationToken token;
  SteadyTime before = clock.steady_now();
  EXPECT_EQ(clock.sleep_for(20ms, token), SleepResult::Elapsed);
  // Only a lower bound, because a busy machine may sleep for longer.
  EXPECT_GE(clock.steady_now() - before, 20ms);

  Notify notify;
  EXPECT_EQ(clock.wait_for(notify, 10ms, token), WaitResult::TimedOut);
  notify.notify_one();
  // The permit is stored beforehand, so the ten minutes are not waited out.
  EXPECT_EQ(clock.wait_for(notify, 10min, token), WaitResult::Notified);

  auto sleeper = std::async(std::launch::async, [&] { return clock.sleep_for(10min, token); });
  // If the sleeper is not yet asleep after this, it meets a cancelled token and gives the same
  // result.
  std::this_thread::sleep_for(20ms);
  token.cancel();
  ASSERT_TRUE(is_ready(sleeper, kPromptly));
  EXPECT_EQ(sleeper.get(), SleepResult::Cancelled);
  // The largest duration must not overflow into a past deadline, which could report Elapsed
  // instead.
  EXPECT_EQ(clock.sleep_for(Duration::max(), token), SleepResult::Cancelled);
}

TEST(SystemClock, ReadsTheSystemWallClock) {
  const Clock& clock = system_clock();
  auto system_now = std::chrono::system_clock::now();
  UtcTime now = clock.utc_now();
  // The two readings are taken at different moments, so they are compared with a wide tolerance
  // instead of for equality.
  EXPECT_LT(std::chrono::abs(now - system_now), 1min);
}

}  // namespace
}  // namespace kestro::time
