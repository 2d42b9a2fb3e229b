// The clock every waiting loop reads and sleeps on, passed in so tests can drive time.
//
// A `Clock` gives the UTC wall-clock time, the steady (monotonic) time, and the two waits
// that background loops need: a sleep that ends early when a token is cancelled, and a wait
// for a `Notify` that also ends at a deadline or on cancellation. Deadlines are steady times,
// so a change of the wall clock never shortens or stretches a wait. The steady time is
// CLOCK_MONOTONIC, which stands still while the machine sleeps.
//
// `SystemClock` is the real one (`system_clock()` is the process-wide instance, for the entry
// points that build the object graph); `ManualClock` (manual_clock.h) is the one tests use.
//
// Thread safety: every member may be called from any thread at the same time. Waits block
// the calling thread. Nothing here fails.
#pragma once

#include <chrono>

#include "core/runtime/cancellation_token.h"
#include "core/runtime/notify.h"
#include "core/time/utc_time.h"

namespace kestro::time {

using SteadyTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

enum class SleepResult { Elapsed, Cancelled };

const char* to_string(SleepResult result);

class Clock {
 public:
  virtual ~Clock() = default;

  virtual UtcTime utc_now() const = 0;
  virtual SteadyTime steady_now() const = 0;

  // Blocks until `deadline` or until `token` is cancelled; a cancelled token wins.
  virtual SleepResult sleep_until(SteadyTime deadline,
                                  const runtime::CancellationToken& token) const = 0;

  // Blocks until `notify` gives a permit, `deadline` passes or `token` is cancelled (a
  // stored permit wins, then cancellation).
  virtual runtime::WaitResult wait_until(runtime::Notify& notify, SteadyTime deadline,
                                         const runtime::CancellationToken& token) const = 0;

  // The same with a duration from now; a duration too long to add reads as "for ever".
  SleepResult sleep_for(Duration duration, const runtime::CancellationToken& token) const;
  runtime::WaitResult wait_for(runtime::Notify& notify, Duration duration,
                               const runtime::CancellationToken& token) const;

  // `steady_now() + duration`, saturating instead of overflowing.
  SteadyTime deadline_after(Duration duration) const;
};

class SystemClock final : public Clock {
 public:
  UtcTime utc_now() const override;
  SteadyTime steady_now() const override;
  SleepResult sleep_until(SteadyTime deadline,
                          const runtime::CancellationToken& token) const override;
  runtime::WaitResult wait_until(runtime::Notify& notify, SteadyTime deadline,
                                 const runtime::CancellationToken& token) const override;
};

// The process-wide system clock.
const Clock& system_clock();

}  // namespace kestro::time
