/*
 * Turns relative waits into absolute steady deadlines and lets the real clock block on them.
 * sleep_for and wait_for both go through deadline_after and then the virtual sleep_until or
 * wait_until, so a derived clock supplies only the time readings and the absolute waits. The real
 * clock keeps no state of its own and leaves the blocking to the token or the Notify.
 */
#include "core/time/clock.h"

namespace kestro::time {

const char* to_string(SleepResult result) {
  switch (result) {
    case SleepResult::Elapsed:
      return "elapsed";
    case SleepResult::Cancelled:
      return "cancelled";
  }
  return "unknown";
}

SteadyTime Clock::deadline_after(Duration duration) const {
  // Saturates instead of overflowing, so "wait forever" and "already past" stay expressible.
  Duration::rep sum = 0;
  Duration::rep now = steady_now().time_since_epoch().count();
  if (__builtin_add_overflow(now, duration.count(), &sum)) {
    // The sign tells which end was passed: adding a positive duration can only overflow upward, a
    // negative one only downward.
    return duration > Duration::zero() ? SteadyTime::max() : SteadyTime::min();
  }
  return SteadyTime(Duration(sum));
}

SleepResult Clock::sleep_for(Duration duration, const runtime::CancellationToken& token) const {
  return sleep_until(deadline_after(duration), token);
}

runtime::WaitResult Clock::wait_for(runtime::Notify& notify, Duration duration,
                                    const runtime::CancellationToken& token) const {
  return wait_until(notify, deadline_after(duration), token);
}

UtcTime SystemClock::utc_now() const { return time::utc_now(); }

SteadyTime SystemClock::steady_now() const { return std::chrono::steady_clock::now(); }

SleepResult SystemClock::sleep_until(SteadyTime deadline,
                                     const runtime::CancellationToken& token) const {
  return token.wait_until(deadline) ? SleepResult::Cancelled : SleepResult::Elapsed;
}

runtime::WaitResult SystemClock::wait_until(runtime::Notify& notify, SteadyTime deadline,
                                            const runtime::CancellationToken& token) const {
  return notify.wait_until(deadline, token);
}

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace kestro::time
