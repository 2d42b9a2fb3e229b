// A one-shot channel between a system completion handler and the thread waiting for it.
//
// The handler side holds the `Sender` (shared by every copy of the handler); when the last
// copy goes without sending, the channel is closed, so the waiter can tell "dropped
// unanswered" from "no answer yet". A value sent after the waiter gave up stays in the shared
// state and is released with it. Both sides may be on different threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace kestro::vfs::file_provider {

// The description of a channel whose sender went without sending.
inline constexpr const char* kClosedChannelText = "receiving on a closed channel";

template <class T>
class OneShot {
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> value;
    bool closed = false;
  };

 public:
  struct Closed {};
  struct TimedOut {};
  using Outcome = std::variant<T, Closed, TimedOut>;

  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      state_->cv.notify_all();
    }
    void send(T value) {
      std::lock_guard lock(state_->mutex);
      if (state_->value || state_->closed) return;
      state_->value = std::move(value);
      state_->cv.notify_all();
    }

   private:
    std::shared_ptr<State> state_;
  };

  OneShot() : state_(std::make_shared<State>()) {}

  std::shared_ptr<Sender> sender() const { return std::make_shared<Sender>(state_); }

  Outcome receive_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait_until(lock, deadline, [&] { return state_->value || state_->closed; });
    if (state_->value) return Outcome(std::in_place_index<0>, std::move(*state_->value));
    if (state_->closed) return Closed{};
    return TimedOut{};
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kestro::vfs::file_provider
