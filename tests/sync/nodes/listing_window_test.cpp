// The window of listings in flight, fed the waits of answers as a walk would see them.
#include "sync/nodes/listing_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>

#include "sync/nodes/node_sync.h"

namespace kestro::sync {
namespace {

using std::chrono::microseconds;

// Feeds made-up answer waits to a ListingWindow and checks how its size moves between
// kParallelListings and kMaxParallelListings. The waits are passed in as values: feed calls
// answered once per answer, reads size after each call, and returns the extremes and the final
// size in a Fed. A window keeps its size from one feed to the next, which the narrowing test
// needs. Evenly slow answers must widen it, some quick answers or a lagging writer must hold it,
// and steady quick answers must bring it back.
struct Fed {
  std::size_t narrowest = 0;
  std::size_t widest = 0;
  std::size_t last = 0;
  std::size_t answers_to_widest = 0;  // 0: never reached kMaxParallelListings
};

// Feeds `answers` answers; `wait(i)` is the wait of the i-th.
Fed feed(ListingWindow& window, std::size_t answers,
         const std::function<microseconds(std::size_t)>& wait, bool writer_keeps_up = true) {
  Fed fed{window.size(), window.size(), window.size(), 0};
  for (std::size_t i = 0; i < answers; ++i) {
    window.answered(wait(i), writer_keeps_up);
    fed.narrowest = std::min(fed.narrowest, window.size());
    fed.widest = std::max(fed.widest, window.size());
    // Records the first arrival only. i counts from zero, so reaching the maximum at i = 2 gives
    // 3, and 0 stays free for never.
    if (fed.answers_to_widest == 0 && window.size() == kMaxParallelListings)
      fed.answers_to_widest = i + 1;
  }
  fed.last = window.size();
  return fed;
}

TEST(ListingWindowTest, OpensBehindALinkWithinAHundredAnswers) {
  for (const int ms : {2, 5, 30}) {
    SCOPED_TRACE(ms);
    ListingWindow window(kParallelListings, kMaxParallelListings);
    const Fed fed = feed(window, 2000, [&](std::size_t) { return microseconds(ms * 1000); });
    // Needed beside the upper bound, because the 0 of a window that never widened would pass as
    // less than 100.
    EXPECT_GT(fed.answers_to_widest, 0u);
    EXPECT_LT(fed.answers_to_widest, 100u);
    EXPECT_EQ(fed.widest, kMaxParallelListings);
    EXPECT_EQ(fed.last, kMaxParallelListings);
  }
}

TEST(ListingWindowTest, StaysWhereItStartsWhenSomeAnswersComeAtOnce) {
  struct Case {
    const char* what;
    std::function<microseconds(std::size_t)> wait;
  };
  // On the busy machine i % 48 gives 40 waits of 4 ms, then 8 of 0.1 ms: one answer in six is
  // quick.
  const Case cases[] = {
      {"a service next door", [](std::size_t) { return microseconds(150); }},
      // A busy machine: runs of 40 answers late by its scheduling, then some at once.
      {"a busy machine", [](std::size_t i) { return microseconds(i % 48 < 40 ? 4000 : 100); }},
      // Every answer late but one in ten.
      {"one answer in ten at once",
       [](std::size_t i) { return microseconds(i % 10 == 9 ? 200 : 6000); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ListingWindow window(kParallelListings, kMaxParallelListings);
    const Fed fed = feed(window, 5000, c.wait);
    EXPECT_EQ(fed.widest, kParallelListings);
    EXPECT_EQ(fed.narrowest, kParallelListings);
  }
}

TEST(ListingWindowTest, DoesNotWidenWhileTheWriterFallsBehind) {
  ListingWindow window(kParallelListings, kMaxParallelListings);
  const Fed fed = feed(
      window, 2000, [](std::size_t) { return microseconds(30000); }, false);
  EXPECT_EQ(fed.widest, kParallelListings);
}

TEST(ListingWindowTest, NarrowsBackWhenTheLinkGoesAway) {
  ListingWindow window(kParallelListings, kMaxParallelListings);
  // Without reaching the maximum first, the second feed would have nothing to narrow.
  ASSERT_EQ(feed(window, 2000, [](std::size_t) { return microseconds(5000); }).last,
            kMaxParallelListings);
  const Fed fed = feed(window, 4000, [](std::size_t) { return microseconds(100); });
  EXPECT_EQ(fed.last, kParallelListings);
  // The window must not undershoot its starting size on the way down.
  EXPECT_EQ(fed.narrowest, kParallelListings);
}

}  // namespace
}  // namespace kestro::sync
