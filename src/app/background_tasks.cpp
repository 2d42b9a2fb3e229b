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
  {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  // The thread keeps the counter alive; it is told first, then the task's captures go.
  auto body = [self = shared_from_this(), name, task = std::move(task)]() mutable {
    const std::string short_name = runtime::truncate_thread_name(name);
    pthread_setname_np(pthread_self(), short_name.c_str());
    try {
      task();
    } catch (...) {
      runtime::report_task_failure(
          runtime::TaskFailure{name, runtime::describe_current_exception()});
    }
    task = nullptr;
    self->finished();
  };
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    finished();
    return fail(fmt::format("Failed to start task {}: {}", name, e.what()));
  }
  return ok();
}

void BackgroundTasks::finished() {
  std::lock_guard lock(mutex_);
  --running_;
  if (running_ == 0) idle_.notify_all();
}

std::size_t BackgroundTasks::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

bool BackgroundTasks::wait_until_idle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, limit, [&] { return running_ == 0; });
}

}  // namespace kestro::app
