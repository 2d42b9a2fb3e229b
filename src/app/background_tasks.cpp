/*
 * Keeps a list of detached threads so that others can wait for them. `spawn` enters a task under
 * the mutex and starts its thread; that thread runs the task, drops it and removes the entry
 * through `finished`, which wakes the waiters once the list is empty.
 */
#include "app/background_tasks.h"

#include <fmt/format.h>
#include <pthread.h>

#include <system_error>
#include <thread>
#include <utility>

#include "core/runtime/thread.h"

namespace kestro::app {

std::shared_ptr<BackgroundTasks> BackgroundTasks::create() {
  return std::shared_ptr<BackgroundTasks>(new BackgroundTasks());
}

Status BackgroundTasks::spawn(std::string name, std::function<void()> task) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    // Entered before the thread starts: a quick task could otherwise call `finished` before its
    // entry exists, and the entry would then stay for good.
    running_.emplace(id, name);
  }
  // The thread keeps the task set alive; it is told first, then the task's captures go.
  auto body = [self = shared_from_this(), id, name, task = std::move(task)]() mutable {
    const std::string short_name = runtime::truncate_thread_name(name);
    pthread_setname_np(pthread_self(), short_name.c_str());
    try {
      task();
    } catch (...) {
      runtime::report_task_failure(
          runtime::TaskFailure{name, runtime::describe_current_exception()});
    }
    // Destroys the captures before the entry goes, so a waiter that sees no tasks can free what
    // they used.
    task = nullptr;
    self->finished(id);
  };
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    // No thread will report the end, so the entry is taken back here; left in, it would keep
    // `wait_until_idle` from succeeding.
    finished(id);
    return fail(fmt::format("Failed to start task {}: {}", name, e.what()));
  }
  return ok();
}

void BackgroundTasks::finished(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  running_.erase(id);
  if (running_.empty()) idle_.notify_all();
}

std::size_t BackgroundTasks::running() const {
  std::lock_guard lock(mutex_);
  return running_.size();
}

std::vector<std::string> BackgroundTasks::running_names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  names.reserve(running_.size());
  for (const auto& [id, name] : running_) names.push_back(name);
  return names;
}

bool BackgroundTasks::wait_until_idle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // An idle set answers true at once, even with a limit of zero. A task waiting on its own set
  // runs into the limit, since its own entry is still listed.
  return idle_.wait_for(lock, limit, [&] { return running_.empty(); });
}

}  // namespace kestro::app
