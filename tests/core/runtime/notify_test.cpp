/*
 * Tests a notifier that stores at most one permit: a notify wakes the oldest waiter, or is kept
 * for the next wait when nobody is waiting. Waits that take a token report whether a permit, a
 * cancellation or a time-out ended them, and the tests order or race these endings. Where a waiter
 * must be blocked, the test watches waiting() first, so that the event meets a queued thread.
 */
#include "core/runtime/notify.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/runtime/eventually.h"
#include "support/printers/core_printers.h"

namespace kestro::runtime {
namespace {

using namespace std::chrono_literals;
using runtime_test::eventually;
using runtime_test::kPromptly;

TEST(Notify, KeepsExactlyOnePermit) {
  Notify notify;
  CancellationToken token;
  EXPECT_FALSE(notify.has_permit());
  notify.notify_one();
  notify.notify_one();  // changes nothing: there is already a permit
  notify.notify_one();
  EXPECT_TRUE(notify.has_permit());

  // A zero timeout still takes a stored permit. Three notifies left only one, so the second wait
  // below times out.
  EXPECT_EQ(notify.wait_for(0ms, token), WaitResult::Notified);
  EXPECT_FALSE(notify.has_permit());
  EXPECT_EQ(notify.wait_for(10ms, token), WaitResult::TimedOut);
}

TEST(Notify, StoredPermitWinsOverCancelledToken) {
  Notify notify;
  CancellationToken token;
  token.cancel();
  notify.notify_one();
  EXPECT_EQ(notify.wait_for(1min, token), WaitResult::Notified);
  // The first wait used up the permit, so the same call now reports the cancellation.
  EXPECT_EQ(notify.wait_for(1min, token), WaitResult::Cancelled);
  // The second token acts as the timer: cancelling it means that the time is up.
  CancellationToken timer;
  timer.cancel();
  EXPECT_EQ(notify.wait(token, timer), WaitResult::Cancelled) << "cancellation before time-out";
  EXPECT_EQ(notify.wait(CancellationToken(), timer), WaitResult::TimedOut);
}

TEST(Notify, WakesABlockedWaiter) {
  Notify notify;
  CancellationToken token;
  auto waiter = std::async(std::launch::async, [&] { return notify.wait_for(10min, token); });
  // A notify sent before the waiter has queued would be stored and then picked up, and the wake-up
  // path would go untested.
  ASSERT_TRUE(eventually([&] { return notify.waiting() == 1; }));
  notify.notify_one();
  ASSERT_EQ(waiter.wait_for(kPromptly), std::future_status::ready);
  EXPECT_EQ(waiter.get(), WaitResult::Notified);
  EXPECT_FALSE(notify.has_permit()) << "the permit went to the waiter, not into storage";

  auto plain = std::async(std::launch::async, [&] { notify.wait(); });
  ASSERT_TRUE(eventually([&] { return notify.waiting() == 1; }));
  notify.notify_one();
  ASSERT_EQ(plain.wait_for(kPromptly), std::future_status::ready);
}

TEST(Notify, CancellationAndTimerEndTheWaitWithoutTakingThePermit) {
  Notify notify;
  CancellationToken token;
  auto cancelled = std::async(std::launch::async, [&] { return notify.wait_for(10min, token); });
  ASSERT_TRUE(eventually([&] { return notify.waiting() == 1; }));
  token.cancel();
  ASSERT_EQ(cancelled.wait_for(kPromptly), std::future_status::ready);
  EXPECT_EQ(cancelled.get(), WaitResult::Cancelled);
  // A leftover entry could absorb a later notify on behalf of a waiter that has gone.
  EXPECT_EQ(notify.waiting(), 0u);

  CancellationToken live;
  CancellationToken timer;
  auto timed = std::async(std::launch::async, [&] { return notify.wait(live, timer); });
  ASSERT_TRUE(eventually([&] { return notify.waiting() == 1; }));
  timer.cancel();
  ASSERT_EQ(timed.wait_for(kPromptly), std::future_status::ready);
  EXPECT_EQ(timed.get(), WaitResult::TimedOut);

  // A notify after the waiters left is stored for the next one.
  notify.notify_one();
  EXPECT_TRUE(notify.has_permit());
}

TEST(Notify, EachNotifyWakesOneWaiterOldestFirst) {
  Notify notify;
  CancellationToken token;
  auto first = std::async(std::launch::async, [&] { return notify.wait_for(10min, token); });
  // The first waiter must be queued before the second starts, which settles who is the oldest.
  ASSERT_TRUE(eventually([&] { return notify.waiting() == 1; }));
  auto second = std::async(std::launch::async, [&] { return notify.wait_for(10min, token); });
  ASSERT_TRUE(eventually([&] { return notify.waiting() == 2; }));

  notify.notify_one();
  ASSERT_EQ(first.wait_for(kPromptly), std::future_status::ready);
  EXPECT_EQ(first.get(), WaitResult::Notified);
  // One notify must not release both waiters, so the second is given 50 ms to wake wrongly.
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);

  notify.notify_one();
  ASSERT_EQ(second.wait_for(kPromptly), std::future_status::ready);
  EXPECT_EQ(second.get(), WaitResult::Notified);
}

TEST(Notify, NoWakeUpIsLostUnderRacingNotifiesAndTimeouts) {
  // Every notify either wakes a waiter or leaves a permit; with a short timeout racing the
  // notifier, the count of wake-ups seen plus a stored permit covers every notify round.
  Notify notify;
  CancellationToken token;
  for (int round = 0; round < 200; ++round) {
    std::thread notifier([&] { notify.notify_one(); });
    // The timeout runs from 0 to 300 microseconds to shift the race; round 10, for example, gives
    // 10 % 7 * 50 = 150.
    WaitResult result = notify.wait_for(std::chrono::microseconds(round % 7 * 50), token);
    // Joining first ensures that the notify has happened before the permit is checked.
    notifier.join();
    if (result == WaitResult::TimedOut) {
      EXPECT_TRUE(notify.has_permit()) << "round " << round;
      // Takes the late permit, so the next round starts with none stored.
      EXPECT_EQ(notify.wait_for(0ms, token), WaitResult::Notified);
    } else {
      EXPECT_EQ(result, WaitResult::Notified);
      EXPECT_FALSE(notify.has_permit()) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace kestro::runtime
