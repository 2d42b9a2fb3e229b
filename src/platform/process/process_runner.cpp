#include "platform/process/process_runner.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "core/log/log.h"

extern char** environ;

namespace kestro::platform::process {

namespace {
constexpr std::string_view kLogTarget = "kestro_desktop_lib::platform::process";
}

Result<int> SystemProcessRunner::run(const std::vector<std::string>& argv) {
  if (argv.empty() || argv.front().empty()) return fail("No program to run");
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (rc != 0) {
    return fail(fmt::format("Failed to start {}: {}", argv.front(), std::strerror(rc)));
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return fail(fmt::format("Failed to wait for {}: {}", argv.front(), std::strerror(errno)));
    }
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return status;
}

Result<int> SkippingProcessRunner::run(const std::vector<std::string>& argv) {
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
  std::lock_guard lock(mutex_);
  calls_.push_back(argv);
  return status_;
}

std::vector<std::vector<std::string>> RecordingProcessRunner::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace kestro::platform::process
