/*
 * Keeps one child process per domain running from a dedicated thread and turns the lines that
 * child prints into state, logs and reports. Starting a domain puts a watch in a map; its thread
 * then loops through a pause, a probe for another host, a spawn, reading lines and choosing the
 * next delay, until a stop flag is set and the thread is woken. Callers read what the thread
 * learnt under the watch's own mutex, while reports leave through the supervisor under a separate
 * listener mutex. A running watch is stopped outside the map's mutex, because stopping joins a
 * thread that may spend the whole grace period ending its child.
 */
#include "platform/fileprovider/extension_supervisor.h"

#include <fmt/format.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "core/log/log.h"
#include "core/runtime/freed_memory.h"
#include "platform/fileprovider/extension_lines.h"
#include "platform/fileprovider/host_client.h"
#include "platform/fileprovider/mount/stale_mount.h"
#include "platform/fileprovider/socket_dir.h"
#include "platform/process/child_process.h"

namespace kestro::platform::fileprovider {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

constexpr std::string_view kLogTarget = "kestro_desktop_lib::platform::fileprovider";

std::int64_t count_ms(milliseconds value) { return static_cast<std::int64_t>(value.count()); }

}  // namespace

milliseconds restart_delay(const RestartPolicy& policy, milliseconds previous,
                           milliseconds ran_for) {
  // With the default policy and short runs, the waits go 1, 2, 4, 8, 16 and then 30 s, since 32 is
  // cut to the longest. A previous wait of 0, as before the first start, is below `first` and so
  // gives 1 s instead of doubling to 0.
  if (ran_for >= policy.healthy_after || previous < policy.first) return policy.first;
  return std::min(previous * 2, policy.longest);
}

// One domain's watching thread and what it learnt from the process's lines.
class ExtensionSupervisor::Watch {
 public:
  Watch(const SupervisorOptions& options, Domain domain, fs::path root, fs::path temporary,
        std::function<void(const MountReport&)> report,
        std::function<void(const MovedAsideReport&)> report_moved_aside)
      : options_(options),
        domain_(std::move(domain)),
        root_(std::move(root)),
        temporary_(std::move(temporary)),
        report_(std::move(report)),
        report_moved_aside_(std::move(report_moved_aside)),
        wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  ~Watch() {
    // The thread is joined before the descriptor closes, since until then it may be waiting on it
    // in the child's `next`.
    stop();
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  Status launch() {
    try {
      // The thread starts here and not in the constructor, so that a failure to create it comes
      // back as a Status and `run` sees a fully built object.
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      return fail(fmt::format("cannot start the watch of {}: {}", domain_.identifier, e.what()));
    }
    return ok();
  }

  // Can be called more than once, and the destructor calls it again. It must not run on the
  // watch's own thread, which would then wait for itself.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      // The flag is set before either wake-up, so a thread woken by them finds it true.
      stopping_ = true;
    }
    changed_.notify_all();
    // The condition variable reaches the pauses and the waiting callers; the eventfd reaches the
    // thread while it waits for the child's next line.
    if (wake_fd_ >= 0) {
      const std::uint64_t one = 1;
      (void)!::write(wake_fd_, &one, sizeof one);
    }
    // Two callers may stop the same watch at once, and a thread can be joined only once. The
    // second waits here for the first, then finds nothing left to join, so both return after the
    // thread has ended.
    std::lock_guard join_lock(join_mutex_);
    if (thread_.joinable()) thread_.join();
  }

  std::optional<std::string> wait_until_ready(milliseconds limit) {
    std::unique_lock lock(mutex_);
    // An empty answer covers success, a stop and a timeout alike; text comes back only when the
    // process reported that the mount failed.
    changed_.wait_for(lock, limit, [&] { return settled_ || stopping_; });
    return failure_;
  }

  std::optional<fs::path> listening() const {
    std::lock_guard lock(mutex_);
    return listening_;
  }

  std::optional<pid_t> pid() const {
    std::lock_guard lock(mutex_);
    return pid_;
  }

  // The folder was ejected, or the mount failed: a new start is needed to mount it.
  bool needs_new_start() const {
    std::lock_guard lock(mutex_);
    // Only a "mount-failed" line sets `failure_`. A process that could not be spawned or that died
    // is not counted here, because the loop in `run` starts it again by itself.
    return ejected_ || failure_.has_value();
  }

 private:
  fs::path socket_path() const {
    auto path = host_socket_path(options_.socket_dir, domain_.identifier);
    return path ? *path : fs::path();
  }

  std::vector<std::string> arguments() const {
    std::vector<std::string> argv = {
        options_.program.string(), "--domain",     domain_.identifier,          "--display-name",
        domain_.display_name,      "--socket-dir", options_.socket_dir.string()};
    // Without a mount the process prints no "mounted" line, so readiness then comes from its
    // "listening" line (see `on_line`).
    if (options_.mount) {
      argv.emplace_back("--mount");
      argv.push_back(root_.string());
    }
    return argv;
  }

  // False when the watch is stopping.
  bool pause(milliseconds delay) {
    std::unique_lock lock(mutex_);
    // `wait_for` answers the predicate's value, true when a stop cut the wait short, hence the
    // negation.
    return !changed_.wait_for(lock, delay, [&] { return stopping_; });
  }

  bool stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

  bool ejected() const {
    std::lock_guard lock(mutex_);
    return ejected_;
  }

  // Overwrites an earlier outcome, so a later "mounted" line clears the failure of a previous run.
  void settle(std::optional<std::string> failure) {
    {
      std::lock_guard lock(mutex_);
      settled_ = true;
      failure_ = std::move(failure);
    }
    changed_.notify_all();
  }

  // Releases the waiting callers when there is no mount outcome to give. It leaves `failure_`
  // alone and does nothing after the first outcome, so a process that ends after "mount-failed"
  // does not lose its reason.
  void settle_once() {
    {
      std::lock_guard lock(mutex_);
      if (settled_) return;
      settled_ = true;
    }
    changed_.notify_all();
  }

  // Another host answering on the socket serves the domain already.
  bool served_elsewhere() const {
    // Called only while this watch has no child running, so an answer on the socket comes from a
    // host it is not running. With no usable path the domain counts as not served.
    const fs::path path = socket_path();
    return !path.empty() && HostClient::connect(path).has_value();
  }

  void on_line(const std::string& line) {
    if (const auto socket = extension_line_text(line, kListeningLine)) {
      {
        std::lock_guard lock(mutex_);
        listening_ = fs::path(*socket);
      }
      KESTRO_LOG_INFO(kLogTarget, "File Provider extension is listening",
                      log::field("domain", domain_.identifier),
                      log::field("socket", std::string(*socket)));
      // With a mount, listening is not yet ready: callers go on waiting for "mounted" or
      // "mount-failed".
      if (!options_.mount) settle_once();
    } else if (const auto mounted = extension_line_text(line, kMountedLine)) {
      const std::string folder(*mounted);
      KESTRO_LOG_INFO(kLogTarget, "File Provider domain mounted",
                      log::field("domain", domain_.identifier), log::field("folder", folder));
      // Reported before the add that waits for it is answered.
      mounted_ = true;
      report_(MountReport{domain_.identifier, true, false, folder});
      settle(std::nullopt);
    } else if (const auto unmounted = extension_line_text(line, kUnmountedLine)) {
      const std::string folder(*unmounted);
      KESTRO_LOG_WARN(kLogTarget, "File Provider domain unmounted from outside",
                      log::field("domain", domain_.identifier), log::field("folder", folder));
      mounted_ = false;
      {
        std::lock_guard lock(mutex_);
        // Never cleared in this watch. It ends the restarts in `run` and makes the supervisor's
        // next `start` replace the watch.
        ejected_ = true;
      }
      report_(MountReport{domain_.identifier, false, true, folder});
    } else if (const auto set_aside = extension_line_text(line, kSetAsideLine)) {
      const std::string folder(*set_aside);
      KESTRO_LOG_WARN(
          kLogTarget,
          "What the File Provider domain's folder held before its mount was moved aside",
          log::field("domain", domain_.identifier), log::field("mount_point", root_.string()),
          log::field("folder", folder));
      report_moved_aside_(MovedAsideReport{domain_.identifier, root_, folder});
    } else if (const auto failed = extension_line_text(line, kMountFailedLine)) {
      const std::string reason(*failed);
      KESTRO_LOG_ERROR(kLogTarget, "Failed to mount the File Provider domain",
                       log::field("domain", domain_.identifier), log::field("reason", reason));
      report_(MountReport{domain_.identifier, false, false, reason});
      settle(reason);
    }
  }

  void run() {
    milliseconds delay{0};
    bool told_served = false;
    while (true) {
      if (delay.count() > 0 && !pause(delay)) return;
      if (stopping()) return;
      if (served_elsewhere()) {
        // Warns once for each stretch of being served elsewhere, not at every probe; the flag is
        // reset once the socket stops answering.
        if (!told_served) {
          KESTRO_LOG_WARN(kLogTarget,
                          "Another process serves the File Provider domain; not starting one",
                          log::field("domain", domain_.identifier));
          told_served = true;
        }
        settle_once();
        // A run time of zero makes the probes back off like failed starts: 1 s, 2 s, 4 s and so on
        // up to the longest wait.
        delay = restart_delay(options_.restarts, delay, milliseconds(0));
        continue;
      }
      told_served = false;
      std::map<std::string, std::string> environment = options_.environment;
      // Set after the options' variables are copied, so the domain's temporary folder wins over a
      // TMPDIR given there.
      environment["TMPDIR"] = temporary_.string();
      // The extension's threads come and go with its work: its heap keeps no caches for them.
      if (!environment.contains("GLIBC_TUNABLES"))
        environment["GLIBC_TUNABLES"] = runtime::small_heap_tunables(std::getenv("GLIBC_TUNABLES"));
      auto child = process::ChildProcess::start({arguments(), std::move(environment)});
      if (!child) {
        KESTRO_LOG_ERROR(kLogTarget, "Failed to start the File Provider extension",
                         log::field("domain", domain_.identifier),
                         log::field("error", child.error()));
        // A failed spawn releases waiting callers without a failure text, and the loop tries again
        // after the delay.
        settle_once();
        delay = restart_delay(options_.restarts, delay, milliseconds(0));
        continue;
      }
      {
        std::lock_guard lock(mutex_);
        pid_ = child->pid();
      }
      KESTRO_LOG_INFO(kLogTarget, "File Provider extension started",
                      log::field("domain", domain_.identifier),
                      log::field("pid", static_cast<std::int64_t>(child->pid())));
      const auto started = std::chrono::steady_clock::now();
      bool stopped = false;
      // Reads until the child ends or a stop arrives. A wake-up counts only when the stop flag is
      // set; otherwise reading goes on.
      while (true) {
        std::string line;
        const auto event = child->next(line, wake_fd_);
        if (event == process::ChildProcess::Event::kLine) {
          on_line(line);
        } else if (event == process::ChildProcess::Event::kEnded) {
          break;
        } else if (stopping()) {
          child->terminate(options_.stop_grace);
          stopped = true;
          break;
        }
      }
      // -1 stands for an exit status that is not available.
      const int status = child->exit_status().value_or(-1);
      {
        std::lock_guard lock(mutex_);
        // Once the child has ended, its pid may be reused and its socket is dead, so both are
        // withdrawn. `signal` then falls back to the usual socket path until the next "listening"
        // line.
        pid_.reset();
        listening_.reset();
      }
      if (stopped) {
        KESTRO_LOG_INFO(kLogTarget, "File Provider extension stopped",
                        log::field("domain", domain_.identifier), log::field("status", status));
        // Detached before the report, so a listener told that the folder is unmounted does not
        // find the dead mount still in place. After an eject `mounted_` is already false, and no
        // second report follows.
        if (options_.mount) detach_left_mount();
        if (mounted_) {
          mounted_ = false;
          report_(MountReport{domain_.identifier, false, true, root_.string()});
        }
        return;
      }
      // A child that ended without a mount outcome would otherwise keep callers waiting for their
      // full limit.
      settle_once();
      if (ejected()) {
        // Unmounted on purpose: nothing is started again until the domain's next start.
        KESTRO_LOG_INFO(kLogTarget, "File Provider extension ended after its folder was unmounted",
                        log::field("domain", domain_.identifier), log::field("status", status));
        // The watch stays in the supervisor's map with `ejected_` set, which the next `start`
        // looks for; the thread has only its stop left to wait for.
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_; });
        return;
      }
      const auto ran =
          std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started);
      // With the default policy, a run of 5 s after a 16 s wait gives 30 s, while a run of 70 s
      // gives 1 s again.
      delay = restart_delay(options_.restarts, delay, ran);
      // The folder is not served until the next start mounts it again.
      if (mounted_) {
        mounted_ = false;
        // Neither mounted nor unmounted marks this as a failure. `failure_` stays unset, so a
        // `start` in the meantime leaves this watch alone, and the loop mounts the folder again
        // itself.
        report_(MountReport{domain_.identifier, false, false,
                            fmt::format("the File Provider extension ended (status {}); starting "
                                        "it again in {} ms",
                                        status, count_ms(delay))});
      }
      KESTRO_LOG_WARN(kLogTarget, "File Provider extension ended; starting it again",
                      log::field("domain", domain_.identifier), log::field("status", status),
                      log::field("delay_ms", count_ms(delay)));
    }
  }

  // An extension killed after its grace could not unmount: its dead mount is detached, so that
  // the folder left after a stop is the empty one below, which refuses writes.
  void detach_left_mount() {
    // A folder that was unmounted properly does not answer this way and is left as it is.
    if (!mount::answers_not_connected(root_)) return;
    if (Status detached = mount::detach_dead_mount(root_); !detached) {
      KESTRO_LOG_WARN(kLogTarget, "Failed to detach the dead mount of the File Provider domain",
                      log::field("domain", domain_.identifier),
                      log::field("folder", root_.string()), log::field("error", detached.error()));
      return;
    }
    KESTRO_LOG_INFO(kLogTarget, "Detached the dead mount of the stopped File Provider extension",
                    log::field("domain", domain_.identifier), log::field("folder", root_.string()));
  }

  // Refers to the supervisor's own options, and the two report functions capture the supervisor,
  // so a watch's thread must end before the supervisor is destroyed.
  const SupervisorOptions& options_;
  const Domain domain_;
  const fs::path root_;
  const fs::path temporary_;
  const std::function<void(const MountReport&)> report_;
  const std::function<void(const MovedAsideReport&)> report_moved_aside_;
  const int wake_fd_;

  // Guards the fields from `stopping_` to `pid_`, which the thread and the callers share.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool settled_ = false;
  bool ejected_ = false;
  std::optional<std::string> failure_;
  std::optional<fs::path> listening_;
  std::optional<pid_t> pid_;
  bool mounted_ = false;  // the watch's own thread alone reads and writes it

  std::mutex join_mutex_;
  std::thread thread_;
};

ExtensionSupervisor::ExtensionSupervisor(SupervisorOptions options)
    : options_(std::move(options)) {}

// Joins every watching thread while the mutexes and listeners they report through still exist.
ExtensionSupervisor::~ExtensionSupervisor() { stop_all(); }

void ExtensionSupervisor::start(const Domain& domain, const fs::path& root,
                                const fs::path& temporary) {
  std::shared_ptr<Watch> replaced;
  {
    std::lock_guard lock(mutex_);
    if (const auto found = watches_.find(domain.identifier); found != watches_.end()) {
      // A watch in good order is kept, and the root and temporary folder passed in are then
      // ignored.
      if (!found->second->needs_new_start()) return;
      // A process whose folder is not mounted (ejected, or the mount failed) is replaced by
      // one that mounts it.
      replaced = std::move(found->second);
      watches_.erase(found);
    }
  }
  // The old process has to be gone before the new watch probes the socket; otherwise the new one
  // would take it for another host and hold back its own start.
  if (replaced) replaced->stop();
  std::lock_guard lock(mutex_);
  // The mutex was free while the old watch stopped, so another `start` may have put in a watch for
  // this domain meanwhile.
  if (watches_.contains(domain.identifier)) return;
  auto watch = std::make_shared<Watch>(
      options_, domain, root, temporary, [this](const MountReport& r) { report(r); },
      [this](const MovedAsideReport& r) { report_moved_aside(r); });
  // A watch whose thread could not start never enters the map, so the next `start` tries afresh.
  if (Status launched = watch->launch(); !launched) {
    KESTRO_LOG_ERROR(kLogTarget, "Failed to start the File Provider extension",
                     log::field("domain", domain.identifier),
                     log::field("error", launched.error()));
    return;
  }
  // The thread may already be reporting before this insertion. That cannot deadlock with the map's
  // mutex held here, because reports take only the listener mutex.
  watches_.emplace(domain.identifier, std::move(watch));
}

std::optional<std::string> ExtensionSupervisor::wait_until_ready(
    const std::string& domain_identifier, milliseconds limit) {
  std::shared_ptr<Watch> watch;
  {
    std::lock_guard lock(mutex_);
    const auto found = watches_.find(domain_identifier);
    if (found == watches_.end()) return std::nullopt;
    // The shared pointer keeps the watch alive if the domain is stopped during the wait, and the
    // wait itself does not block the map for other domains.
    watch = found->second;
  }
  return watch->wait_until_ready(limit);
}

void ExtensionSupervisor::stop(const std::string& domain_identifier) {
  std::shared_ptr<Watch> watch;
  {
    std::lock_guard lock(mutex_);
    const auto found = watches_.find(domain_identifier);
    if (found == watches_.end()) return;
    watch = std::move(found->second);
    // Removed before it is stopped, so a `start` that arrives meanwhile creates a new watch
    // instead of finding one that is ending.
    watches_.erase(found);
  }
  watch->stop();
}

void ExtensionSupervisor::stop_all() {
  std::map<std::string, std::shared_ptr<Watch>> watches;
  {
    std::lock_guard lock(mutex_);
    watches.swap(watches_);
  }
  // Every process is asked to end at once; each watch then waits for its own.
  std::vector<std::thread> stoppers;
  for (auto& [identifier, watch] : watches) {
    try {
      // Stopping in parallel bounds the total wait: three processes that each use up a 5 s grace
      // take about 5 s, not 15. When a thread cannot be created, that watch is stopped right here
      // instead.
      stoppers.emplace_back([watch = watch] { watch->stop(); });
    } catch (const std::system_error&) {
      watch->stop();
    }
  }
  for (std::thread& stopper : stoppers) stopper.join();
}

void ExtensionSupervisor::set_mount_listener(MountListener listener) {
  std::lock_guard lock(listener_mutex_);
  listener_ = std::move(listener);
  if (!listener_) return;
  // Replayed with the mutex held, so a new report cannot slip in before the older ones. Entries
  // are not removed on a stop, so stopped domains are replayed too.
  for (const auto& [identifier, last] : last_reports_) listener_(last);
}

void ExtensionSupervisor::report(const MountReport& report) {
  std::lock_guard lock(listener_mutex_);
  last_reports_[report.domain_identifier] = report;
  // The listener runs with the listener mutex held, on the watch's thread: it must neither set a
  // listener nor stop the reporting domain, as either would wait for itself.
  if (listener_) listener_(report);
}

void ExtensionSupervisor::set_moved_aside_listener(MovedAsideListener listener) {
  std::lock_guard lock(listener_mutex_);
  moved_aside_listener_ = std::move(listener);
  if (!moved_aside_listener_) return;
  for (const MovedAsideReport& untold : moved_aside_untold_) moved_aside_listener_(untold);
  // Each moved folder is told once: unlike mount reports, those already delivered are not kept for
  // a later listener.
  moved_aside_untold_.clear();
}

void ExtensionSupervisor::report_moved_aside(const MovedAsideReport& report) {
  std::lock_guard lock(listener_mutex_);
  if (moved_aside_listener_) {
    moved_aside_listener_(report);
  } else {
    moved_aside_untold_.push_back(report);
  }
}

Status ExtensionSupervisor::signal(const std::string& domain_identifier,
                                   const std::string& item_identifier) {
  std::optional<fs::path> socket;
  {
    std::lock_guard lock(mutex_);
    if (const auto found = watches_.find(domain_identifier); found != watches_.end())
      socket = found->second->listening();
  }
  // Also taken for a domain without a watch or one between two runs, so a host started elsewhere
  // can still be reached.
  if (!socket) return signal_host(options_.socket_dir, domain_identifier, item_identifier);
  // Connecting and calling happen after the map's mutex is released, so a slow host does not hold
  // up other domains. A failure of either is returned to the caller.
  KESTRO_ASSIGN_OR_RETURN(HostClient client, HostClient::connect(*socket));
  json::Value arguments = json::Value::object();
  arguments.add("container", item_identifier);
  KESTRO_TRY(client.call("signal_enumerator", std::move(arguments)));
  return ok();
}

std::optional<pid_t> ExtensionSupervisor::pid(const std::string& domain_identifier) const {
  std::lock_guard lock(mutex_);
  const auto found = watches_.find(domain_identifier);
  if (found == watches_.end()) return std::nullopt;
  return found->second->pid();
}

}  // namespace kestro::platform::fileprovider
