/*
 * Makes the program run once per user folder. acquire() takes a file lock and tries to connect to
 * the socket: if a listener answers, it sends the launch as JSON and waits for a one-byte reply;
 * if there is none, it binds the socket and returns a SingleInstance. That object runs serve() on
 * its own thread, polling the listening socket, a wake pipe and the open connections together. The
 * end of a connection's stream marks the end of its message, which is then parsed, answered and
 * passed to the handler on that thread. The destructor wakes the thread through the pipe and joins
 * it before closing the descriptors.
 */
#include "platform/shell/single_instance.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json/json.h"
#include "core/log/log.h"
#include "platform/shell/app.h"

namespace kestro::shell {
namespace {
constexpr const char* kTarget = "kestro_desktop_lib::platform::shell::single_instance";
// Counts the JSON text, so quotes and escapes count too. Both ends apply it: a text of 262144
// bytes passes, one of 262145 does not.
constexpr std::size_t kMaxMessage = 256 * 1024;
// A launch sends its message at once; a connection that has not sent all of it by then is
// dropped, however it trickles.
constexpr std::chrono::seconds kMessageDeadline{2};
// Connections read at the same time; more are refused at once.
constexpr std::size_t kMaxConnections = 64;
// How long a second launch waits for the running instance to take its message.
constexpr std::chrono::seconds kHandOverDeadline{10};
constexpr char kTaken = '1';
constexpr char kRefused = '0';

using SteadyClock = std::chrono::steady_clock;

// Reads errno, so call it directly after the failed call, before anything else can overwrite it.
std::string os_error(std::string_view what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

// An existing folder is judged, not repaired: mode 0700 & 077 is 0 and passes, 0750 & 077 is 050
// and is refused. mkdir makes only the last folder of the path, so its parent must exist.
Status check_private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(os_error(fmt::format("Failed to create {}", dir.string())));
  }
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in place of the folder fails the S_ISDIR test
  // below even if it points to a private folder.
  if (::lstat(dir.c_str(), &st) != 0)
    return fail(os_error(fmt::format("Failed to inspect {}", dir.string())));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return fail(fmt::format("{} is not a private folder of this user", dir.string()));
  }
  return {};
}

// The uid comes from the kernel, not from anything the peer sends. Callers treat nothing the same
// as a foreign uid.
std::optional<uid_t> peer_uid(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

Result<sockaddr_un> address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // With >= one byte stays free for the terminating zero, which the zeroed struct supplies. If
  // sun_path holds 108 bytes, the longest path is 107.
  if (path.native().size() >= sizeof(addr.sun_path)) return fail("The socket path is too long");
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  return addr;
}

// Owns a descriptor and closes it on every way out of a scope. Do not copy one, as both copies
// would close the same number; ownership is passed on by setting fd to -1 in the old holder.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A failure of a launch that found a running instance: it must end, not run beside it.
Error hand_over_error(std::string message) {
  return Error::with_cause(std::move(message), AnotherInstanceRunning{});
}

// Milliseconds left until `deadline` for poll(), at least 0.
int millis_until(SteadyClock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  // A passed deadline gives 0, so poll returns at once. The upper bound keeps the cast within int;
  // a wait cut short by it is simply repeated by the calling loop.
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
}

// Waits until `fd` is ready for `events` or the deadline passes (false).
bool wait_ready(int fd, short events, SteadyClock::time_point deadline) {
  while (true) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, millis_until(deadline));
    if (n < 0 && errno == EINTR) continue;
    // poll also reports a hang-up or an error here, so true only means that the next send or recv
    // will not wait; that call then shows the failure.
    if (n > 0) return true;
    // The milliseconds are rounded down, so poll can time out slightly early; the clock decides,
    // and the loop goes round again until the deadline has really passed.
    if (n < 0 || SteadyClock::now() >= deadline) return false;
  }
}

// The deadline covers the whole text and is not renewed for each piece. If send takes 60000 of
// 100000 bytes, the remaining 40000 must go in the time left.
Status send_all(int fd, std::string_view bytes, SteadyClock::time_point deadline) {
  while (!bytes.empty()) {
    if (!wait_ready(fd, POLLOUT, deadline)) {
      return fail(hand_over_error("The running instance did not take the launch in time"));
    }
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
    // process. MSG_DONTWAIT leaves all waiting to wait_ready, which knows the deadline.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0)
      return fail(hand_over_error(os_error("Failed to hand over to the running instance")));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The running instance's answer: taken, or refused (also when it closes without one).
Status receive_answer(int fd, SteadyClock::time_point deadline) {
  while (true) {
    if (!wait_ready(fd, POLLIN, deadline)) {
      return fail(hand_over_error("The running instance did not answer the launch in time"));
    }
    char answer = 0;
    const ssize_t n = ::recv(fd, &answer, 1, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n == 1 && answer == kTaken) return {};
    return fail(hand_over_error("The running instance refused the launch"));
  }
}

// Must not block: it runs on the listener thread, where one stuck peer would hold up the other
// connections.
void answer_launch(int fd, char answer) {
  // A launch that has gone does not need its answer.
  (void)::send(fd, &answer, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// The launch a complete message holds, or nothing when it is not one.
std::optional<SecondLaunch> read_launch(std::string_view text) {
  auto value = json::parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  const json::Value* argv = value->find("argv");
  const json::Value* cwd = value->find("cwd");
  if (argv == nullptr || !argv->is_array() || cwd == nullptr || !cwd->is_string()) {
    return std::nullopt;
  }
  SecondLaunch launch;
  // One argument that is not a string voids the whole launch, so the handler never gets a
  // shortened or shifted argument list. An empty array is accepted.
  for (const json::Value& arg : argv->as_array()) {
    if (!arg.is_string()) return std::nullopt;
    launch.argv.push_back(arg.as_string());
  }
  launch.cwd = cwd->as_string();
  return launch;
}

}  // namespace

// Goes by the marker type that hand_over_error attaches, not by the message text. Failures of
// acquire() made with a plain fail(), such as a failed lock, answer false.
bool is_another_instance_running(const Error& error) {
  return error.find<AnotherInstanceRunning>() != nullptr;
}

Result<std::filesystem::path> single_instance_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::filesystem::path dir;
  // An unset, empty or relative value falls through to the temp folder, where the uid in the name
  // keeps the folders of different users apart.
  if (runtime != nullptr && runtime[0] == '/') {
    dir = std::filesystem::path(runtime) / "kestro-desktop";
  } else {
    dir = std::filesystem::temp_directory_path() / fmt::format("kestro-desktop-{}", ::getuid());
  }
  KESTRO_TRY(check_private_dir(dir));
  return dir;
}

Result<std::variant<std::unique_ptr<SingleInstance>, SingleInstance::HandedOver>>
SingleInstance::acquire(const std::filesystem::path& dir, const SecondLaunch& launch,
                        Handler handler) {
  KESTRO_TRY(check_private_dir(dir));
  // Held until acquire() returns, so no other launch can come between the failed connect and the
  // listen below. O_CLOEXEC matters because a child that inherited the descriptor would keep the
  // lock.
  Fd lock{::open((dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
  if (lock.fd < 0 || ::flock(lock.fd, LOCK_EX) != 0)
    return fail(os_error("Failed to lock the instance folder"));
  const std::filesystem::path path = dir / "instance.sock";
  KESTRO_ASSIGN_OR_RETURN(const sockaddr_un addr, address_of(path));
  const auto* raw = reinterpret_cast<const sockaddr*>(&addr);

  Fd client{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (client.fd < 0) return fail(os_error("Failed to create a socket"));
  // The kernel completes a connect as soon as the other side listens, before it accepts, so
  // success already proves a live listener.
  if (::connect(client.fd, raw, sizeof(addr)) == 0) {
    // From here on an instance runs: whatever fails, this launch must not become a second one.
    const auto uid = peer_uid(client.fd);
    if (!uid || *uid != ::getuid()) {
      return fail(hand_over_error("The running instance belongs to another user"));
    }
    json::Value message = json::Value::object();
    json::Value argv = json::Value::array();
    for (const std::string& arg : launch.argv) argv.push(arg);
    message.add("argv", std::move(argv));
    message.add("cwd", launch.cwd);
    const std::string text = json::write_value(message);
    if (text.size() > kMaxMessage) {
      return fail(hand_over_error(
          fmt::format("The launch's arguments ({} bytes) are more than the running instance "
                      "takes ({} bytes)",
                      text.size(), kMaxMessage)));
    }
    // Sending and waiting for the answer share this deadline: if the sending takes 3 s, 7 s are
    // left for the answer.
    const auto deadline = SteadyClock::now() + kHandOverDeadline;
    // The shutdown that follows is part of the message: serve() parses only at the end of the
    // stream, so without it the listener would wait out its own deadline and refuse.
    KESTRO_TRY(send_all(client.fd, text, deadline));
    ::shutdown(client.fd, SHUT_WR);
    KESTRO_TRY(receive_answer(client.fd, deadline));
    return HandedOver{};
  }
  // errno is still that of connect; keep other calls out from between. ENOENT means no socket
  // file, ECONNREFUSED a file with no listener behind it.
  if (errno != ECONNREFUSED && errno != ENOENT) {
    // Something holds the socket; whether it is an instance cannot be told, so none is started.
    return fail(hand_over_error(os_error("Failed to reach the running instance")));
  }
  // bind fails on a path that exists, so the leftover file has to go first.
  if (errno == ECONNREFUSED) {
    KESTRO_LOG_INFO(kTarget, "Taking over a stale instance socket");
    ::unlink(path.c_str());
  }
  Fd server{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (server.fd < 0) return fail(os_error("Failed to create a socket"));
  if (::bind(server.fd, raw, sizeof(addr)) != 0 || ::listen(server.fd, 16) != 0) {
    return fail(os_error(fmt::format("Failed to listen on {}", path.string())));
  }
  auto instance = std::make_unique<SingleInstance>(server.fd, path, std::move(handler));
  // The instance owns the descriptor now; without this line it would be closed here as well, under
  // the running listener.
  server.fd = -1;
  // The constructor cannot return an error, so a missing pipe is its sign that set-up stopped
  // early. Dropping the instance then removes the socket file and closes the descriptor.
  if (instance->wake_[0] < 0) return fail(os_error("Failed to create a pipe"));
  return instance;
}

SingleInstance::SingleInstance(int fd, std::filesystem::path socket_path, Handler handler)
    : fd_(fd), socket_path_(std::move(socket_path)), handler_(std::move(handler)) {
  // Accepted until none is waiting, without blocking the loop.
  if (::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK) != 0) return;
  if (::pipe2(wake_, O_CLOEXEC) != 0) return;
  // Started last, because serve() uses the descriptors and the handler from its first round.
  thread_ = std::thread([this] { serve(); });
}

// The join waits for a handler call in progress, and only then are the descriptors closed that the
// thread polls. Never destroy the instance from its own handler: the thread would have to join
// itself.
SingleInstance::~SingleInstance() {
  if (wake_[1] >= 0) {
    const char byte = 1;
    (void)!::write(wake_[1], &byte, 1);
  }
  if (thread_.joinable()) thread_.join();
  ::unlink(socket_path_.c_str());
  ::close(fd_);
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

void SingleInstance::serve() {
  // Every connection is read as it sends, beside the others, and must have sent its whole
  // message within `kMessageDeadline` of its arrival: one that trickles holds nobody else.
  struct Connection {
    Fd conn;
    std::string text;
    SteadyClock::time_point deadline;
  };
  std::vector<std::unique_ptr<Connection>> open;
  const auto refuse = [](Connection& c, std::string_view reason) {
    KESTRO_LOG_WARN(kTarget, "Second launch refused", log::field("reason", reason));
    answer_launch(c.conn.fd, kRefused);
  };
  const auto deliver = [this](Connection& c) {
    std::optional<SecondLaunch> launch = read_launch(c.text);
    if (!launch) {
      answer_launch(c.conn.fd, kRefused);
      KESTRO_LOG_WARN(kTarget, "Malformed second-launch message dropped");
      return;
    }
    // Answered before the handler runs, so the sender does not wait for it: "taken" means the
    // message was understood, not that it has been acted on.
    answer_launch(c.conn.fd, kTaken);
    std::string shown;
    for (const std::string& arg : redact_argv(launch->argv)) {
      shown += (shown.empty() ? "" : " ") + arg;
    }
    KESTRO_LOG_DEBUG(kTarget, "Second launch received", log::field("argv", shown));
    // Gets the arguments as sent; only the log line uses the redacted ones. A slow handler holds
    // up every other connection, since they share this thread.
    if (handler_) handler_(std::move(*launch));
  };

  while (true) {
    // Rebuilt each round with two fixed entries in front, so open[i] belongs to fds[i + 2]: the
    // third connection, open[2], is at fds[4].
    std::vector<pollfd> fds = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    std::optional<SteadyClock::time_point> next;
    for (const auto& c : open) {
      fds.push_back({c->conn.fd, POLLIN, 0});
      // The earliest deadline limits the poll, so a silent connection is dropped on time. With no
      // connection open the wait has no limit.
      next = next ? std::min(*next, c->deadline) : c->deadline;
    }
    if (::poll(fds.data(), fds.size(), next ? millis_until(*next) : -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Connections still open are closed without an answer, which their senders take as a refusal.
    if ((fds[1].revents & POLLIN) != 0) return;

    const auto now = SteadyClock::now();
    std::vector<std::unique_ptr<Connection>> still_open;
    for (std::size_t i = 0; i < open.size(); ++i) {
      Connection& c = *open[i];
      bool done = false;
      if (fds[i + 2].revents != 0) {
        char buffer[4096];
        while (!done) {
          const ssize_t n = ::recv(c.conn.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0 && errno == EAGAIN) break;
          // Assumes the connection is finished; only the branch that appends data takes this back.
          done = true;
          if (n < 0) {
            KESTRO_LOG_WARN(kTarget, "Second launch lost", log::field("error", os_error("recv")));
          } else if (n == 0) {
            deliver(c);
          } else if (c.text.size() + static_cast<std::size_t>(n) > kMaxMessage) {
            // Checked before appending, so the stored text never grows past the limit.
            refuse(c, "the message is too long");
          } else {
            done = false;
            c.text.append(buffer, static_cast<std::size_t>(n));
          }
        }
      }
      // A message that was completed in this round counts, even if its deadline has just passed.
      if (!done && now >= c.deadline) {
        refuse(c, "the message did not arrive in time");
        done = true;
      }
      if (!done) still_open.push_back(std::move(open[i]));
    }
    // Finished connections were left behind in the old vector; replacing it destroys them and
    // closes their sockets.
    open = std::move(still_open);

    if ((fds[0].revents & POLLIN) == 0) continue;
    while (true) {
      Fd conn{::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)};
      if (conn.fd < 0) break;
      const auto uid = peer_uid(conn.fd);
      if (!uid || *uid != ::getuid()) {
        KESTRO_LOG_WARN(kTarget, "Second launch of another user refused",
                        log::field("uid", uid ? static_cast<std::int64_t>(*uid) : -1));
        continue;
      }
      auto c = std::make_unique<Connection>();
      // Moves ownership to the connection; otherwise conn would close the descriptor at the end of
      // this round.
      c->conn.fd = std::exchange(conn.fd, -1);
      c->deadline = SteadyClock::now() + kMessageDeadline;
      // Tested after accepting, so that the 65th launch gets a refusal at once instead of waiting
      // in the queue.
      if (open.size() >= kMaxConnections) {
        refuse(*c, "too many launches at once");
        continue;
      }
      open.push_back(std::move(c));
    }
  }
}

}  // namespace kestro::shell
