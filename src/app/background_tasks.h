// Detached background tasks of the application: timer loops, the installation registration,
// the connectivity monitor and the processors.
//
// Nobody joins these tasks (each ends on its own, most when the application's shutdown token
// is cancelled), but the application keeps a list of them so that an orderly end, and a test,
// can wait until every one of them has finished before it frees what they use (the clock, the
// fake service), and say which ones still run when it waited in vain. A task is a thread of
// its own, named for diagnostics; an exception escaping it is caught on that thread and handed
// to the task failure sink (core/runtime/thread.h).
//
// Threads: every member may be called from any thread. Failure: `spawn` answers the system's
// error when no thread can be started; the task then does not run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error/error.h"

namespace kestro::app {

class BackgroundTasks : public std::enable_shared_from_this<BackgroundTasks> {
 public:
  static std::shared_ptr<BackgroundTasks> create();

  // Starts `task` on a detached thread named `name`.
  Status spawn(std::string name, std::function<void()> task);

  // Tasks started and not yet finished.
  std::size_t running() const;
  // Their names, in the order they started, one entry per task (a name repeats when several
  // tasks of that name run): what an end that waited in vain reports.
  std::vector<std::string> running_names() const;
  // Waits in real time until no task runs; false when `limit` passed first.
  [[nodiscard]] bool wait_until_idle(std::chrono::milliseconds limit) const;

 private:
  BackgroundTasks() = default;
  void finished(std::uint64_t id);

  mutable std::mutex mutex_;
  mutable std::condition_variable idle_;
  // The running tasks by start order.
  std::map<std::uint64_t, std::string> running_;
  std::uint64_t next_id_ = 0;
};

}  // namespace kestro::app
