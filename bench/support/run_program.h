// Runs a program of the system (ls, find, cat) as a user would, with its output thrown away:
// for benchmarks that measure what ordinary tools cost on the mount. Blocks until the program
// ends; any thread.
#pragma once

#include <string>
#include <vector>

namespace kestro::bench {

// The program's exit status; -1 when it could not be started or did not exit.
int run_program(std::vector<std::string> argv);

}  // namespace kestro::bench
