#include "platform/process/detached_runner.h"

#include <thread>

#include "platform/process/spawn.h"

namespace kestro::platform::process {

Result<int> DetachedProcessRunner::run(const std::vector<std::string>& argv) {
  KESTRO_ASSIGN_OR_RETURN(const pid_t pid, spawn_program(argv));
  std::thread([pid, program = argv.front()] {
    // Only reaped: the opener's exit status tells nothing the caller acts on.
    (void)wait_for_exit(pid, program);
  }).detach();
  return 0;
}

}  // namespace kestro::platform::process
