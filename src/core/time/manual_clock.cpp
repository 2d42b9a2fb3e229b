#include "core/time/manual_clock.h"

#include <cstdint>
#include <vector>

namespace kestro::time {

UtcTime ManualClock::default_start() {
  using namespace std::chrono;
  return UtcTime(sys_days(year(2026) / January / 1));
}

// The steady origin is arbitrary; a day in, so "a while ago" never goes below zero.
ManualClock::ManualClock(UtcTime start) : utc_(start), steady_(std::chrono::hours(24)) {}

UtcTime ManualClock::utc_now() const {
  std::lock_guard lock(mutex_);
  return utc_;
}

SteadyTime ManualClock::steady_now() const {
  std::lock_guard lock(mutex_);
  return steady_;
}

std::optional<ManualClock::Key> ManualClock::enter(SteadyTime deadline,
                                                   const runtime::CancellationToken& wake) const {
  std::lock_guard lock(mutex_);
  if (deadline <= steady_) return std::nullopt;
  Key key{deadline, next_id_++};
  sleepers_.emplace(key, wake);
  sleepers_changed_.notify_all();
  return key;
}

void ManualClock::leave(const Key& key) const {
  std::lock_guard lock(mutex_);
  if (sleepers_.erase(key) > 0) sleepers_changed_.notify_all();
}

SleepResult ManualClock::sleep_until(SteadyTime deadline,
                                     const runtime::CancellationToken& token) const {
  if (token.is_cancelled()) return SleepResult::Cancelled;
  // One token for both ways to wake: cancelled by `token` (its parent) or by advance().
  runtime::CancellationToken wake = token.child();
  std::optional<Key> key = enter(deadline, wake);
  if (!key) return SleepResult::Elapsed;
  wake.wait();
  leave(*key);
  return token.is_cancelled() ? SleepResult::Cancelled : SleepResult::Elapsed;
}

runtime::WaitResult ManualClock::wait_until(runtime::Notify& notify, SteadyTime deadline,
                                            const runtime::CancellationToken& token) const {
  runtime::CancellationToken timer;
  std::optional<Key> key = enter(deadline, timer);
  // A deadline already reached still takes a stored permit, as the system clock's wait does.
  if (!key) timer.cancel();
  runtime::WaitResult result = notify.wait(token, timer);
  if (key) leave(*key);
  return result;
}

void ManualClock::advance(Duration duration) {
  std::vector<runtime::CancellationToken> due;
  {
    std::lock_guard lock(mutex_);
    if (duration > Duration::zero()) {
      steady_ += duration;
      utc_ += std::chrono::duration_cast<std::chrono::nanoseconds>(duration);
    }
    auto end = sleepers_.upper_bound(Key{steady_, UINT64_MAX});
    for (auto it = sleepers_.begin(); it != end; ++it) due.push_back(it->second);
    sleepers_.erase(sleepers_.begin(), end);
    if (!due.empty()) sleepers_changed_.notify_all();
  }
  // Outside the lock: waking runs the sleepers' callbacks, which may read this clock.
  for (const auto& wake : due) wake.cancel();
}

void ManualClock::set_utc(UtcTime time) {
  std::lock_guard lock(mutex_);
  utc_ = time;
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_.size();
}

bool ManualClock::wait_for_sleepers(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return sleepers_changed_.wait_for(lock, limit, [&] { return sleepers_.size() >= count; });
}

std::optional<SteadyTime> ManualClock::next_deadline() const {
  std::lock_guard lock(mutex_);
  if (sleepers_.empty()) return std::nullopt;
  return sleepers_.begin()->first.first;
}

}  // namespace kestro::time
