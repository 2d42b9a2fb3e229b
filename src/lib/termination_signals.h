// SIGTERM and SIGINT as a request to quit: the handlers only write a byte to a pipe, and a
// thread of its own turns it into a call of `on_signal` (which posts the orderly end to the main
// loop). `stop` ends the thread and restores the default handlers.
//
// One watcher per process. `on_signal` runs on the watcher's thread.
#pragma once

#include <functional>
#include <thread>

#include "core/error/error.h"

namespace kestro::lib {

class TerminationSignals {
 public:
  static Result<std::unique_ptr<TerminationSignals>> watch(
      std::function<void(int signal)> on_signal);
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  void stop();

  TerminationSignals(int read_fd, std::function<void(int)> on_signal);

 private:
  int read_fd_;
  std::function<void(int)> on_signal_;
  std::thread thread_;
  bool stopped_ = false;
};

}  // namespace kestro::lib
