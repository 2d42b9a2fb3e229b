// A wake-up signal with at most one stored permit.
//
// `notify_one()` wakes the longest-waiting thread, or, when nobody waits, stores one permit
// that the next wait consumes at once; a second notify while a permit is stored changes
// nothing. This is how the job processors are poked: a wake-up sent while a pass is running
// is not lost, and any number of them collapse into one extra pass.
//
// Waits end with a permit, when a token is cancelled or when a time limit passes. A wait that
// ends for another reason never consumes the permit, and a permit handed to a waiter is never
// reported as a time-out, so no wake-up is lost.
//
// Thread safety: every member may be called from any thread at the same time. Not copyable or
// movable (waiters refer to it); it must outlive its waiters. Nothing here fails except on
// allocation failure.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>

#include "core/runtime/cancellation_token.h"

namespace kestro::runtime {

enum class WaitResult { Notified, TimedOut, Cancelled };

const char* to_string(WaitResult result);

class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();

  // Blocks until a permit arrives.
  void wait();

  // Blocks until a permit arrives, `token` is cancelled or `timeout` has passed on the steady
  // clock. A permit that is already there wins over a cancelled token.
  WaitResult wait_for(std::chrono::steady_clock::duration timeout, const CancellationToken& token);
  WaitResult wait_until(std::chrono::steady_clock::time_point deadline,
                        const CancellationToken& token);

  // Like `wait_for`, but the time limit is a token of its own: the wait times out when `timer`
  // is cancelled. Clocks whose time does not pass by itself build their waits on this.
  WaitResult wait(const CancellationToken& token, const CancellationToken& timer);

  // Whether a permit is stored, and how many threads wait (for tests and diagnostics; both
  // may change at once).
  bool has_permit() const;
  std::size_t waiting() const;

 private:
  struct Waiter {
    std::condition_variable cv;
    bool notified = false;  // handed the permit by notify_one
    bool woken = false;     // a token was cancelled
  };

  WaitResult wait_impl(const CancellationToken* token, const CancellationToken* timer,
                       std::optional<std::chrono::steady_clock::time_point> deadline);

  mutable std::mutex mutex_;
  bool permit_ = false;
  std::list<Waiter*> waiters_;  // oldest first
};

}  // namespace kestro::runtime
