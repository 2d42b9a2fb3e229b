// What the benchmarks that measure memory in a process of their own share: the benchmark
// starts its own binary again with a flag of its own, the child does one thing against the
// fake service of the parent and reports its peak resident memory above what it held when it
// was ready, the peak of its whole life, and the processor time and the wall time of the step
// (the fake service's work is the parent's, so the processor time is the child's alone), on
// standard output.
//
// `ChildApp` is the application handle such a child needs (a signed-in state, the service's
// client, recording stand-ins for the File Provider and processes), built before the peak
// starts. `measure_child` runs one step and reports its peaks; `print_child_report` writes the
// report. `run_child` is the parent's side: it starts the binary with `args` (the flag first)
// and reads the report. One child at a time; each call blocks until its child has ended.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "core/time/manual_clock.h"
#include "state/app_state.h"

namespace kestro::bench {

struct ChildPeaks {
  std::uint64_t above_ready = 0;  // the peak during the step above the ready process
  std::uint64_t process = 0;      // the peak of the child's whole life
  double cpu_seconds = 0;         // user and system time of the step, all threads
  double wall_seconds = 0;        // the step's time
  // How much the file-backed resident pages (code and data of the program and its libraries
  // met for the first time) grew over the step, which the peak above counts too.
  std::uint64_t file_grown = 0;
  // The processor time of the step's threads named "listing-writer" (none: 0), part of
  // `cpu_seconds`.
  double writer_cpu_seconds = 0;
};

struct ChildReport {
  std::uint64_t peak_above = 0;
  std::optional<std::string> error;
  // The peak of the process's life (VmHWM: ru_maxrss would keep the forking parent's peak
  // across the exec). Set by `measure_child`, which starts VmHWM again.
  std::optional<std::uint64_t> process_peak;
  double cpu_seconds = 0;
  double wall_seconds = 0;
  std::uint64_t file_grown = 0;
  double writer_cpu_seconds = 0;  // set by the step itself (thread_cpu_seconds)
};

// The processor time so far of the process's living threads named `name` (their scheduler
// run time, in nanoseconds' precision).
double thread_cpu_seconds(std::string_view name);

ChildReport child_failure(std::string error);
void print_child_report(const ChildReport& report);
ChildReport measure_child(const std::function<std::optional<std::string>()>& step);

std::optional<std::string> run_child(const std::vector<std::string>& args, ChildPeaks& peaks);

class ChildApp {
 public:
  ChildApp(const std::string& base_url, const std::filesystem::path& folder);
  ~ChildApp();
  ChildApp(const ChildApp&) = delete;
  ChildApp& operator=(const ChildApp&) = delete;

  const std::optional<std::string>& error() const { return error_; }
  const app::AppHandle& app() const { return *app_; }
  state::AppState& state() { return *state_; }
  const time::Clock& clock() const { return clock_; }

 private:
  time::ManualClock clock_;
  std::shared_ptr<state::AppState> state_ = std::make_shared<state::AppState>(nullptr, clock_);
  std::optional<app::AppHandle> app_;
  std::optional<std::string> error_;
};

}  // namespace kestro::bench
