// Single instance: the first launch of the program listens on a Unix socket; a later launch
// hands its argument vector and working directory over that socket and exits before any
// set-up.
//
// The socket "instance.sock" lies in a folder only the user can enter (0700): "kestro-desktop"
// under `$XDG_RUNTIME_DIR`, else "kestro-desktop-<uid>" in the temp folder. A folder owned by
// someone else, or open to others, is refused. Both ends check the other's uid with
// SO_PEERCRED: a launch of another user is dropped (WARN), and the argument vector is never
// sent to a listener of another user. A socket file that nobody listens on (left by a crashed
// process) is taken over. A lock file in the folder serialises two launches at the same time.
//
// A launch that finds an instance running never becomes a second one: when it cannot hand
// over (arguments longer than the 256 KiB a message may hold, a listener that does not take
// or answer the message within 10 s, a refusal, a socket held by something it cannot reach)
// `acquire` fails with an error that `is_another_instance_running` recognises, and the
// program ends with it. The listener reads every connection beside the others and gives each
// 2 s for its whole message, however it trickles; it answers "taken" or "refused" with one
// byte before it closes the connection.
//
// The listener runs on its own thread and calls the handler there; the shell's owner posts
// to the main thread. Argument vectors are logged only redacted (redact_argv).
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/error/error.h"

namespace kestro::shell {

struct SecondLaunch {
  std::vector<std::string> argv;
  std::string cwd;
};

// The folder of the socket (see above); an error when it cannot be made private.
Result<std::filesystem::path> single_instance_dir();

// The cause of `acquire`'s failures that found a running instance.
struct AnotherInstanceRunning {};
bool is_another_instance_running(const Error& error);

class SingleInstance {
 public:
  using Handler = std::function<void(SecondLaunch)>;
  struct HandedOver {};

  // Becomes the listening instance in `dir`, or hands `launch` to the one running there.
  static Result<std::variant<std::unique_ptr<SingleInstance>, HandedOver>> acquire(
      const std::filesystem::path& dir, const SecondLaunch& launch, Handler handler);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  const std::filesystem::path& socket_path() const { return socket_path_; }

  SingleInstance(int fd, std::filesystem::path socket_path, Handler handler);

 private:
  void serve();

  int fd_;
  int wake_[2] = {-1, -1};
  std::filesystem::path socket_path_;
  Handler handler_;
  std::thread thread_;
};

}  // namespace kestro::shell
