// The permits that bound one kind of work across threads: never more held at once than there
// are, and each goes back when its holder lets go, moved or not.
#include "core/runtime/permits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

namespace kestro::runtime {
namespace {

TEST(PermitsTest, ManyThreadsNeverHoldMoreThanThereAre) {
  Permits permits(3);
  std::atomic<int> holding{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        Permits::Held held = permits.acquire();
        const int now = ++holding;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        --holding;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(most.load(), 3);
  EXPECT_GE(most.load(), 1);
}

TEST(PermitsTest, APermitGoesBackOnceWhateverItsMovesAndEarlyRelease) {
  Permits permits(1);
  {
    Permits::Held first = permits.acquire();
    Permits::Held moved = std::move(first);
    first.release();  // moved from: gives nothing back
    Permits::Held assigned;
    assigned = std::move(moved);
    assigned.release();
    assigned.release();  // once only
    // The single permit is free again, exactly once.
    std::optional<Permits::Held> again = permits.try_acquire();
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(permits.try_acquire().has_value());
  }
  // Every holder above is gone and the permit is back.
  EXPECT_TRUE(permits.try_acquire().has_value());
}

}  // namespace
}  // namespace kestro::runtime
