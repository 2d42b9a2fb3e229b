// A long-running program started as a child of this process and watched by it.
//
// The program is started from an argument vector (argv[0] is a path; no search, no shell), with
// this process's environment where `environment` replaces or adds variables, standard input
// from /dev/null, standard output to a pipe this side reads line by line, and standard error
// inherited. The child starts with an empty signal mask and default signal actions, in a
// process group of its own (a terminal's Ctrl-C reaches only its parent), and receives SIGTERM
// when the thread that started it ends (also when this process is killed), so a child never
// outlives its watcher.
//
// `next` waits for the next whole line of output, the child's end, a byte on a wake-up
// descriptor or the time limit, whichever comes first. `terminate` sends SIGTERM, then SIGKILL
// when the child has not ended after `grace`, and reaps it; the destructor does the same for a
// child still running, so no zombie is left.
//
// Threads: one thread uses a child at a time; start the child on the thread that watches it
// (the end-of-parent signal follows that thread).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error/error.h"

namespace kestro::platform::process {

struct ChildOptions {
  std::vector<std::string> argv;
  std::map<std::string, std::string> environment;
};

class ChildProcess {
 public:
  enum class Event { kLine, kEnded, kWoken, kTimedOut };

  static Result<ChildProcess> start(const ChildOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // kLine puts the line (without its line break) in `line`. kEnded comes once the child has
  // ended and the lines it wrote before were handed out; its status is then `exit_status()`.
  // `wake_fd` (or -1) is only polled, never read. No limit: wait as long as it takes.
  Event next(std::string& line, int wake_fd,
             std::optional<std::chrono::milliseconds> limit = std::nullopt);

  // The exit status (128 + signal number for a child ended by a signal) once reaped.
  std::optional<int> exit_status() const { return status_; }

  // Ends the child (see above) and answers its exit status.
  int terminate(std::chrono::milliseconds grace);

 private:
  ChildProcess(pid_t pid, int pidfd, int out_fd) : pid_(pid), pidfd_(pidfd), out_fd_(out_fd) {}
  bool reap(bool block);
  void close_fds();
  std::optional<std::string> take_line();
  bool read_output();  // false at the end of the output

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int out_fd_ = -1;
  std::string pending_;
  std::optional<int> status_;
};

}  // namespace kestro::platform::process
