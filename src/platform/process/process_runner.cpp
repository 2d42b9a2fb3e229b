/*
 * Implements three ways to handle a program call: start it and wait for its end, log it and answer
 * 0, or store its arguments and answer a preset status.
 */
#include "platform/process/process_runner.h"

#include "core/log/log.h"
#include "platform/process/spawn.h"

namespace kestro::platform::process {

namespace {
constexpr std::string_view kLogTarget = "kestro_desktop_lib::platform::process";
}

Result<int> SystemProcessRunner::run(const std::vector<std::string>& argv) {
  KESTRO_ASSIGN_OR_RETURN(const pid_t pid, spawn_program(argv));
  return wait_for_exit(pid, argv.front());
}

Result<int> SkippingProcessRunner::run(const std::vector<std::string>& argv) {
  // Checked here because front() on an empty vector is undefined.
  if (argv.empty()) return fail("No program to run");
  KESTRO_LOG_DEBUG(kLogTarget, "Skipping program that exists only on macOS",
                   log::field("program", argv.front()));
  return 0;
}

void RecordingProcessRunner::set_exit_status(int status) {
  std::lock_guard lock(mutex_);
  status_ = status;
}

Result<int> RecordingProcessRunner::run(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("No program to run");
  // One lock covers both fields, so the call is stored and the status read in one step.
  std::lock_guard lock(mutex_);
  calls_.push_back(argv);
  return status_;
}

std::vector<std::vector<std::string>> RecordingProcessRunner::calls() const {
  std::lock_guard lock(mutex_);
  // Copied under the lock, so the caller can read the list while other threads add calls.
  return calls_;
}

}  // namespace kestro::platform::process
