// How many listings of one container's walk are in flight: a window that opens while every
// answer shows a link between here and the service.
//
// An answer is slow when it kept its thread waiting (the thread's wall time for the listing's
// requests less its own processor time) longer than `kLinkWait`. A link delays every answer;
// a service next door answers most listings at once even on a busy machine, whose scheduling
// delays some of them, a few dozen in a row at most. So the window widens only once
// `kSlowAnswers` answers in a row were slow, and then by one with every further slow answer
// while the writer keeps up, up to `widest`; every answer that is not slow narrows it by one,
// down to where it started.
//
// (A window judged by its answers per second instead was measured and dropped: one walk's
// rounds of twice the window's answers, at one width, answered anywhere between 222 and 8,889
// listings a second as the walk passed from full folders to empty ones, and that window opened
// at 0 ms as wide as behind a link.)
//
// Not thread-safe: the walk calls it under its own lock.
#pragma once

#include <chrono>
#include <cstddef>

namespace kestro::sync {

class ListingWindow {
 public:
  static constexpr std::chrono::microseconds kLinkWait{1500};
  static constexpr std::size_t kSlowAnswers = 48;

  ListingWindow(std::size_t initial, std::size_t widest);

  // The most listings that may be in flight now.
  std::size_t size() const { return size_; }

  // One listing answered after keeping its thread waiting `waited`. `writer_keeps_up`: whether
  // the writer has room for the rows of a wider window (without it the window does not widen).
  void answered(std::chrono::nanoseconds waited, bool writer_keeps_up);

 private:
  std::size_t size_;
  const std::size_t initial_;
  const std::size_t widest_;
  std::size_t slow_in_a_row_ = 0;
};

}  // namespace kestro::sync
