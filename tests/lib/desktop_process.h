// The real `kestro-desktop` as a child process of a test: its own HOME and XDG folders, the
// service address of a fake service, standard output (the JSON log lines) read on a thread of
// its own so that a test can wait for a message, and waits for its end with a time limit.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace kestro::lib::testing {

// The environment of the test process with `overrides` applied.
inline std::vector<std::string> child_environment(
    const std::map<std::string, std::string>& overrides) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto eq = text.find('=');
    if (eq != std::string::npos) merged[text.substr(0, eq)] = text.substr(eq + 1);
  }
  for (const auto& [key, value] : overrides) merged[key] = value;
  std::vector<std::string> out;
  for (const auto& [key, value] : merged) out.push_back(key + "=" + value);
  return out;
}

// The session bus that dbus-run-session started for this test binary (ctest runs the tests
// that need one that way, with a HOME in the build tree for the services the bus starts), for
// a test to put in place of `desktop_variables`' none in `variables`; nothing changes when
// there is none.
inline void use_private_session_bus(std::map<std::string, std::string>& variables) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && address[0] != '\0') variables["DBUS_SESSION_BUS_ADDRESS"] = address;
}

// An address on this machine that nothing listens on: a request there is refused at once.
inline constexpr const char* kRefusingHost = "127.0.0.1:9";
inline constexpr const char* kRefusingUrl = "http://127.0.0.1:9/";

// The variables that give the application folders of its own under `home` (a "bin" folder
// there comes first on PATH, for openers a test puts in place; "run" is its runtime folder,
// so that its single instance never meets another one, and the session bus is the one a test
// starts at "run/bus", none by default: never the session of whoever runs the tests; see
// `use_private_session_bus`), the fake
// service at `service_url` and the extension's sockets in `socket_dir`; tests add or replace
// their own. Every address the program reaches stays on this machine: the service, the web
// application and the product site at `service_url`, the update manifest and the error reports
// refused at once.
inline std::map<std::string, std::string> desktop_variables(
    const std::filesystem::path& home, const std::string& service_url,
    const std::filesystem::path& socket_dir) {
  const char* path = std::getenv("PATH");
  std::error_code ec;
  std::filesystem::create_directories(home / "run", ec);
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all, ec);
  return {
      {"HOME", home.string()},
      {"XDG_RUNTIME_DIR", (home / "run").string()},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "run/bus").string()},
      {"XDG_CONFIG_HOME", (home / ".config").string()},
      {"XDG_DATA_HOME", (home / ".local/share").string()},
      {"XDG_CACHE_HOME", (home / ".cache").string()},
      {"KESTRO_API_BASE_URL", service_url},
      {"KESTRO_WEB_APP_URL", service_url},
      {"KESTRO_PRODUCT_URL", service_url},
      {"KESTRO_UPDATE_MANIFEST_HOST", kRefusingHost},
      {"KESTRO_BUGSNAG_NOTIFY_URL", kRefusingUrl},
      {"KESTRO_FILEPROVIDER_SOCKET_DIR", socket_dir.string()},
      {"PATH", (home / "bin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
      {"NO_AT_BRIDGE", "1"},
      {"ASAN_OPTIONS", "detect_leaks=0"},
  };
}

// The addresses of the HTTP requests in the program's log (its standard output) whose host
// is not this machine ("127.0.0.1", "localhost", "[::1]").
inline std::vector<std::string> requests_beyond_loopback(const std::string& log) {
  std::vector<std::string> out;
  for (const char* message : {"\"Sending HTTP request\"", "\"Following HTTP redirect\""}) {
    for (auto at = log.find(message); at != std::string::npos; at = log.find(message, at + 1)) {
      const auto line_end = log.find('\n', at);
      const std::string line =
          log.substr(at, line_end == std::string::npos ? line_end : line_end - at);
      for (const char* key : {"\"url\":\"", "\"to\":\""}) {
        const auto start = line.find(key);
        if (start == std::string::npos) continue;
        const auto value = start + std::string_view(key).size();
        const std::string url = line.substr(value, line.find('"', value) - value);
        const auto scheme = url.find("://");
        const std::string rest = scheme == std::string::npos ? url : url.substr(scheme + 3);
        const std::string host = rest.starts_with("[") ? rest.substr(0, rest.find(']') + 1)
                                                       : rest.substr(0, rest.find_first_of(":/?#"));
        if (host != "127.0.0.1" && host != "localhost" && host != "[::1]") out.push_back(url);
      }
    }
  }
  return out;
}

// True as soon as `done()` holds; false when it still does not after `limit`.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit,
                std::chrono::milliseconds interval = std::chrono::milliseconds(50)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);  // polling interval of a bounded wait
  }
  return true;
}

// The process of `program` among the children of `parent`, or 0.
inline pid_t child_running(pid_t parent, const std::filesystem::path& program) {
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(parent) + "/task", ec)) {
    std::ifstream children(task.path() / "children");
    for (pid_t child = 0; children >> child;) {
      const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", ec);
      if (!ec && std::filesystem::equivalent(exe, program, ec)) return child;
    }
  }
  return 0;
}

// Whether the process has ended (gone, or a zombie its parent has not reaped yet).
inline bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::ostringstream read;
  read << stat.rdbuf();
  const std::string text = std::move(read).str();
  const auto close = text.rfind(')');
  return text.empty() || close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

class DesktopProcess {
 public:
  // Standard error goes to `error_file` when one is given (appended to), else to the test's.
  DesktopProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& environment,
                 const std::filesystem::path& error_file = {}) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (!error_file.empty())
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, error_file.c_str(),
                                       O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = environment;
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    reader_ = std::thread([this, fd = out[0]] {
      std::string pending;
      char buffer[4096];
      while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        pending.append(buffer, static_cast<std::size_t>(n));
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
          lines_.push_back(pending.substr(0, nl));
          pending.erase(0, nl + 1);
        }
        changed_.notify_all();
      }
      ::close(fd);
      std::lock_guard lock(mutex_);
      closed_ = true;
      changed_.notify_all();
    });
  }

  ~DesktopProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      wait_for_exit(std::chrono::seconds(10));
    }
    if (reader_.joinable()) reader_.join();
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Waits until a line of standard output contains `text`.
  bool wait_for_line(const std::string& text, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return contains_locked(text) || closed_; }) &&
           contains_locked(text);
  }
  bool has_line(const std::string& text) {
    std::lock_guard lock(mutex_);
    return contains_locked(text);
  }
  // Whether a line of standard output contains each of `texts`.
  bool has_line_with(std::initializer_list<std::string_view> texts) {
    std::lock_guard lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& line) {
      return std::all_of(texts.begin(), texts.end(),
                         [&](std::string_view t) { return line.find(t) != std::string::npos; });
    });
  }
  // How many lines of standard output contain `text`.
  std::size_t count_lines(const std::string& text) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& line : lines_) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  // Forgets the lines read so far (a long run's output would otherwise be kept whole); how
  // many of them contained `counted`.
  std::size_t forget_lines(const std::string& counted = {}) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& line : lines_)
      n += !counted.empty() && line.find(counted) != std::string::npos;
    lines_.clear();
    return n;
  }
  std::string output() {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& line : lines_) all += line + "\n";
    return all;
  }

  // The exit status (or 128 + signal), or none when it did not end within `limit`. Once it
  // ended, what it wrote last is read too (the reader may still be behind the pipe's end), for
  // a while at most: a child it left may hold the pipe open.
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(2), [&] { return closed_; });
        return status_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, std::chrono::milliseconds(20));
    }
  }

 private:
  bool contains_locked(const std::string& text) const {
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool closed_ = false;
  std::thread reader_;
};

}  // namespace kestro::lib::testing
