// Cooperative cancellation shared by everything that waits or works for a long time.
//
// A `CancellationToken` is a handle on a shared cancellation state: copies share it, and
// `cancel()` on any copy cancels them all. Cancellation is one-way and final. `child()` makes
// a token that is cancelled when its parent is, while cancelling the child leaves the parent
// alone; a child's link to its parent goes away with the child's last copy, so a long-lived
// parent does not collect dead children.
//
// `on_cancel(callback)` runs the callback exactly once when the token is cancelled, on the
// thread that cancels (or at once on the calling thread if the token is already cancelled).
// Callbacks run in the order they were registered. The returned `CancelRegistration`
// unregisters on destruction; if the callback is running on another thread at that moment,
// the destructor waits for it to finish, so whatever the callback touches may be freed right
// after. Callbacks must be short, must not throw, and must not wait for a thread that is
// destroying their own registration.
//
// Thread safety: every member may be called from any thread at the same time. Nothing here
// fails except on allocation failure.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace kestro::runtime {

namespace detail {
struct CancelState;
}

// Keeps an `on_cancel` callback registered for as long as it lives. Move-only.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();

  // Unregisters now (waiting for the callback if it is running on another thread). Harmless
  // when empty or when the callback already ran.
  void reset();

  // Whether this object still refers to a registration (it may already have run).
  bool active() const { return state_ != nullptr; }

 private:
  friend class CancellationToken;
  CancelRegistration(std::shared_ptr<detail::CancelState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}

  std::shared_ptr<detail::CancelState> state_;
  std::uint64_t id_ = 0;
};

class CancellationToken {
 public:
  // A fresh token that is not cancelled.
  CancellationToken();
  // Copying shares the state. There is deliberately no move: a moved-from token would have
  // no state, so moving copies and the source stays usable.
  CancellationToken(const CancellationToken&) = default;
  CancellationToken& operator=(const CancellationToken&) = default;

  // Cancels this token, its copies and all its children; wakes every waiter and runs the
  // registered callbacks on this thread. Later calls do nothing.
  void cancel() const;

  bool is_cancelled() const;

  // A token cancelled with this one (but not the other way round).
  CancellationToken child() const;

  // Registers `callback` to run once on cancellation; see the file comment.
  [[nodiscard]] CancelRegistration on_cancel(std::function<void()> callback) const;

  // Blocks until the token is cancelled or the time is up. Returns true when cancelled.
  bool wait_for(std::chrono::steady_clock::duration timeout) const;
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;

  // Blocks until the token is cancelled.
  void wait() const;

  // Callbacks registered and not yet run or unregistered, children's links included (for
  // tests and diagnostics; it may change at once).
  std::size_t pending_callbacks() const;

  // Whether both handles share one state.
  friend bool operator==(const CancellationToken& a, const CancellationToken& b) {
    return a.state_ == b.state_;
  }

 private:
  std::shared_ptr<detail::CancelState> state_;
};

}  // namespace kestro::runtime
