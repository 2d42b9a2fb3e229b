/*
 * Exercises cancellation tokens: copies that share one state, cancellation passing from parent to
 * child, blocking waits, and callbacks tied to a registration object. The tests that block a
 * waiter start it with std::async, sleep briefly so that it can reach the wait, then cancel and
 * expect the future to be ready within kPromptly, far below the ten-minute waits. Tokens are
 * declared before the futures that use them, because such a future blocks in its destructor until
 * its task has ended.
 */
#include "core/runtime/cancellation_token.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/runtime/eventually.h"

namespace kestro::runtime {
namespace {

using namespace std::chrono_literals;
using runtime_test::eventually;
using runtime_test::kPromptly;

TEST(CancellationToken, CopiesShareOneState) {
  CancellationToken token;
  CancellationToken copy = token;
  EXPECT_FALSE(token.is_cancelled());
  EXPECT_TRUE(copy == token);
  // Both tokens are uncancelled here, yet unequal: equality asks whether two tokens share one
  // state, not whether their flags match.
  EXPECT_FALSE(CancellationToken() == token);

  copy.cancel();
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_TRUE(copy.is_cancelled());
  copy.cancel();  // a second cancel is harmless
  EXPECT_TRUE(token.is_cancelled());
}

TEST(CancellationToken, MovingLeavesTheSourceUsable) {
  CancellationToken token;
  // The source stays attached to the shared state, so it must see the cancel made through `moved`.
  CancellationToken moved = std::move(token);
  moved.cancel();
  EXPECT_TRUE(token.is_cancelled());  // NOLINT(bugprone-use-after-move): a move copies
}

TEST(CancellationToken, CancelWakesBlockedWaitersAtOnce) {
  CancellationToken token;
  auto timed = std::async(std::launch::async, [&] {
    // Taken inside the task, so `waited` measures the blocked time and leaves out thread start-up.
    auto start = std::chrono::steady_clock::now();
    bool cancelled = token.wait_for(10min);
    return std::make_pair(cancelled, std::chrono::steady_clock::now() - start);
  });
  auto untimed = std::async(std::launch::async, [&] { token.wait(); });
  auto until = std::async(std::launch::async, [&] {
    return token.wait_until(std::chrono::steady_clock::now() + 10min);
  });

  // If a waiter is slower than this, it finds the token already cancelled and returns true as
  // well; the test still passes but then doesn't cover the wake-up.
  std::this_thread::sleep_for(50ms);  // let them block
  token.cancel();

  // Readiness is asserted before get(), which would otherwise block for the whole ten minutes when
  // a wake-up is missed.
  ASSERT_EQ(timed.wait_for(kPromptly), std::future_status::ready);
  auto [cancelled, waited] = timed.get();
  EXPECT_TRUE(cancelled);
  EXPECT_LT(waited, kPromptly);
  ASSERT_EQ(untimed.wait_for(kPromptly), std::future_status::ready);
  ASSERT_EQ(until.wait_for(kPromptly), std::future_status::ready);
  EXPECT_TRUE(until.get());
}

TEST(CancellationToken, WaitsTimeOutWithoutCancellation) {
  CancellationToken token;
  EXPECT_FALSE(token.wait_for(10ms));
  // A deadline already in the past returns false without blocking.
  EXPECT_FALSE(token.wait_until(std::chrono::steady_clock::now() - 1s));
  // A timeout too large to add to now must not wrap into the past.
  auto far = std::async(std::launch::async,
                        [&] { return token.wait_for(std::chrono::steady_clock::duration::max()); });
  std::this_thread::sleep_for(20ms);
  // Polls without waiting: a deadline that had overflowed into the past would have ended the task
  // by now.
  EXPECT_EQ(far.wait_for(0ms), std::future_status::timeout);
  token.cancel();
  EXPECT_TRUE(far.get());
  // A zero timeout on a cancelled token still reports true, so cancellation counts before the
  // time-out does.
  EXPECT_TRUE(token.wait_for(0ms));
}

TEST(CancellationToken, ChildFollowsParentButNotTheOtherWay) {
  CancellationToken parent;
  CancellationToken child = parent.child();
  CancellationToken grandchild = child.child();
  CancellationToken sibling = parent.child();

  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());

  // `child` is cancelled already, so this also covers a parent that reaches a child cancelled
  // earlier.
  parent.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
  EXPECT_TRUE(parent.child().is_cancelled()) << "a child of a cancelled token starts cancelled";
}

TEST(CancellationToken, ParentCancelWakesWaiterOnGrandchild) {
  CancellationToken parent;
  // The temporary middle token dies at the end of this statement, so the grandchild itself has to
  // keep the link up to `parent` working.
  CancellationToken grandchild = parent.child().child();  // the middle token has no holder
  auto waiter = std::async(std::launch::async, [&] { return grandchild.wait_for(10min); });
  std::this_thread::sleep_for(20ms);
  parent.cancel();
  ASSERT_EQ(waiter.wait_for(kPromptly), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
}

TEST(CancellationToken, DroppedChildrenDoNotAccumulateInTheParent) {
  CancellationToken parent;
  for (int i = 0; i < 10000; ++i) {
    CancellationToken child = parent.child();
    CancellationToken copy = child;
    // A child takes one entry in its parent and a copy of it adds none. A count of exactly 1 in
    // each pass shows that the previous child's entry was removed.
    EXPECT_EQ(parent.pending_callbacks(), 1u);
  }
  EXPECT_EQ(parent.pending_callbacks(), 0u);

  // A child whose own state is kept alive only by its callbacks is not held by the parent.
  auto sentinel = std::make_shared<int>(0);
  {
    CancellationToken child = parent.child();
    auto registration = child.on_cancel([sentinel] {});
    // Resetting must also release the captured sentinel. The count of 2 below is the local pointer
    // plus the copy in `kept`; a leftover from this callback would make it 3.
    registration.reset();
    auto kept = child.on_cancel([sentinel] {});
    EXPECT_EQ(sentinel.use_count(), 2);
    // `kept` is destroyed before `child`: the callback is unregistered and released.
  }
  EXPECT_EQ(sentinel.use_count(), 1);
  EXPECT_EQ(parent.pending_callbacks(), 0u);
}

TEST(CancellationToken, CallbacksRunOnceInRegistrationOrder) {
  CancellationToken token;
  std::vector<int> order;
  auto first = token.on_cancel([&] { order.push_back(1); });
  auto second = token.on_cancel([&] { order.push_back(2); });
  // The child takes its place in the parent's list between the second and fourth callbacks, so
  // what is registered on the child runs in that place: 3 comes before 4.
  auto child = token.child();
  auto on_child = child.on_cancel([&] { order.push_back(3); });
  auto fourth = token.on_cancel([&] { order.push_back(4); });

  token.cancel();
  token.cancel();
  EXPECT_THAT(order, ::testing::ElementsAre(1, 2, 3, 4));
  EXPECT_EQ(token.pending_callbacks(), 0u);

  // Registered after the cancellation: runs at once, on this thread, and only once.
  std::thread::id ran_on;
  auto late = token.on_cancel([&] {
    order.push_back(5);
    ran_on = std::this_thread::get_id();
  });
  EXPECT_THAT(order, ::testing::ElementsAre(1, 2, 3, 4, 5));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_FALSE(late.active());
}

TEST(CancellationToken, UnregisteredCallbacksDoNotRun) {
  CancellationToken token;
  int calls = 0;
  {
    auto scoped = token.on_cancel([&] { ++calls; });
  }
  auto reset = token.on_cancel([&] { ++calls; });
  reset.reset();
  CancelRegistration moved_away;
  {
    auto original = token.on_cancel([&] { calls += 100; });
    // `moved_away` outlives the block, so the callback stays registered although `original` is
    // destroyed.
    moved_away = std::move(original);
  }
  auto replaced = token.on_cancel([&] { ++calls; });
  replaced = token.on_cancel([&] { calls += 10; });  // the first one is unregistered

  token.cancel();
  // The sum tells which callbacks ran: 100 from the moved registration and 10 from the
  // replacement. The scoped, reset and replaced ones would each have added 1.
  EXPECT_EQ(calls, 110);
}

TEST(CancellationToken, OneCallOnlyUnderConcurrentCancels) {
  // The race window is short, so it is tried repeatedly, each round with a fresh token because a
  // cancellation is final.
  for (int round = 0; round < 50; ++round) {
    CancellationToken token;
    std::atomic<int> calls{0};
    auto registration = token.on_cancel([&] { ++calls; });
    std::vector<std::thread> cancellers;
    for (int i = 0; i < 4; ++i) cancellers.emplace_back([&] { token.cancel(); });
    for (auto& t : cancellers) t.join();
    EXPECT_EQ(calls.load(), 1);
  }
}

TEST(CancellationToken, UnregisteringWaitsForACallbackRunningElsewhere) {
  CancellationToken token;
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  auto registration = token.on_cancel([&] {
    started = true;
    // Keeps the callback running while reset() is called below; a reset that did not wait would
    // return with `finished` still false.
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  std::thread canceller([&] { token.cancel(); });
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  registration.reset();
  // Whatever the callback touched may now be freed.
  EXPECT_TRUE(finished.load());
  canceller.join();
}

TEST(CancellationToken, CallbackMayEndItsOwnRegistrationAndCancelAgain) {
  CancellationToken token;
  // Optional, so that the callback can refer to a registration that is assigned only after the
  // callback has been created.
  std::optional<CancelRegistration> self;
  int calls = 0;
  self = token.on_cancel([&] {
    ++calls;
    token.cancel();  // re-entrant cancel: already cancelled, does nothing
    self.reset();    // on the cancelling thread: must not wait for itself
  });
  token.cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(self.has_value());
}

TEST(CancellationToken, ChildMayBeDroppedByItsOwnCallback) {
  // The child's last holder lets go while the parent is cancelling it, so the child's state
  // ends inside the parent's cancellation and unregisters from the parent there.
  struct Holder {
    CancellationToken token;
    // Members are destroyed in reverse order, so the registration ends before the token it belongs
    // to.
    CancelRegistration registration;
  };
  CancellationToken parent;
  auto holder = std::make_unique<Holder>(Holder{parent.child(), {}});
  int calls = 0;
  holder->registration = holder->token.on_cancel([&] {
    ++calls;
    // Destroys the registration of the callback that is running, and then the child token, on the
    // cancelling thread. Waiting for the callback to finish would deadlock here.
    holder.reset();
  });
  EXPECT_EQ(parent.pending_callbacks(), 1u);
  parent.cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(holder, nullptr);
  EXPECT_EQ(parent.pending_callbacks(), 0u);
}

}  // namespace
}  // namespace kestro::runtime
