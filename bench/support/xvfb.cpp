/*
 * Starts Xvfb with the write end of a pipe and blocks until it has sent its display number or
 * closed the pipe.
 */
#include "support/xvfb.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace kestro::bench {

Xvfb::Xvfb() {
  int fds[2];
  if (::pipe(fds) != 0) return;
  // A descriptor from pipe stays open across exec under the same number, so the child can be told
  // it as text.
  const std::string fd_text = std::to_string(fds[1]);
  std::vector<std::string> args = {"Xvfb", "-displayfd",   fd_text,     "-screen",
                                   "0",    "1280x1024x24", "-nolisten", "tcp"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // With the parent's write end closed, a child that dies early gives end of file instead of a
  // hang; "57" and a newline become ":57".
  std::string number;
  char c = 0;
  while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  if (!number.empty()) display_ = ":" + number;
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

}  // namespace kestro::bench
