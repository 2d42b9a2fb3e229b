/*
 * Builds the argument array and the list of descriptor changes for posix_spawn, and later reaps
 * the child with waitpid. The pid from spawn_program is what wait_for_exit takes. The two report
 * errors differently: the spawn call returns its error code, while waitpid sets errno.
 */
#include "platform/process/spawn.h"

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace kestro::platform::process {

Result<pid_t> spawn_program(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty() || argv.front().empty()) return fail("No program to run");
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // These pointers borrow the text of `argv`, which must stay unchanged until the spawn call
  // returns.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const bool redirected = options.standard_input >= 0 || options.standard_output >= 0;
  // The child carries out the actions in the order they are added, so both dup2 calls must precede
  // the close, which would otherwise shut their source descriptors first.
  if (options.standard_input >= 0)
    posix_spawn_file_actions_adddup2(&actions, options.standard_input, STDIN_FILENO);
  if (options.standard_output >= 0)
    posix_spawn_file_actions_adddup2(&actions, options.standard_output, STDOUT_FILENO);
  // The caller's ends of the connected streams must not stay open in the child.
  if (redirected) posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = 0;
  const int rc = options.search_path
                     ? ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ)
                     : ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(fmt::format("Failed to start {}: {}", argv.front(), std::strerror(rc)));
  return pid;
}

Result<int> wait_for_exit(pid_t pid, const std::string& program) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return fail(fmt::format("Failed to wait for {}: {}", program, std::strerror(errno)));
    }
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by signal 9 gives 128 + 9 = 137, the same value as a program that exits with
  // 137 itself.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return status;
}

}  // namespace kestro::platform::process
