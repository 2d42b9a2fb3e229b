/*
 * Starts a program with fork and execve and follows it through two descriptors: a pipe with its
 * output and a pidfd that becomes readable when it ends. start learns of a failed exec over a
 * second, short-lived pipe. next polls both descriptors plus the caller's wake-up descriptor, and
 * collects output in pending_ until whole lines can be handed out. status_ is set once, when the
 * child is reaped; after that its pid may belong to another process, so it is neither waited for
 * nor signalled again.
 */
#include "platform/process/child_process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

extern char** environ;

namespace kestro::platform::process {

namespace {

// The parent's environment with `overrides` applied, as "NAME=value" texts.
std::vector<std::string> merged_environment(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    const std::string name(text.substr(0, text.find('=')));
    // Replaced variables are left out here and added below, so no name appears twice: A=1, B=2
    // with the override B=3 gives A=1, B=3.
    if (!overrides.contains(name)) out.emplace_back(text);
  }
  for (const auto& [name, value] : overrides) out.push_back(name + "=" + value);
  return out;
}

// The result points into the strings of `texts`, which must stay alive and unchanged while it is
// used. The closing null marks the end of the array for execve.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Exit code 3 stays 3, while an end by SIGKILL (9) becomes 128 + 9 = 137.
int status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return wait_status;
}

// Runs in the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_child(pid_t parent, int out_write, int error_write, char* const* argv,
                             char* const* envp) {
  ::setpgid(0, 0);
  // The death signal covers only a parent that ends after this call. If it ended between fork and
  // here, the child already has another parent and getppid no longer matches.
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) ::_exit(127);
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  // Ignored signals stay ignored across execve, so they are reset here. This comes before the mask
  // is emptied, so that a signal held back until then does not run a handler of the parent.
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &plain, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  const int null_fd = ::open("/dev/null", O_RDONLY);
  if (null_fd < 0 || ::dup2(null_fd, STDIN_FILENO) < 0 || ::dup2(out_write, STDOUT_FILENO) < 0) {
    const int saved = errno;
    (void)!::write(error_write, &saved, sizeof saved);
    ::_exit(127);
  }
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);  // nothing else of the parent's leaks in
  ::execve(argv[0], argv, envp);
  // Reached only when execve failed. The error pipe is still open because close_range merely
  // marked it close-on-exec.
  const int saved = errno;
  (void)!::write(error_write, &saved, sizeof saved);
  ::_exit(127);
}

}  // namespace

Result<ChildProcess> ChildProcess::start(const ChildOptions& options) {
  if (options.argv.empty() || options.argv.front().empty()) return fail("No program to run");
  const std::string& program = options.argv.front();
  // The argument and environment arrays are built before the fork because the child must not
  // allocate memory: another thread may have held the allocator's lock when the process was
  // copied.
  std::vector<std::string> argv_texts = options.argv;
  std::vector<std::string> env_texts = merged_environment(options.environment);
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);

  int out[2];
  int errors[2];
  if (::pipe2(out, O_CLOEXEC) != 0)
    return fail(fmt::format("Failed to start {}: no pipe: {}", program, std::strerror(errno)));
  if (::pipe2(errors, O_CLOEXEC) != 0) {
    const int saved = errno;
    ::close(out[0]);
    ::close(out[1]);
    return fail(fmt::format("Failed to start {}: no pipe: {}", program, std::strerror(saved)));
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) exec_child(parent, out[1], errors[1], argv.data(), envp.data());
  // Saved before the closes can change errno. The parent must close its write ends, or the read
  // below and later reads of the output would never see the end of the pipe.
  const int fork_error = errno;
  ::close(out[1]);
  ::close(errors[1]);
  if (pid < 0) {
    ::close(out[0]);
    ::close(errors[0]);
    return fail(fmt::format("Failed to start {}: {}", program, std::strerror(fork_error)));
  }
  int exec_error = 0;
  ssize_t got;
  // Blocks until the child's exec is decided: a successful execve closes the write end and gives 0
  // bytes, a failed one delivers the child's errno.
  do {
    got = ::read(errors[0], &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  ::close(errors[0]);
  if (got > 0) {
    ::close(out[0]);
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    return fail(fmt::format("Failed to start {}: {}", program, std::strerror(exec_error)));
  }
  // The child has not been reaped yet, so the pid still names it, even if it has already ended.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const int saved = errno;
    ::kill(pid, SIGKILL);
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    ::close(out[0]);
    return fail(fmt::format("Failed to watch {}: {}", program, std::strerror(saved)));
  }
  ::fcntl(out[0], F_SETFL, ::fcntl(out[0], F_GETFL) | O_NONBLOCK);
  return ChildProcess(pid, pidfd, out[0]);
}

// A pid of -1 marks the source as empty, so its destructor ends nothing. The status is exchanged
// because moving an optional leaves the source engaged.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      pending_(std::move(other.pending_)),
      status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // Assigning over a running child ends it first and can block for the five seconds of grace.
    if (pid_ > 0 && !status_) terminate(std::chrono::seconds(5));
    close_fds();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    out_fd_ = std::exchange(other.out_fd_, -1);
    pending_ = std::move(other.pending_);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  // The descriptors are closed afterwards because terminate waits on pidfd_.
  if (pid_ > 0 && !status_) terminate(std::chrono::seconds(5));
  close_fds();
}

void ChildProcess::close_fds() {
  if (pidfd_ >= 0) ::close(std::exchange(pidfd_, -1));
  if (out_fd_ >= 0) ::close(std::exchange(out_fd_, -1));
}

bool ChildProcess::reap(bool block) {
  if (status_) return true;
  int wait_status = 0;
  pid_t done;
  do {
    done = ::waitpid(pid_, &wait_status, block ? 0 : WNOHANG);
  } while (done < 0 && errno == EINTR);
  // False means the child is still running or waitpid failed.
  if (done != pid_) return false;
  status_ = status_of(wait_status);
  if (pidfd_ >= 0) ::close(std::exchange(pidfd_, -1));
  return true;
}

// With "ab\ncd" pending this answers "ab" and keeps "cd" until its line break arrives.
std::optional<std::string> ChildProcess::take_line() {
  const auto end = pending_.find('\n');
  if (end == std::string::npos) return std::nullopt;
  std::string line = pending_.substr(0, end);
  pending_.erase(0, end + 1);
  return line;
}

// Reads until the non-blocking pipe is empty, and needs out_fd_ to be open. End of file and read
// errors both close the pipe.
bool ChildProcess::read_output() {
  char chunk[4096];
  while (true) {
    const ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
    if (n > 0) {
      pending_.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    ::close(std::exchange(out_fd_, -1));
    if (!pending_.empty() && pending_.back() != '\n') pending_ += '\n';  // a last, open line
    return false;
  }
}

ChildProcess::Event ChildProcess::next(std::string& line, int wake_fd,
                                       std::optional<std::chrono::milliseconds> limit) {
  // Fixed once, so interrupted polls and partial lines do not extend the limit.
  const auto deadline =
      limit ? std::optional(std::chrono::steady_clock::now() + *limit) : std::nullopt;
  while (true) {
    if (auto taken = take_line()) {
      line = std::move(*taken);
      return Event::kLine;
    }
    if (status_) return Event::kEnded;
    pollfd fds[3];
    nfds_t count = 0;
    // Slots are given out in turn: with the output closed, the pidfd gets slot 0 and the wake-up
    // descriptor slot 1.
    const int out_at = out_fd_ >= 0 ? static_cast<int>(count++) : -1;
    if (out_at >= 0) fds[out_at] = {out_fd_, POLLIN, 0};
    const int pid_at = static_cast<int>(count++);
    fds[pid_at] = {pidfd_, POLLIN, 0};
    const int wake_at = wake_fd >= 0 ? static_cast<int>(count++) : -1;
    if (wake_at >= 0) fds[wake_at] = {wake_fd, POLLIN, 0};
    int timeout = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      // Held at 0 or above because poll takes a negative timeout as no limit.
      timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
    }
    const int ready = ::poll(fds, count, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return Event::kTimedOut;
    if (ready < 0) {
      // Nothing can be polled any more: wait for the child's end instead.
      reap(true);
      continue;
    }
    // Tested against 0 rather than POLLIN, since a closed pipe may report only POLLHUP.
    if (out_at >= 0 && fds[out_at].revents != 0) read_output();
    if (fds[pid_at].revents != 0 && reap(false)) {
      // Whatever it wrote before it ended is handed out first; a descendant holding the pipe
      // open is not waited for.
      if (out_fd_ >= 0) {
        // Reads again because the child may have written between the read above and its end.
        read_output();
        if (out_fd_ >= 0) ::close(std::exchange(out_fd_, -1));
        if (!pending_.empty() && pending_.back() != '\n') pending_ += '\n';
      }
      continue;
    }
    // Lines read in this round stay in pending_ for the next call. The caller must drain the
    // descriptor, or it wakes every later wait.
    if (wake_at >= 0 && fds[wake_at].revents != 0) return Event::kWoken;
  }
}

int ChildProcess::terminate(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  if (status_) return *status_;
  // The child leads a group of its own: what it started ends with it.
  ::killpg(pid_, SIGTERM);
  pollfd fd{pidfd_, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + grace;
  // Each round tries to reap, then sleeps on the pidfd for the remaining grace; once that is used
  // up, the group gets SIGKILL.
  while (!reap(false)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::killpg(pid_, SIGKILL);
      reap(true);
      break;
    }
    ::poll(&fd, 1, static_cast<int>(left.count()));
  }
  return *status_;
}

}  // namespace kestro::platform::process
