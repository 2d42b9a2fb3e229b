// Starting a program and collecting its end: the one place a child process is made from an
// argument vector with posix_spawn (the runners, the detached opener and programs whose
// standard streams are connected to descriptors of the caller).
//
// The program is started from its argument vector, never through a shell: argv[0] is looked up
// on the search path when it holds no "/" (`SpawnOptions::search_path`), and no argument can
// change what is run. The child has this process's environment. By default its standard
// streams are this process's; `standard_input` and `standard_output` replace the first two, and
// then every other descriptor above standard error is closed in the child.
//
// `wait_for_exit` waits for the child (through interruptions) and answers its exit status, or
// 128 + the signal number for a child ended by a signal.
//
// Any thread; each child is waited for exactly once.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/error/error.h"

namespace kestro::platform::process {

struct SpawnOptions {
  bool search_path = true;
  int standard_input = -1;
  int standard_output = -1;
};

// The child's process id; an error for an empty vector or a program that cannot be started
// ("Failed to start <program>: <reason>").
Result<pid_t> spawn_program(const std::vector<std::string>& argv, const SpawnOptions& options = {});

Result<int> wait_for_exit(pid_t pid, const std::string& program);

}  // namespace kestro::platform::process
