// Runs a program of the system (ls, find, cat) as a user would, with its output thrown away:
// for benchmarks that measure what ordinary tools cost on the mount. Blocks until the program
// ends; any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kestro::bench {

// The program's exit status; -1 when it could not be started or did not exit.
int run_program(std::vector<std::string> argv);

// A program that runs beside the benchmark (a baseline's process), with its output thrown away
// and `environment` as its whole environment; ended (SIGTERM, then SIGKILL) when it goes.
class BackgroundProgram {
 public:
  BackgroundProgram(std::vector<std::string> argv, std::vector<std::string> environment);
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  pid_t pid() const { return pid_; }  // -1 when it could not be started

 private:
  pid_t pid_ = -1;
};

}  // namespace kestro::bench
