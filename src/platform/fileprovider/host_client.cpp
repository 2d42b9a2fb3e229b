/*
 * Connects to a host's Unix socket and carries calls over it as lines of JSON, one at a time. A
 * call writes its request, waits for the answer line, then takes the raw frame bytes that line
 * announces, so the connection stands at the start of the next answer. Received bytes gather in
 * one buffer shared by the line and frame readers, because a single receive may bring parts of
 * both. The record listing and the one-shot signal are built on that same call.
 */
#include "platform/fileprovider/host_client.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "core/json/parse.h"
#include "core/json/writer.h"
#include "platform/fileprovider/item_records.h"
#include "platform/fileprovider/peer.h"
#include "platform/fileprovider/socket_dir.h"

namespace kestro::platform::fileprovider {

Result<HostClient> HostClient::connect(const std::filesystem::path& socket_path) {
  // The path must leave room for the terminating zero that the zero-filled address supplies. On
  // Linux `sun_path` has 108 bytes, so 107 is the longest path accepted.
  if (socket_path.native().size() >= sizeof(sockaddr_un{}.sun_path))
    return fail(fmt::format("socket path {} is too long", socket_path.string()));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(fmt::format("cannot make a socket: {}", std::strerror(errno)));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.native().size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // `close` may change `errno`, so the reason for the failed connect is kept first.
    const int saved = errno;
    ::close(fd);
    return fail(
        fmt::format("no host answers on {}: {}", socket_path.string(), std::strerror(saved)));
  }
  // Checked before anything is sent, so a host of another user never sees a request. A peer whose
  // user id cannot be read is refused as well.
  const std::optional<uid_t> uid = peer_uid(fd);
  if (!uid || *uid != ::geteuid()) {
    ::close(fd);
    return fail(fmt::format("the host on {} belongs to another user", socket_path.string()));
  }
  return HostClient(fd);
}

HostClient::HostClient(HostClient&& other) noexcept
    : fd_(other.fd_), next_id_(other.next_id_), buffer_(std::move(other.buffer_)) {
  // The descriptor has one owner: with -1 the source's destructor closes nothing, and a call on
  // the source fails as closed.
  other.fd_ = -1;
}

HostClient& HostClient::operator=(HostClient&& other) noexcept {
  // Without this test a self-move would close the descriptor it is about to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    next_id_ = other.next_id_;
    // Bytes already received belong to the connection and must move with the descriptor, or the
    // next answer would start in the middle.
    buffer_ = std::move(other.buffer_);
    other.fd_ = -1;
  }
  return *this;
}

HostClient::~HostClient() {
  if (fd_ >= 0) ::close(fd_);
}

Result<json::Value> HostClient::call(std::string_view name, json::Value arguments) {
  if (fd_ < 0) return fail("the client is closed");
  json::Value request = json::Value::object();
  const std::uint64_t id = next_id_++;
  request.add("id", id);
  request.add("call", name);
  // Null arguments, or any other value that is not an object, add nothing: the request then holds
  // just its id and name.
  if (arguments.is_object()) {
    for (json::Member& m : arguments.as_object()) request.add(m.key, std::move(m.value));
  }
  std::string line = json::write_value(request) + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    // `send` may take only part of the line, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error here instead of a SIGPIPE that could end the process.
    const ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("cannot send to the host: {}", std::strerror(errno)));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Each received chunk is searched once: the part already searched holds no newline.
  std::size_t end;
  std::size_t searched = 0;
  while ((end = buffer_.find('\n', searched)) == std::string::npos) {
    searched = buffer_.size();
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the host closed its side; a partial line already buffered is not returned as an
    // answer.
    if (n <= 0) return fail("the host closed the connection");
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  auto answer = json::parse(std::string_view(buffer_).substr(0, end));
  // The newline goes with the line, so a frame, if there is one, now begins at the buffer's first
  // byte.
  buffer_.erase(0, end + 1);
  if (!answer || !answer->is_object()) return fail("the host's answer is not a JSON object");
  std::optional<std::string> frame;
  // The frame is read before "ok" is looked at: even when the call failed, its bytes must leave
  // the stream or they would be taken for the next answer line.
  if (const json::Value* bytes = answer->find("frame_bytes")) {
    const std::optional<std::uint64_t> size = bytes->as_u64();
    if (!size || *size > kMaxFrameBytes) return fail("the host's answer has a bad frame size");
    KESTRO_ASSIGN_OR_RETURN(frame, read_frame(static_cast<std::size_t>(*size)));
  }
  // A missing "ok", or one that is not a boolean, counts as a failure.
  const json::Value* ok = answer->find("ok");
  if (ok != nullptr && ok->is_bool() && ok->as_bool()) {
    json::Value* result = nullptr;
    for (json::Member& member : answer->as_object()) {
      if (member.key == "result") {
        result = &member.value;
        break;
      }
    }
    // Success without a "result" is still success and gives null.
    if (result == nullptr) return json::Value(nullptr);
    if (frame && result->is_object()) result->add("frame", std::move(*frame));
    return std::move(*result);
  }
  // These defaults stand for whatever the error object lacks or holds with another type. A
  // description "gone" with domain "D" and code 5 gives the message "gone (D 5)".
  ProviderError error{"the host answered an error", std::string(), 0};
  if (const json::Value* e = answer->find("error"); e != nullptr && e->is_object()) {
    if (const json::Value* d = e->find("description"); d != nullptr && d->is_string())
      error.localized_description = d->as_string();
    if (const json::Value* d = e->find("domain"); d != nullptr && d->is_string())
      error.domain = d->as_string();
    if (const json::Value* c = e->find("code"); c != nullptr && c->as_i64())
      error.code = *c->as_i64();
  }
  std::string message =
      fmt::format("{} ({} {})", error.localized_description, error.domain, error.code);
  // The message is formatted first because the error is moved into the cause here.
  return fail(Error::with_cause(std::move(message), std::move(error)));
}

// Starts from what the line's receive already brought: for a size of 10 with 4 bytes buffered, it
// receives until at least 10 are there. Bytes beyond the size stay buffered.
Result<std::string> HostClient::read_frame(std::size_t size) {
  while (buffer_.size() < size) {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("the host closed the connection inside a frame");
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  std::string frame = buffer_.substr(0, size);
  buffer_.erase(0, size);
  return frame;
}

Result<ItemPage> HostClient::enumerate_item_records(std::string_view container,
                                                    std::optional<std::string_view> page) {
  json::Value arguments = json::Value::object();
  arguments.add("container", container);
  if (page) arguments.add("page", *page);
  arguments.add("form", "records");
  KESTRO_ASSIGN_OR_RETURN(json::Value result, call("enumerate_items", std::move(arguments)));
  const json::Value* frame = result.is_object() ? result.find("frame") : nullptr;
  // An answer without a text frame is an error here, even if the call itself succeeded; an empty
  // frame is a valid page without items.
  if (frame == nullptr || !frame->is_string()) return fail("the host answered no item records");
  ItemPage out;
  KESTRO_ASSIGN_OR_RETURN(out.items, read_item_records(frame->as_string()));
  if (const json::Value* batches = result.find("batches"))
    out.batches = batches->as_u64().value_or(0);
  if (const json::Value* next = result.find("next_page"); next != nullptr && next->is_string()) {
    out.next_page = next->as_string();
  }
  return out;
}

// Opens a connection for this one signal and closes it on return. The call waits for the answer,
// so a refusal by the host reaches the caller; the result value is dropped.
Status signal_host(const std::filesystem::path& socket_dir, std::string_view domain_identifier,
                   std::string_view container) {
  KESTRO_ASSIGN_OR_RETURN(std::filesystem::path path,
                          host_socket_path(socket_dir, domain_identifier));
  KESTRO_ASSIGN_OR_RETURN(HostClient client, HostClient::connect(path));
  json::Value arguments = json::Value::object();
  arguments.add("container", container);
  KESTRO_TRY(client.call("signal_enumerator", std::move(arguments)));
  return ok();
}

}  // namespace kestro::platform::fileprovider
