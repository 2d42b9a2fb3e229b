/*
 * Tests a group that runs spawned tasks, up to a limit at once, and hands out their results
 * through next(). That call waits for a task to end, returns its result or rethrows its exception,
 * and gives an empty value when nothing is left. Tasks receive a token that cancellation of the
 * group's parent reaches. Several tests also hold tasks back on tokens of their own, to control
 * when they end.
 */
#include "core/runtime/task_group.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/runtime/eventually.h"

namespace kestro::runtime {
namespace {

using namespace std::chrono_literals;
using runtime_test::eventually;

// One gate per task, opened by the test, so the order in which tasks end is chosen.
struct Gates {
  // Each element is default-constructed and so has its own state. Filling the vector with copies
  // of one token would make a single gate of them all.
  explicit Gates(int n) : tokens(static_cast<std::size_t>(n)) {}
  // A gate stays open once cancelled, so a task that reaches it later passes straight through.
  void open(int i) { tokens[static_cast<std::size_t>(i)].cancel(); }
  void wait(int i) const { tokens[static_cast<std::size_t>(i)].wait(); }
  std::vector<CancellationToken> tokens;
};

TEST(TaskGroup, NeverRunsMoreThanTheLimitAtOnce) {
  constexpr int kTasks = 12;
  constexpr std::size_t kLimit = 3;
  // This token and the counters are declared before the group, because the tasks refer to them
  // until the group has joined them.
  CancellationToken release;
  std::atomic<int> active{0};
  std::atomic<int> most_active{0};
  std::atomic<int> started{0};
  TaskGroup<int> group(kLimit);
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(group.spawn([&, i](const CancellationToken&) {
      int now = ++active;
      int seen = most_active.load();
      // Raises the maximum without a lock. A failed exchange reloads `seen`: with now = 2 and seen
      // = 1, another thread storing 3 makes seen 3, and the loop ends.
      while (now > seen && !most_active.compare_exchange_weak(seen, now)) {
      }
      ++started;
      release.wait();
      --active;
      return i;
    }));
  }
  ASSERT_TRUE(eventually([&] { return started.load() == static_cast<int>(kLimit); }));
  std::this_thread::sleep_for(50ms);  // room for a fourth task to start, if the bound leaked
  EXPECT_EQ(started.load(), static_cast<int>(kLimit));
  release.cancel();

  std::vector<int> results;
  while (auto result = group.next()) results.push_back(*result);
  EXPECT_THAT(results, ::testing::UnorderedElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11));
  // Equality shows both that the limit was reached and that it was not exceeded.
  EXPECT_EQ(most_active.load(), static_cast<int>(kLimit));
  EXPECT_FALSE(group.next().has_value());
}

TEST(TaskGroup, ReturnsResultsInCompletionOrder) {
  Gates gates(4);
  // The limit must cover all four tasks. With a limit of 2, tasks 0 and 1 would hold both places
  // and opening gate 2 first would produce no result.
  TaskGroup<std::string> group(4);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(group.spawn([&gates, i](const CancellationToken&) {
      gates.wait(i);
      return "task " + std::to_string(i);
    }));
  }
  for (int i : {2, 0, 3, 1}) {
    gates.open(i);
    EXPECT_EQ(group.next(), "task " + std::to_string(i));
  }
  EXPECT_EQ(group.next(), std::nullopt);
}

TEST(TaskGroup, CancelDropsQueuedTasksAndStopsRunningOnes) {
  CancellationToken parent;
  // A limit of 1 keeps the five later tasks queued behind the one that is running.
  TaskGroup<std::string> group(1, parent);
  std::atomic<bool> running{false};
  std::atomic<int> queued_ran{0};
  ASSERT_TRUE(group.spawn([&](const CancellationToken& token) {
    running = true;
    return token.wait_for(10min) ? std::string("stopped") : std::string("timed out");
  }));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(group.spawn([&](const CancellationToken&) {
      ++queued_ran;
      return std::string("queued");
    }));
  }
  // Cancelling before the first task has started could drop it with the queued ones, and "stopped"
  // would not arrive.
  ASSERT_TRUE(eventually([&] { return running.load(); }));

  parent.cancel();  // through the parent, so the group's token is a child of it
  EXPECT_EQ(group.next(), "stopped");
  // Dropped tasks leave no result behind, so next() is empty right after the one that ran.
  EXPECT_EQ(group.next(), std::nullopt);
  EXPECT_EQ(queued_ran.load(), 0);

  Status late = group.spawn([](const CancellationToken&) { return std::string("late"); });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "the task group is cancelled");
}

TEST(TaskGroup, CancellingTheGroupLeavesItsParentAlone) {
  CancellationToken parent;
  TaskGroup<int> group(2, parent);
  group.cancel();
  EXPECT_TRUE(group.token().is_cancelled());
  EXPECT_FALSE(parent.is_cancelled());
}

TEST(TaskGroup, TaskExceptionIsRethrownWhereItsResultWouldBe) {
  TaskGroup<int> group(2);
  Gates gates(1);
  ASSERT_TRUE(group.spawn(
      [](const CancellationToken&) -> int { throw std::runtime_error("listing failed"); }));
  // This task is held at its gate, so the exception is the only outcome the first next() can
  // deliver.
  ASSERT_TRUE(group.spawn([&](const CancellationToken&) {
    gates.wait(0);
    return 7;
  }));
  EXPECT_THROW(
      {
        try {
          group.next();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "listing failed");
          // Passes the exception on after its text is checked, because EXPECT_THROW has to see it
          // too.
          throw;
        }
      },
      std::runtime_error);
  gates.open(0);
  EXPECT_EQ(group.next(), 7);
}

TEST(TaskGroup, DestructionCancelsAndJoins) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> running{false};
  {
    TaskGroup<Status> group(2);
    ASSERT_TRUE(group.spawn([&, finished](const CancellationToken& token) {
      running = true;
      // Nothing in the test cancels explicitly, so the block can be left only if the destructor
      // cancels. The flag checked afterwards shows that it also waited for the task.
      token.wait();
      *finished = true;
      return ok();
    }));
    ASSERT_TRUE(eventually([&] { return running.load(); }));
  }
  EXPECT_TRUE(finished->load());
}

TEST(TaskGroup, AGroupIsReusableAfterDraining) {
  TaskGroup<int> group(2);
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(group.spawn([i](const CancellationToken&) { return i; }));
    }
    // An empty next() does not close the group; each round delivers 0 + 1 + 2 + 3 + 4 = 10 anew.
    int sum = 0;
    while (auto result = group.next()) sum += *result;
    EXPECT_EQ(sum, 10) << "round " << round;
  }
}

}  // namespace
}  // namespace kestro::runtime
