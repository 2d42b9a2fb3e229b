#include "platform/shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/json/json.h"
#include "core/log/log.h"
#include "platform/shell/app.h"

namespace kestro::shell {
namespace {
constexpr const char* kTarget = "kestro_desktop_lib::platform::shell::single_instance";
constexpr std::size_t kMaxMessage = 256 * 1024;

std::string os_error(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

Status check_private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(os_error(fmt::format("Failed to create {}", dir.string())));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail(os_error(fmt::format("Failed to inspect {}", dir.string())));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return fail(fmt::format("{} is not a private folder of this user", dir.string()));
  }
  return {};
}

std::optional<uid_t> peer_uid(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

Result<sockaddr_un> address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof(addr.sun_path)) return fail("The socket path is too long");
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  return addr;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Status send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(os_error("Failed to hand over to the running instance"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}
}  // namespace

Result<std::filesystem::path> single_instance_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::filesystem::path dir;
  if (runtime != nullptr && runtime[0] == '/') {
    dir = std::filesystem::path(runtime) / "kestro-desktop";
  } else {
    dir = std::filesystem::temp_directory_path() / fmt::format("kestro-desktop-{}", ::getuid());
  }
  KESTRO_TRY(check_private_dir(dir));
  return dir;
}

Result<std::variant<std::unique_ptr<SingleInstance>, SingleInstance::HandedOver>>
SingleInstance::acquire(const std::filesystem::path& dir, const SecondLaunch& launch, Handler handler) {
  KESTRO_TRY(check_private_dir(dir));
  Fd lock{::open((dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
  if (lock.fd < 0 || ::flock(lock.fd, LOCK_EX) != 0) return fail(os_error("Failed to lock the instance folder"));
  const std::filesystem::path path = dir / "instance.sock";
  KESTRO_ASSIGN_OR_RETURN(const sockaddr_un addr, address_of(path));
  const auto* raw = reinterpret_cast<const sockaddr*>(&addr);

  Fd client{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (client.fd < 0) return fail(os_error("Failed to create a socket"));
  if (::connect(client.fd, raw, sizeof(addr)) == 0) {
    const auto uid = peer_uid(client.fd);
    if (!uid || *uid != ::getuid()) return fail("The running instance belongs to another user");
    json::Value message = json::Value::object();
    json::Value argv = json::Value::array();
    for (const std::string& arg : launch.argv) argv.push(arg);
    message.add("argv", std::move(argv));
    message.add("cwd", launch.cwd);
    KESTRO_TRY(send_all(client.fd, json::write_value(message)));
    ::shutdown(client.fd, SHUT_WR);
    char ack = 0;
    (void)::recv(client.fd, &ack, 1, 0);  // wait until the listener has read it
    return HandedOver{};
  }
  if (errno != ECONNREFUSED && errno != ENOENT) return fail(os_error("Failed to reach the running instance"));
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
  server.fd = -1;
  if (instance->wake_[0] < 0) return fail(os_error("Failed to create a pipe"));
  return instance;
}

SingleInstance::SingleInstance(int fd, std::filesystem::path socket_path, Handler handler)
    : fd_(fd), socket_path_(std::move(socket_path)), handler_(std::move(handler)) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) return;
  thread_ = std::thread([this] { serve(); });
}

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
  while (true) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((fds[1].revents & POLLIN) != 0) return;
    Fd conn{::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)};
    if (conn.fd < 0) continue;
    const auto uid = peer_uid(conn.fd);
    if (!uid || *uid != ::getuid()) {
      KESTRO_LOG_WARN(kTarget, "Second launch of another user refused",
                      log::field("uid", uid ? static_cast<std::int64_t>(*uid) : -1));
      continue;
    }
    timeval timeout{5, 0};
    ::setsockopt(conn.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    std::string text;
    char buffer[4096];
    bool complete = false;
    while (text.size() <= kMaxMessage) {
      const ssize_t n = ::recv(conn.fd, buffer, sizeof(buffer), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0) {
        complete = true;
        break;
      }
      text.append(buffer, static_cast<std::size_t>(n));
    }
    auto value = complete ? json::parse(text) : Result<json::Value>(fail("incomplete"));
    SecondLaunch launch;
    bool valid = value && value->is_object();
    if (valid) {
      const json::Value* argv = value->find("argv");
      const json::Value* cwd = value->find("cwd");
      valid = argv != nullptr && argv->is_array() && cwd != nullptr && cwd->is_string();
      if (valid) {
        for (const json::Value& arg : argv->as_array()) {
          if (!arg.is_string()) valid = false;
          else launch.argv.push_back(arg.as_string());
        }
        launch.cwd = cwd->as_string();
      }
    }
    const char ack = 1;
    (void)::send(conn.fd, &ack, 1, MSG_NOSIGNAL);
    if (!valid) {
      KESTRO_LOG_WARN(kTarget, "Malformed second-launch message dropped");
      continue;
    }
    std::string shown;
    for (const std::string& arg : redact_argv(launch.argv)) shown += (shown.empty() ? "" : " ") + arg;
    KESTRO_LOG_DEBUG(kTarget, "Second launch received", log::field("argv", shown));
    if (handler_) handler_(std::move(launch));
  }
}

}  // namespace kestro::shell
