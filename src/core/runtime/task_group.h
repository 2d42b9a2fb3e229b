// A bounded group of tasks for fan-out: at most N run at once, results come back in the
// order the tasks end.
//
// `spawn` queues a task; up to `max_parallel` worker threads (started as needed, named after
// the group) run the queue in order. Each task gets the group's token, a child of the token
// the group was made with: cancelling the group (or that parent) stops tasks that have not
// started (they are dropped) and tells running ones to stop; results of tasks that did run
// are still delivered. `next()` blocks for the next result and gives nothing once no task is
// queued or running and every result has been taken.
//
// An exception escaping a task is carried to the caller and rethrown by the `next()` that
// would have returned its result, like std::future: nothing is lost and nothing crosses a
// thread unseen.
//
// Destruction cancels the group and joins its workers (results not taken are discarded).
// One owner thread calls spawn/next/cancel; tasks run on the workers. `spawn` fails when the
// group is cancelled or no worker thread can be started.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/error/error.h"
#include "core/runtime/cancellation_token.h"
#include "core/runtime/thread.h"

namespace kestro::runtime {

template <class T>
class TaskGroup {
  static_assert(!std::is_void_v<T>, "tasks of a TaskGroup return a value (use Status)");

 public:
  using Task = std::function<T(const CancellationToken&)>;

  explicit TaskGroup(std::size_t max_parallel, const CancellationToken& parent = {},
                     std::string name = "task-group")
      : max_parallel_(max_parallel == 0 ? 1 : max_parallel),
        name_(std::move(name)),
        token_(parent.child()) {
    workers_.reserve(max_parallel_);
    // Last, once every member exists: it runs at once when the parent is already cancelled.
    on_cancel_ = token_.on_cancel([this] { drop_queued(); });
  }

  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  ~TaskGroup() {
    token_.cancel();  // drops the queue through the callback
    on_cancel_.reset();
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    work_cv_.notify_all();
    workers_.clear();  // joins
  }

  [[nodiscard]] Status spawn(Task task) {
    std::unique_lock lock(mutex_);
    if (token_.is_cancelled()) return fail("the task group is cancelled");
    queue_.push_back(std::move(task));
    if (idle_ < queue_.size() && workers_.size() < max_parallel_) {
      Result<Thread> worker = runtime::spawn(ThreadOptions{name_, 0}, [this] { worker_loop(); });
      if (worker) {
        workers_.push_back(std::move(*worker));
      } else if (workers_.empty()) {
        queue_.pop_back();
        return fail(std::move(worker).error().context("could not run the task"));
      }
      // Otherwise the workers that exist will get to it.
    }
    lock.unlock();
    work_cv_.notify_one();
    return ok();
  }

  // The next result in completion order, or nothing when all are done and taken.
  std::optional<T> next() {
    std::unique_lock lock(mutex_);
    result_cv_.wait(lock, [&] { return !results_.empty() || (queue_.empty() && running_ == 0); });
    if (results_.empty()) return std::nullopt;
    Outcome outcome = std::move(results_.front());
    results_.pop_front();
    lock.unlock();
    if (auto* error = std::get_if<std::exception_ptr>(&outcome)) std::rethrow_exception(*error);
    return std::move(std::get<T>(outcome));
  }

  void cancel() { token_.cancel(); }
  const CancellationToken& token() const { return token_; }
  std::size_t max_parallel() const { return max_parallel_; }

 private:
  using Outcome = std::variant<T, std::exception_ptr>;

  void drop_queued() {
    std::deque<Task> dropped;
    {
      std::lock_guard lock(mutex_);
      dropped.swap(queue_);
    }
    result_cv_.notify_all();  // a next() may be waiting for tasks that will never run
    // `dropped` is destroyed here, outside the lock.
  }

  void worker_loop() {
    for (;;) {
      Task task;
      std::deque<Task> dropped;  // declared before the lock: destroyed after its release
      {
        std::unique_lock lock(mutex_);
        ++idle_;
        work_cv_.wait(lock, [&] { return closing_ || !queue_.empty(); });
        --idle_;
        // The token turns cancelled before its callbacks run, so a worker can get here
        // before drop_queued(): queued tasks must not start once it is cancelled.
        if (token_.is_cancelled()) dropped.swap(queue_);
        if (!queue_.empty()) {
          task = std::move(queue_.front());
          queue_.pop_front();
          ++running_;
        } else if (closing_) {
          return;
        }
      }
      if (!task) {
        result_cv_.notify_all();  // a next() may be waiting for the dropped tasks
        continue;
      }
      std::optional<Outcome> outcome;
      try {
        outcome.emplace(std::in_place_index<0>, task(token_));
      } catch (...) {
        outcome.emplace(std::in_place_index<1>, std::current_exception());
      }
      task = nullptr;  // release what it captured before the result is seen
      {
        std::lock_guard lock(mutex_);
        --running_;
        results_.push_back(std::move(*outcome));
      }
      result_cv_.notify_all();
    }
  }

  const std::size_t max_parallel_;
  const std::string name_;
  CancellationToken token_;

  std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable result_cv_;
  std::deque<Task> queue_;
  std::deque<Outcome> results_;
  std::size_t running_ = 0;
  std::size_t idle_ = 0;
  bool closing_ = false;

  std::vector<Thread> workers_;
  CancelRegistration on_cancel_;
};

}  // namespace kestro::runtime
