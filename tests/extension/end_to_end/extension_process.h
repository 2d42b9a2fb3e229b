// The `KestroFileProvider` executable started as its own process for a test, on the test's
// HOME, serving its host socket in a folder of the test's temporary home; its standard error
// (which carries the extension's system-log lines) goes to a file the test can read.
//
// `start` waits until the host answers a ping (up to 20 s, since the sanitizer build starts
// slowly); `stop` ends it with SIGTERM and answers its exit status, `kill` with SIGKILL.
// `output_line` waits for a line of its standard output that starts with a text.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/error/error.h"
#include "platform/fileprovider/host_client.h"
#include "platform/fileprovider/socket_dir.h"

extern char** environ;

namespace kestro::extension::testing {

class ExtensionProcess {
 public:
  // `environment`: "NAME=value" entries that replace or join the test process's own;
  // `arguments` follow the socket folder's.
  ExtensionProcess(std::filesystem::path executable, std::filesystem::path dir,
                   std::vector<std::string> environment = {},
                   std::vector<std::string> arguments = {})
      : executable_(std::move(executable)),
        dir_(std::move(dir)),
        environment_(std::move(environment)),
        arguments_(std::move(arguments)) {}
  ~ExtensionProcess() { stop(); }

  Status start() {
    std::filesystem::create_directories(dir_);
    std::vector<std::string> args = {executable_.string(), "--socket-dir", socket_dir().string()};
    args.insert(args.end(), arguments_.begin(), arguments_.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      const std::string name = entry.substr(0, entry.find('=') + 1);
      bool replaced = false;
      for (const std::string& own : environment_) replaced = replaced || own.starts_with(name);
      if (!replaced) env_text.push_back(entry);
    }
    for (const std::string& own : environment_) env_text.push_back(own);
    env_text.emplace_back("KESTRO_OS_LOG_STDERR=1");
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = (dir_ / "stdout.txt").string();
    const std::string err = (dir_ / "stderr.txt").string();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return fail("cannot start the extension");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto c = client(); c && c->call("ping")) return ok();
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return fail("the extension ended at start: " + log_text());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return fail("the extension's host did not answer");
  }

  // The exit status (or -1 when it was not running).
  int stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Waits for the process to end on its own: its exit status, or -1 when it still runs after
  // `limit` (or was not running).
  int wait_for_exit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // The first line of standard output that starts with one of `prefixes` (waiting up to
  // 20 s), or "" when none came.
  std::string output_line(const std::vector<std::string>& prefixes) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(dir_ / "stdout.txt");
      std::ostringstream buffer;
      buffer << in.rdbuf();
      const std::string text = std::move(buffer).str();
      // Whole lines only: the last one may still be half written.
      for (std::size_t at = 0, end = 0; (end = text.find('\n', at)) != std::string::npos;
           at = end + 1) {
        const std::string line = text.substr(at, end - at);
        for (const std::string& prefix : prefixes)
          if (line.starts_with(prefix)) return line;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
  }

  pid_t pid() const { return pid_; }
  std::filesystem::path socket_dir() const { return dir_ / "sockets"; }
  Result<platform::fileprovider::HostClient> client() const {
    KESTRO_ASSIGN_OR_RETURN(auto path,
                            platform::fileprovider::host_socket_path(socket_dir(), "kestro.sync"));
    return platform::fileprovider::HostClient::connect(path);
  }
  std::string log_text() const {
    std::ifstream in(dir_ / "stderr.txt");
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return std::move(buffer).str();
  }

 private:
  std::filesystem::path executable_;
  std::filesystem::path dir_;
  std::vector<std::string> environment_;
  std::vector<std::string> arguments_;
  pid_t pid_ = -1;
};

}  // namespace kestro::extension::testing
