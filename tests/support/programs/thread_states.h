// What every thread of a process is doing, for the message of a test that waited in vain on
// it: each thread's name, state, the system call it is in ("syscall": its number and
// arguments), and its kernel stack where the kernel shows it. A thread stuck in a system call
// (a FUSE notification the kernel does not finish, a write to a full pipe) shows there.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace kestro::testing {

inline std::string thread_states(pid_t pid) {
  namespace fs = std::filesystem;
  const auto read = [](const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::string out = "threads of " + std::to_string(pid) + ":\n";
  std::error_code error;
  for (const fs::directory_entry& task :
       fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", error)) {
    std::string name = read(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    std::string state;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("State:")) state = line.substr(6);
    out += task.path().filename().string() + " " + name + state + " syscall " +
           read(task.path() / "syscall") + read(task.path() / "stack");
  }
  return out;
}

}  // namespace kestro::testing
