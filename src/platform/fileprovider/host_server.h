// The extension host's Unix socket: JSON lines in, JSON lines out.
//
// `HostServer::listen` prepares the owner-only socket folder (socket_dir.h), replaces a stale
// socket file of the same name (one nobody answers on; a live one is refused) and listens.
// `serve` accepts connections until `stop`: each connection is checked for the peer's user id
// (SO_PEERCRED; another user's connection is closed at once) and served on a thread of its
// own, one request line at a time, each answered by `handler` with one line. A line that is
// not a JSON object is answered with an error; a line longer than 1 MiB closes the connection.
// An answer object with a text member "frame" (bytes of any kind, such as compact item records)
// goes out as its line with "frame_bytes" (the frame's size) in that member's place, followed
// right after the newline by the frame's bytes. A "frame" that is a list of texts is one frame
// of their bytes one after the other (a large frame built in pieces, never joined in memory).
//
// Threads: `serve` blocks its caller; `stop` may be called from any thread (also from a signal
// handler's forwarding thread) and makes `serve` return after closing every connection.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/error/error.h"
#include "core/json/value.h"

namespace kestro::platform::fileprovider {

using RequestHandler = std::function<json::Value(const json::Value&)>;

class HostServer {
 public:
  static Result<std::unique_ptr<HostServer>> listen(const std::filesystem::path& socket_path,
                                                    RequestHandler handler);
  ~HostServer();

  void serve();
  void stop();
  const std::filesystem::path& socket_path() const { return path_; }

 private:
  HostServer(std::filesystem::path path, int listen_fd, int wake_read, int wake_write,
             RequestHandler handler);
  void serve_connection(int fd);
  // Joins the connection threads that have ended; with `mutex_` held.
  void join_finished();

  std::filesystem::path path_;
  int listen_fd_;
  int wake_read_;
  int wake_write_;
  RequestHandler handler_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> threads_;
  // Connection threads that have ended and wait to be joined, so that a client that connects
  // for every call (as the main application's signals do) leaves no thread's stack behind.
  std::vector<std::thread::id> finished_;
};

}  // namespace kestro::platform::fileprovider
