// Runs a program (argument vector, no shell) with extra environment variables and collects its
// exit status, standard output and standard error, for the tests of the generator and the
// process entry.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kestro::config::testing {

struct ProgramResult {
  int status = -1;  // the exit status, or 128 + signal
  std::string out;
  std::string err;
};

ProgramResult run_program(const std::vector<std::string>& argv,
                          const std::vector<std::pair<std::string, std::string>>& env = {});

}  // namespace kestro::config::testing
