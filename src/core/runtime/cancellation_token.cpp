#include "core/runtime/cancellation_token.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace kestro::runtime {
namespace detail {

struct CancelState {
  std::mutex mutex;
  std::condition_variable cancelled_cv;  // waiters of wait_for / wait_until
  std::condition_variable callback_done_cv;
  std::atomic<bool> cancelled{false};
  // Ids grow with each registration, so the map's order is the registration order.
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t next_id = 1;
  std::uint64_t running_id = 0;  // the callback cancel() is running now, 0 when none
  std::thread::id cancelling_thread;
  // A child's registration on its parent; destroyed with the child's state.
  CancelRegistration parent_link;

  void cancel() {
    std::unique_lock lock(mutex);
    if (cancelled.load(std::memory_order_relaxed)) return;
    cancelled.store(true, std::memory_order_release);
    cancelling_thread = std::this_thread::get_id();
    // Waiters first: they must not wait behind slow callbacks.
    cancelled_cv.notify_all();
    while (!callbacks.empty()) {
      auto first = callbacks.begin();
      running_id = first->first;
      std::function<void()> callback = std::move(first->second);
      callbacks.erase(first);
      lock.unlock();
      callback();
      // Drop what the callback captured before announcing it is done, so an unregistering
      // thread may free it right after.
      callback = nullptr;
      lock.lock();
      running_id = 0;
      callback_done_cv.notify_all();
    }
  }

  void unregister(std::uint64_t id) {
    std::unique_lock lock(mutex);
    if (callbacks.erase(id) > 0) return;
    // Already ran, or running now. Wait unless it is running on this very thread (a callback
    // that ends its own registration).
    if (cancelling_thread == std::this_thread::get_id()) return;
    callback_done_cv.wait(lock, [&] { return running_id != id; });
  }
};

}  // namespace detail

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { reset(); }

void CancelRegistration::reset() {
  if (!state_) return;
  state_->unregister(id_);
  state_.reset();
  id_ = 0;
}

CancellationToken::CancellationToken() : state_(std::make_shared<detail::CancelState>()) {}

void CancellationToken::cancel() const { state_->cancel(); }

bool CancellationToken::is_cancelled() const {
  return state_->cancelled.load(std::memory_order_acquire);
}

CancellationToken CancellationToken::child() const {
  CancellationToken result;
  std::weak_ptr<detail::CancelState> weak = result.state_;
  // The parent's list holds only a weak reference: a child nobody holds is not kept alive,
  // and its state's destruction removes this entry from the parent.
  result.state_->parent_link = on_cancel([weak] {
    if (auto state = weak.lock()) state->cancel();
  });
  return result;
}

CancelRegistration CancellationToken::on_cancel(std::function<void()> callback) const {
  std::unique_lock lock(state_->mutex);
  if (state_->cancelled.load(std::memory_order_relaxed)) {
    lock.unlock();
    callback();
    return {};
  }
  std::uint64_t id = state_->next_id++;
  state_->callbacks.emplace(id, std::move(callback));
  return CancelRegistration(state_, id);
}

bool CancellationToken::wait_for(std::chrono::steady_clock::duration timeout) const {
  using Clock = std::chrono::steady_clock;
  Clock::time_point now = Clock::now();
  // Saturate: a "practically forever" timeout must not wrap into the past.
  Clock::time_point deadline =
      timeout >= Clock::time_point::max() - now ? Clock::time_point::max() : now + timeout;
  return wait_until(deadline);
}

bool CancellationToken::wait_until(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(state_->mutex);
  return state_->cancelled_cv.wait_until(
      lock, deadline, [&] { return state_->cancelled.load(std::memory_order_relaxed); });
}

std::size_t CancellationToken::pending_callbacks() const {
  std::lock_guard lock(state_->mutex);
  return state_->callbacks.size();
}

void CancellationToken::wait() const {
  std::unique_lock lock(state_->mutex);
  state_->cancelled_cv.wait(lock,
                            [&] { return state_->cancelled.load(std::memory_order_relaxed); });
}

}  // namespace kestro::runtime
