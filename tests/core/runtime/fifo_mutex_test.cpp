/*
 * Checks that the mutex passes to waiters in the order they queued, admits one holder at a time
 * and lets a cancelled waiter leave the queue. The tests with a queue take the lock first, watch
 * waiting() until each contender has queued, and only then unlock, so the result does not depend
 * on scheduling.
 */
#include "core/runtime/fifo_mutex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/runtime/eventually.h"

namespace kestro::runtime {
namespace {

using namespace std::chrono_literals;
using runtime_test::eventually;
using runtime_test::kPromptly;

TEST(FifoMutex, GrantsTheLockInArrivalOrder) {
  FifoMutex mutex;
  std::vector<int> order;
  std::vector<std::thread> threads;
  mutex.lock();
  constexpr int kThreads = 8;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      FifoGuard guard(mutex);
      // Needs no lock of its own, since the guard is held during the push.
      order.push_back(i);
    });
    // Start the next one only when this one is queued, so arrival order is known.
    ASSERT_TRUE(eventually([&] { return mutex.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  mutex.unlock();
  for (auto& t : threads) t.join();
  EXPECT_THAT(order, ::testing::ElementsAre(0, 1, 2, 3, 4, 5, 6, 7));
}

TEST(FifoMutex, QueuedWaitersAreNotOvertakenByTryLock) {
  FifoMutex mutex;
  EXPECT_TRUE(mutex.try_lock());
  // Fails even for the thread that holds the lock; with std::mutex this call would be undefined.
  EXPECT_FALSE(mutex.try_lock());
  std::thread waiter([&] { std::lock_guard guard(mutex); });
  ASSERT_TRUE(eventually([&] { return mutex.waiting() == 1; }));
  mutex.unlock();
  // The lock went to the waiter; it may or may not have released it yet.
  waiter.join();
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

TEST(FifoMutex, CancelledWaiterLeavesTheQueueAndTheNextOneGetsTheLock) {
  FifoMutex mutex;
  mutex.lock();
  CancellationToken token;
  auto cancelled = std::async(std::launch::async, [&] {
    bool got = mutex.lock(token);
    // Only a true result means the lock is held, so only then may it be released.
    if (got) mutex.unlock();
    return got;
  });
  ASSERT_TRUE(eventually([&] { return mutex.waiting() == 1; }));
  auto next = std::async(std::launch::async, [&] {
    FifoGuard guard(mutex);
    return true;
  });
  ASSERT_TRUE(eventually([&] { return mutex.waiting() == 2; }));

  token.cancel();
  ASSERT_EQ(cancelled.wait_for(kPromptly), std::future_status::ready);
  EXPECT_FALSE(cancelled.get());
  // One entry is left: `next` is still queued because this thread has not unlocked yet.
  EXPECT_EQ(mutex.waiting(), 1u);

  mutex.unlock();
  ASSERT_EQ(next.wait_for(kPromptly), std::future_status::ready);
  EXPECT_TRUE(next.get());

  // Free lock: even a cancelled token gets it at once.
  EXPECT_TRUE(mutex.lock(token));
  mutex.unlock();
}

TEST(FifoMutex, ExcludesConcurrentHolders) {
  FifoMutex mutex;
  // Plain integers, protected by the mutex alone. A broken lock could lose increments and leave
  // `counter` below 4 × 2000 = 8000.
  int inside = 0;
  int most_inside = 0;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        FifoGuard guard(mutex);
        ++inside;
        most_inside = std::max(most_inside, inside);
        ++counter;
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8000);
  EXPECT_EQ(most_inside, 1);
}

}  // namespace
}  // namespace kestro::runtime
