// Detached background tasks of the application: timer loops, the installation registration,
// the connectivity monitor and the processors.
//
// Nobody joins these tasks (each ends on its own, most when the application's shutdown token
// is cancelled), but the application keeps count of them so that an orderly end, and a test,
// can wait until every one of them has finished before it frees what they use (the clock, the
// fake service). A task is a thread of its own, named for diagnostics; an exception escaping
// it is caught on that thread and handed to the task failure sink (core/runtime/thread.h).
//
// Threads: every member may be called from any thread. Failure: `spawn` answers the system's
// error when no thread can be started; the task then does not run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/error/error.h"

namespace kestro::app {

class BackgroundTasks : public std::enable_shared_from_this<BackgroundTasks> {
 public:
  static std::shared_ptr<BackgroundTasks> create();

  // Starts `task` on a detached thread named `name`.
  Status spawn(std::string name, std::function<void()> task);

  // Tasks started and not yet finished.
  std::size_t running() const;
  // Waits in real time until no task runs; false when `limit` passed first.
  [[nodiscard]] bool wait_until_idle(std::chrono::milliseconds limit) const;

 private:
  BackgroundTasks() = default;
  void finished();

  mutable std::mutex mutex_;
  mutable std::condition_variable idle_;
  std::size_t running_ = 0;
};

}  // namespace kestro::app
