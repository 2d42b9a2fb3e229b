#include "core/runtime/notify.h"

namespace kestro::runtime {

const char* to_string(WaitResult result) {
  switch (result) {
    case WaitResult::Notified:
      return "notified";
    case WaitResult::TimedOut:
      return "timed out";
    case WaitResult::Cancelled:
      return "cancelled";
  }
  return "unknown";
}

void Notify::notify_one() {
  std::lock_guard lock(mutex_);
  if (waiters_.empty()) {
    permit_ = true;
    return;
  }
  // Hand the permit straight to the oldest waiter: it cannot be taken by a later arrival or
  // lost if that waiter's time runs out at the same moment.
  Waiter* waiter = waiters_.front();
  waiters_.pop_front();
  waiter->notified = true;
  waiter->cv.notify_one();
}

bool Notify::has_permit() const {
  std::lock_guard lock(mutex_);
  return permit_;
}

std::size_t Notify::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

void Notify::wait() { wait_impl(nullptr, nullptr, std::nullopt); }

WaitResult Notify::wait_for(std::chrono::steady_clock::duration timeout,
                            const CancellationToken& token) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point now = Clock::now();
  Clock::time_point deadline =
      timeout >= Clock::time_point::max() - now ? Clock::time_point::max() : now + timeout;
  return wait_impl(&token, nullptr, deadline);
}

WaitResult Notify::wait_until(std::chrono::steady_clock::time_point deadline,
                              const CancellationToken& token) {
  return wait_impl(&token, nullptr, deadline);
}

WaitResult Notify::wait(const CancellationToken& token, const CancellationToken& timer) {
  return wait_impl(&token, &timer, std::nullopt);
}

WaitResult Notify::wait_impl(const CancellationToken* token, const CancellationToken* timer,
                             std::optional<std::chrono::steady_clock::time_point> deadline) {
  Waiter self;
  {
    std::lock_guard lock(mutex_);
    if (permit_) {
      permit_ = false;
      return WaitResult::Notified;
    }
    if (token != nullptr && token->is_cancelled()) return WaitResult::Cancelled;
    if (timer != nullptr && timer->is_cancelled()) return WaitResult::TimedOut;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return WaitResult::TimedOut;
    waiters_.push_back(&self);
  }

  // Registered without the lock held: a token that is already cancelled runs the callback
  // right here, and the callback takes the lock.
  auto wake = [this, &self] {
    std::lock_guard lock(mutex_);
    self.woken = true;
    self.cv.notify_one();
  };
  CancelRegistration on_token;
  CancelRegistration on_timer;
  if (token != nullptr) on_token = token->on_cancel(wake);
  if (timer != nullptr) on_timer = timer->on_cancel(wake);

  WaitResult result = WaitResult::Notified;
  {
    std::unique_lock lock(mutex_);
    auto done = [&] { return self.notified || self.woken; };
    if (deadline) {
      self.cv.wait_until(lock, *deadline, done);
    } else {
      self.cv.wait(lock, done);
    }
    if (!self.notified) {
      waiters_.remove(&self);
      result =
          token != nullptr && token->is_cancelled() ? WaitResult::Cancelled : WaitResult::TimedOut;
    }
  }
  // Unregister outside the lock: a callback running on another thread needs it to finish,
  // and `self` must outlive that callback.
  on_token.reset();
  on_timer.reset();
  return result;
}

}  // namespace kestro::runtime
