#include "core/runtime/fifo_mutex.h"

namespace kestro::runtime {

void FifoMutex::lock() { lock_impl(nullptr); }

bool FifoMutex::lock(const CancellationToken& token) { return lock_impl(&token); }

bool FifoMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_ || !queue_.empty()) return false;
  locked_ = true;
  return true;
}

void FifoMutex::unlock() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) {
    locked_ = false;
    return;
  }
  // Ownership passes directly; `locked_` stays true.
  Waiter* next = queue_.front();
  queue_.pop_front();
  next->granted = true;
  next->cv.notify_one();
}

std::size_t FifoMutex::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

bool FifoMutex::lock_impl(const CancellationToken* token) {
  Waiter self;
  {
    std::lock_guard lock(mutex_);
    if (!locked_ && queue_.empty()) {
      locked_ = true;
      return true;
    }
    if (token != nullptr && token->is_cancelled()) return false;
    queue_.push_back(&self);
  }

  CancelRegistration on_cancel;
  if (token != nullptr) {
    // Registered without the lock held: it may run at once and it takes the lock.
    on_cancel = token->on_cancel([this, &self] {
      std::lock_guard lock(mutex_);
      self.cancelled = true;
      self.cv.notify_one();
    });
  }

  bool granted = false;
  {
    std::unique_lock lock(mutex_);
    self.cv.wait(lock, [&] { return self.granted || self.cancelled; });
    granted = self.granted;
    // Granted wins over a cancellation that came at the same time: the lock is already ours.
    if (!granted) queue_.remove(&self);
  }
  on_cancel.reset();
  return granted;
}

}  // namespace kestro::runtime
