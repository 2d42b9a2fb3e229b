// Running external programs.
//
// A program is always started from an argument vector (argv[0] is the program, looked up on
// the search path when it holds no "/"), never through a shell, so no argument can change
// what is run. Standard input, output and error are inherited.
//
// `ProcessRunner` is the interface the callers take, so tests can record the calls and the
// Linux build can skip programs that exist only on macOS:
//   - `SystemProcessRunner` starts the program and waits for it to end;
//   - `SkippingProcessRunner` runs nothing and logs a DEBUG line (target
//     "kestro_desktop_lib::platform::process") for each call;
//   - `RecordingProcessRunner` runs nothing and keeps every argument vector.
//
// Failure: `run` answers the exit status (or 128 + signal number for a program ended by a
// signal), or an error when the vector is empty or the program cannot be started. Every
// runner may be used from any thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/error/error.h"

namespace kestro::platform::process {

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual Result<int> run(const std::vector<std::string>& argv) = 0;
};

class SystemProcessRunner final : public ProcessRunner {
 public:
  Result<int> run(const std::vector<std::string>& argv) override;
};

class SkippingProcessRunner final : public ProcessRunner {
 public:
  Result<int> run(const std::vector<std::string>& argv) override;
};

class RecordingProcessRunner final : public ProcessRunner {
 public:
  // Every later call answers `status`.
  void set_exit_status(int status);
  Result<int> run(const std::vector<std::string>& argv) override;
  std::vector<std::vector<std::string>> calls() const;

 private:
  mutable std::mutex mutex_;
  int status_ = 0;
  std::vector<std::vector<std::string>> calls_;
};

}  // namespace kestro::platform::process
