/*
 * Turns termination signals into ordinary function calls through a pipe shared between the handler
 * and one reading thread. `watch` publishes the write end before it installs the handlers, and
 * `stop` undoes this in reverse before joining the thread. The write end is a file-level atomic
 * because a signal handler receives no object pointer.
 */
#include "lib/termination_signals.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace kestro::lib {
namespace {

std::atomic<int> write_end{-1};
// No signal has the number 0, so this byte cannot be mistaken for one; SIGTERM, for example,
// travels as 15.
constexpr unsigned char kStop = 0;

extern "C" void on_termination_signal(int signal) {
  // write() may change errno, and the interrupted code may be about to read its own value.
  const int saved = errno;
  const int fd = write_end.load();
  const unsigned char byte = static_cast<unsigned char>(signal);
  if (fd >= 0) (void)!::write(fd, &byte, 1);
  errno = saved;
}

}  // namespace

Result<std::unique_ptr<TerminationSignals>> TerminationSignals::watch(
    std::function<void(int)> on_signal) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return fail(fmt::format("Cannot make the signal pipe: {}", std::strerror(errno)));
  }
  write_end.store(fds[1]);
  auto watcher = std::make_unique<TerminationSignals>(fds[0], std::move(on_signal));
  struct sigaction action {};
  action.sa_handler = on_termination_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  return watcher;
}

TerminationSignals::TerminationSignals(int read_fd, std::function<void(int)> on_signal)
    : read_fd_(read_fd), on_signal_(std::move(on_signal)) {
  thread_ = std::thread([this] {
    while (true) {
      unsigned char byte = 0;
      const ssize_t n = ::read(read_fd_, &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      // A result of 0 means that the write end is closed, which ends the thread just as the stop
      // byte does.
      if (n <= 0 || byte == kStop) return;
      on_signal_(byte);
    }
  });
}

TerminationSignals::~TerminationSignals() { stop(); }

// Must not be called from `on_signal`: the watcher's thread would then be joining itself.
void TerminationSignals::stop() {
  if (stopped_) return;
  stopped_ = true;
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  const int fd = write_end.exchange(-1);
  if (fd >= 0) {
    (void)!::write(fd, &kStop, 1);
    ::close(fd);
  }
  thread_.join();
  ::close(read_fd_);
}

}  // namespace kestro::lib
