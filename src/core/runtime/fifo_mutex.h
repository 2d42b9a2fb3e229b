// A mutex that grants the lock in the order it was asked for.
//
// Used where waiters must be served in arrival order (the token refresh: every caller that
// met an expired token queues behind the one refreshing, and each then sees the new token).
// `unlock()` hands the lock straight to the oldest waiter, so no later arrival can overtake.
// A cancellable `lock(token)` leaves the queue when the token is cancelled.
//
// Meets BasicLockable and Lockable, so std::lock_guard / std::unique_lock work; `FifoGuard`
// is the usual RAII holder. Any thread may lock; the thread that holds it must unlock it. Not
// recursive: locking it twice on one thread blocks for ever. Not copyable or movable.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>

#include "core/runtime/cancellation_token.h"

namespace kestro::runtime {

class FifoMutex {
 public:
  FifoMutex() = default;
  FifoMutex(const FifoMutex&) = delete;
  FifoMutex& operator=(const FifoMutex&) = delete;

  void lock();
  // Waits for the lock in the queue like `lock()`; returns false, without the lock, when the
  // token is cancelled first. A token already cancelled still gets a free lock at once.
  [[nodiscard]] bool lock(const CancellationToken& token);
  // Takes the lock only when it is free and nobody is queued.
  [[nodiscard]] bool try_lock();
  void unlock();

  // Threads queued for the lock now (for tests; it may change at once).
  std::size_t waiting() const;

 private:
  struct Waiter {
    std::condition_variable cv;
    bool granted = false;
    bool cancelled = false;
  };

  bool lock_impl(const CancellationToken* token);

  mutable std::mutex mutex_;
  bool locked_ = false;
  std::list<Waiter*> queue_;  // oldest first
};

// Holds a FifoMutex for its own lifetime.
class [[nodiscard]] FifoGuard {
 public:
  explicit FifoGuard(FifoMutex& mutex) : mutex_(mutex) { mutex_.lock(); }
  ~FifoGuard() { mutex_.unlock(); }
  FifoGuard(const FifoGuard&) = delete;
  FifoGuard& operator=(const FifoGuard&) = delete;

 private:
  FifoMutex& mutex_;
};

}  // namespace kestro::runtime
