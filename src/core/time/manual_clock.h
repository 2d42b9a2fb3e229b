// A clock for tests: time moves only when the test moves it.
//
// `advance(d)` moves the wall clock and the steady clock forward together and wakes, before
// it returns, every sleeper and Notify waiter whose deadline is now reached; the others keep
// sleeping. `set_utc` changes only the wall clock (a user changing the system time), which
// wakes nobody. `wait_for_sleepers(n)` blocks in real time until at least n threads are
// blocked on this clock, so a test can advance exactly when the code under test is waiting:
// a loop with a 300-second rule is driven by `wait_for_sleepers(1); advance(300s);` without
// any real waiting.
//
// A sleeper counts from the moment its deadline is registered until it is woken (by advance
// or by its token). Sleeps whose deadline has already come return at once and never count.
//
// Thread safety: every member may be called from any thread. Not copyable or movable
// (sleepers refer to it); it must outlive its sleepers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "core/time/clock.h"

namespace kestro::time {

class ManualClock final : public Clock {
 public:
  // 2026-01-01T00:00:00Z, an arbitrary but fixed start.
  static UtcTime default_start();

  explicit ManualClock(UtcTime start = default_start());
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  UtcTime utc_now() const override;
  SteadyTime steady_now() const override;
  SleepResult sleep_until(SteadyTime deadline,
                          const runtime::CancellationToken& token) const override;
  runtime::WaitResult wait_until(runtime::Notify& notify, SteadyTime deadline,
                                 const runtime::CancellationToken& token) const override;

  // Moves both clocks forward by `duration` (a negative duration counts as zero: steady time
  // never goes back) and wakes the sleepers that are due.
  void advance(Duration duration);

  // Sets the wall clock alone.
  void set_utc(UtcTime time);

  // Threads blocked on this clock now.
  std::size_t sleepers() const;

  // Waits, in real time up to `limit`, until at least `count` threads are blocked on this
  // clock. Returns false when the limit passed first.
  [[nodiscard]] bool wait_for_sleepers(
      std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // The earliest deadline of a blocked sleeper, if any (lets a test advance exactly to it).
  std::optional<SteadyTime> next_deadline() const;

 private:
  using Key = std::pair<SteadyTime, std::uint64_t>;

  // Registers a sleeper woken by cancelling `wake`; nothing when the deadline is reached.
  std::optional<Key> enter(SteadyTime deadline, const runtime::CancellationToken& wake) const;
  void leave(const Key& key) const;

  mutable std::mutex mutex_;
  mutable std::condition_variable sleepers_changed_;
  UtcTime utc_;
  SteadyTime steady_;
  mutable std::uint64_t next_id_ = 0;
  // Ordered by deadline; the token is cancelled to wake the sleeper.
  mutable std::map<Key, runtime::CancellationToken> sleepers_;
};

}  // namespace kestro::time
