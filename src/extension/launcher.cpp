/*
 * Spawns a program from its argument vector and leaves a detached thread to collect its exit
 * status, so that the caller goes on at once and the ended child does not linger as a zombie.
 */
#include "extension/launcher.h"

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace kestro::extension {

Result<int> DetachedProcessRunner::run(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("no program to start");
  // The spawn call wants mutable `char*`; `copies` must not change once its pointers are taken.
  std::vector<std::string> copies = argv;
  std::vector<char*> pointers;
  for (std::string& arg : copies) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, pointers[0], nullptr, nullptr, pointers.data(), environ);
  // `posix_spawnp` returns the error number, so `errno` is not read.
  if (spawned != 0) return fail(fmt::format("{}: {}", argv[0], std::strerror(spawned)));
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return 0;
}

}  // namespace kestro::extension
