/*
 * Performs one action by spawning a program, sending it a single JSON line and turning the first
 * line it prints into an outcome. `run_action_ui` drives the exchange: it sets up a socket pair
 * and a pipe, sends the request, collects output until end of file or the deadline, reaps the
 * child and only then parses. A failed handover is kept aside rather than returned at once,
 * because the child may still have printed an answer worth more than the send error.
 */
#include "platform/fileprovider/action_ui.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/json/parse.h"
#include "core/json/writer.h"
#include "platform/process/spawn.h"

namespace kestro::platform::fileprovider {

namespace {

// Sole owner of a descriptor, so every early return closes what was opened; -1 means none. Copying
// is deleted because two owners would close the same number twice, the second time perhaps hitting
// an unrelated descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

Status write_all(int fd, std::string_view data) {
  // A stream socket may take only part of the data: if 4 of 10 bytes are accepted, the next round
  // sends the remaining 6.
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(fmt::format("cannot hand the request over: {}", std::strerror(errno)));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

// Reads until end of file or the deadline; false when the deadline passed.
bool read_until_end(int fd, std::string& out, std::chrono::steady_clock::time_point deadline) {
  char buffer[4096];
  while (true) {
    // Recomputed each round, so interruptions and output arriving in small pieces cannot stretch
    // the deadline. The cast rounds down: 0.4 ms left counts as 0.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A hang-up also makes `poll` return 1, so `revents` needs no check: the `read` below then
    // returns 0.
    if (ready <= 0) return false;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

Result<ActionUiOutcome> read_answer(const std::string& output) {
  // Without a line feed `find` gives `npos` and the whole output is the line; text after the first
  // line feed is ignored.
  const std::string line = output.substr(0, output.find('\n'));
  if (line.empty()) return fail("the UI extension answered nothing");
  KESTRO_ASSIGN_OR_RETURN(json::Value answer, json::parse(line));
  if (const json::Value* error = answer.find("error"); error != nullptr && error->is_string())
    return fail(fmt::format("the UI extension refused the action: {}", error->as_string()));
  const json::Value* completed = answer.find("completed");
  const json::Value* completions = answer.find("completions");
  if (completed == nullptr || !completed->is_bool() || completions == nullptr ||
      !completions->as_i64())
    return fail("the UI extension's answer is not an action outcome");
  return ActionUiOutcome{completed->as_bool(), static_cast<int>(*completions->as_i64())};
}

}  // namespace

Result<ActionUiOutcome> run_action_ui(const std::filesystem::path& executable,
                                      const std::string& action,
                                      const std::vector<std::string>& items,
                                      std::chrono::milliseconds timeout) {
  // Standard input is a socket so that writing to a child that ended early fails with EPIPE
  // (MSG_NOSIGNAL) instead of raising SIGPIPE in the whole host.
  int in_pair[2];
  int out_pipe[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0)
    return fail(fmt::format("cannot make a socket pair: {}", std::strerror(errno)));
  Fd child_in(in_pair[0]), to_child(in_pair[1]);
  if (::pipe2(out_pipe, O_CLOEXEC) != 0)
    return fail(fmt::format("cannot make a pipe: {}", std::strerror(errno)));
  Fd from_child(out_pipe[0]), child_out(out_pipe[1]);

  const std::string program = executable.string();
  process::SpawnOptions options;
  options.search_path = false;
  options.standard_input = child_in.get();
  options.standard_output = child_out.get();
  auto spawned = process::spawn_program({program}, options);
  if (!spawned) {
    return fail(fmt::format("cannot start the UI extension: {}", spawned.error().message()));
  }
  const pid_t pid = *spawned;
  // The parent must drop its copies of the child's ends: while it held the pipe's write end,
  // `read_until_end` could never see end of file and would run into the deadline.
  child_in.reset();
  child_out.reset();

  json::Value request = json::Value::object();
  request.add("action", action);
  json::Value list = json::Value::array();
  for (const std::string& item : items) list.push(item);
  request.add("items", std::move(list));
  Status handed = write_all(to_child.get(), json::write_value(request) + "\n");
  to_child.reset();

  std::string output;
  const bool ended =
      read_until_end(from_child.get(), output, std::chrono::steady_clock::now() + timeout);
  // The kill comes before the wait, which would otherwise last as long as the child keeps running.
  if (!ended) ::kill(pid, SIGKILL);
  // Its answer, not its exit status, tells how the action went.
  (void)process::wait_for_exit(pid, program);
  if (!ended) return fail("the UI extension did not answer in time");
  auto outcome = read_answer(output);
  if (outcome || handed) return outcome;
  // A child that ended before reading its request makes the handover fail too; which of the two
  // is seen first is a race, so the answer's fault leads and the handover's is its detail.
  return fail(fmt::format("{} ({})", outcome.error().message(), handed.error().message()));
}

// Works on the path text alone: the four `parent_path` steps drop the program name, `MacOS`,
// `Contents` and the `.appex` folder.
std::filesystem::path ui_extension_beside(const std::filesystem::path& extension_executable) {
  // .../PlugIns/KestroFileProvider.appex/Contents/MacOS/KestroFileProvider
  const std::filesystem::path plugins =
      extension_executable.parent_path().parent_path().parent_path().parent_path();
  return plugins / "KestroFileProviderUI.appex" / "Contents" / "MacOS" / "KestroFileProviderUI";
}

}  // namespace kestro::platform::fileprovider
