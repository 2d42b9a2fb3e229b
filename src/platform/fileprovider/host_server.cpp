/*
 * Accepts connections on a Unix socket and answers each one's requests in order on its own thread.
 * The accepting loop sleeps on the listening socket and on a pipe that `stop` writes to, so it can
 * be woken without a client. The open descriptors, the threads and the ids of ended threads are
 * shared under one mutex. A connection thread removes and closes its own descriptor; others only
 * shut it down, which makes its blocked receive return. `serve` must have returned before the
 * server is destroyed, since the destructor closes the descriptors it polls.
 */
#include "platform/fileprovider/host_server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/json/parse.h"
#include "core/json/writer.h"
#include "platform/fileprovider/freed_memory.h"
#include "platform/fileprovider/peer.h"
#include "platform/fileprovider/socket_dir.h"

namespace kestro::platform::fileprovider {

namespace {

constexpr std::size_t kMaxLine = 1 << 20;

// Copies without checking the length, so callers must have compared the path with `sun_path`
// first. The zero-filled struct supplies the terminator.
sockaddr_un address_of(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  return address;
}

// Tells a live socket from a leftover file: a connect succeeds only while some process listens on
// it. The probe is closed at once without sending anything.
bool someone_listens(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_un address = address_of(path);
  const bool answered =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return answered;
}

// Repeats until the whole text is sent, as `send` may take only part. False means the peer can no
// longer be written to; MSG_NOSIGNAL keeps that from raising SIGPIPE.
bool write_text(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The id is null because there is no request object to take one from.
json::Value bad_request(std::string description) {
  json::Value error = json::Value::object();
  error.add("domain", "KestroFileProviderHostErrorDomain");
  error.add("code", 2);
  error.add("description", std::move(description));
  json::Value out = json::Value::object();
  out.add("id", nullptr);
  out.add("ok", false);
  out.add("error", std::move(error));
  return out;
}

// Moves an answer's "frame" out of its object, leaving its size as "frame_bytes": a text, or a
// list of texts that go out one after the other (a large frame built in pieces). Null when the
// answer has none.
json::Value take_frame(json::Value& answer) {
  if (!answer.is_object()) return nullptr;
  for (json::Member& member : answer.as_object()) {
    if (member.key != "frame") continue;
    std::uint64_t size = 0;
    if (member.value.is_string()) {
      size = member.value.as_string().size();
    } else if (member.value.is_array()) {
      // Pieces that are not texts count nothing here and `write_frame` skips them, so the
      // announced size equals the bytes sent. Pieces of 3 and 5 bytes announce 8.
      for (const json::Value& piece : member.value.as_array())
        if (piece.is_string()) size += piece.as_string().size();
    } else {
      continue;
    }
    json::Value frame = std::move(member.value);
    // The member is renamed in place, which keeps its position in the object. The frame has been
    // moved out by now, so the JSON writer never meets its raw bytes.
    member.key = "frame_bytes";
    member.value = json::Value(size);
    return frame;
  }
  return nullptr;
}

// Sends a frame taken by `take_frame`, each piece let go once it is sent; whether all went.
bool write_frame(int fd, json::Value& frame) {
  if (frame.is_string()) return write_text(fd, frame.as_string());
  // Null means the answer had no frame; there is nothing to send and that is a success.
  if (!frame.is_array()) return true;
  for (json::Value& piece : frame.as_array()) {
    if (piece.is_string() && !write_text(fd, piece.as_string())) return false;
    piece = nullptr;
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<HostServer>> HostServer::listen(const std::filesystem::path& socket_path,
                                                       RequestHandler handler) {
  KESTRO_TRY(prepare_socket_dir(socket_path.parent_path()));
  // Must come before the probe and the bind, which both copy the path into the fixed-size address.
  if (socket_path.native().size() >= sizeof(sockaddr_un{}.sun_path))
    return fail(fmt::format("socket path {} is too long", socket_path.string()));
  // Order matters: the file is removed only once nobody answers on it, and it must be gone before
  // `bind`, which fails on an existing path.
  if (someone_listens(socket_path))
    return fail(fmt::format("another host serves {}", socket_path.string()));
  ::unlink(socket_path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(fmt::format("cannot make a socket: {}", std::strerror(errno)));
  const sockaddr_un address = address_of(socket_path);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 64) != 0) {
    const int saved = errno;
    ::close(fd);
    return fail(fmt::format("cannot listen on {}: {}", socket_path.string(), std::strerror(saved)));
  }
  ::chmod(socket_path.c_str(), 0600);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    ::close(fd);
    return fail(fmt::format("cannot make a pipe: {}", std::strerror(errno)));
  }
  // The constructor is private, so `std::make_unique` cannot be used. From here the server owns
  // the three descriptors.
  return std::unique_ptr<HostServer>(
      new HostServer(socket_path, fd, wake[0], wake[1], std::move(handler)));
}

HostServer::HostServer(std::filesystem::path path, int listen_fd, int wake_read, int wake_write,
                       RequestHandler handler)
    : path_(std::move(path)),
      listen_fd_(listen_fd),
      wake_read_(wake_read),
      wake_write_(wake_write),
      handler_(std::move(handler)) {}

HostServer::~HostServer() {
  stop();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  ::close(listen_fd_);
  ::close(wake_read_);
  ::close(wake_write_);
  ::unlink(path_.c_str());
}

void HostServer::stop() {
  // Only the first call goes on; later ones return at once.
  if (stopping_.exchange(true)) return;
  const char byte = 1;
  // The byte is never read back, so the pipe stays readable and a later `poll` in `serve` also
  // returns immediately.
  [[maybe_unused]] const ssize_t written = ::write(wake_write_, &byte, 1);
  std::lock_guard lock(mutex_);
  for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
}

void HostServer::serve() {
  while (!stopping_.load()) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if ((fds[1].revents & POLLIN) != 0) break;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const std::optional<uid_t> uid = peer_uid(fd);
    if (!uid || *uid != ::geteuid()) {
      ::close(fd);  // another user: not served
      continue;
    }
    std::lock_guard lock(mutex_);
    // `stop` sets the flag before it takes the mutex. So either the flag is seen here, or the
    // descriptor is in the list by the time `stop` shuts the connections down; no connection slips
    // between the two.
    if (stopping_.load()) {
      ::close(fd);
      break;
    }
    // Ended threads are collected on each new connection, so between connections some may remain
    // unjoined.
    join_finished();
    connections_.push_back(fd);
    // The new thread may finish at once, but it needs the mutex held here to report its id, so its
    // entry in `threads_` exists before that.
    threads_.emplace_back([this, fd] { serve_connection(fd); });
  }
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // Also needed when the loop ended without `stop`: idle connection threads sit in `recv` and
    // the joins below would wait for them.
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    // Joined outside the lock, because a connection thread takes the mutex to sign off and would
    // otherwise deadlock with this one.
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
}

void HostServer::serve_connection(int fd) {
  std::string buffer;
  char chunk[65536];
  bool open = true;
  std::size_t searched = 0;  // the part of `buffer` already searched holds no newline
  while (open) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    // One receive may hold several requests or part of one. With "A\nB\nC" buffered, `start` goes
    // 0, 2, 4; both complete lines are answered, then the erase leaves "C" with `searched` at 1.
    for (std::size_t end; (end = buffer.find('\n', std::max(start, searched))) != std::string::npos;
         start = end + 1) {
      // A view into `buffer`, valid because the buffer is not changed until the loop over its
      // lines is done.
      const std::string_view line(buffer.data() + start, end - start);
      std::size_t answered = 0;
      {
        json::Value answer;
        auto request = json::parse(line);
        if (!request || !request->is_object())
          answer = bad_request("a request is one JSON object on one line");
        else
          answer = handler_(*request);
        json::Value frame = take_frame(answer);
        std::string text = json::write_value(answer) + "\n";
        if (const json::Value* bytes = answer.find("frame_bytes"))
          answered = static_cast<std::size_t>(bytes->as_u64().value_or(0));
        answered += text.size();
        open = write_text(fd, text) && write_frame(fd, frame);
      }
      // Everything the call built is freed by now.
      if (answered >= kLargeAnswerBytes) runtime::return_freed_memory();
      if (!open) break;
    }
    buffer.erase(0, start);
    searched = buffer.size();
    // Measures the unfinished line that remains after the complete ones were answered; above
    // 1,048,576 bytes the connection ends without an answer.
    if (buffer.size() > kMaxLine) break;
  }
  std::lock_guard lock(mutex_);
  // Removed and closed under one lock: otherwise `stop` could shut down a descriptor number that
  // the system had already given to something else.
  std::erase(connections_, fd);
  ::close(fd);
  finished_.push_back(std::this_thread::get_id());
}

// Joining with the mutex held cannot deadlock: an id is listed as the thread's last act under that
// mutex. An id no longer in `threads_` is passed over.
void HostServer::join_finished() {
  // A finished thread only has its return left, which needs no lock.
  for (const std::thread::id id : finished_) {
    const auto found = std::find_if(threads_.begin(), threads_.end(),
                                    [&](const std::thread& t) { return t.get_id() == id; });
    if (found == threads_.end()) continue;
    found->join();
    threads_.erase(found);
  }
  finished_.clear();
}

}  // namespace kestro::platform::fileprovider
