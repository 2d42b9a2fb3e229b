// The extension processes of the registered domains, kept running as the system keeps a
// domain's extension running while the domain is in use.
//
// `start` runs `KestroFileProvider` for a domain (unless it already runs) with the arguments
// "--domain <identifier> --display-name <name> --socket-dir <socket folder>" and, when mounting
// is on, "--mount <root folder>", under this process's user, with this process's environment,
// the options' variables and TMPDIR set to the domain's temporary folder (process/
// child_process.h: argument vector, own process group, ended with its watcher). Each domain has
// a watching thread that reads the process's lines (extension_lines.h):
//   "listening <socket path>"   signals go to that socket from then on;
//   "mounted <folder>"          reported to the mount listener;
//   "mount-failed <reason>"     logged (ERROR, with the reason) and reported;
//   "set-aside <folder>"        what the mount point held before the mount was moved to that
//                               folder: logged (WARN) and told to the moved-aside listener;
//   "unmounted <folder>"        the folder was unmounted by someone else (an eject): logged and
//                               reported as unmounted; the process ends and is not started
//                               again until the next `start`;
// other lines are ignored. A process that ends is started again after `restart_delay`
// (1 s doubling up to 30 s; back to 1 s after a run of at least a minute). When a live host
// already serves the domain's socket (one this process did not start), none is started while it
// does; it is checked again after the same delays. `start` for a domain whose folder was
// ejected, or whose mount failed, starts its process anew, so that it mounts again.
//
// A process that dies leaves its mount dead (it fails every call), never a plain folder; the
// next start detaches it right before it mounts again.
//
// `stop` ends the domain's process (SIGTERM, SIGKILL after `stop_grace`) and returns once it
// has been reaped, reporting a mounted folder as unmounted; a dead mount that a process killed
// after its grace left is detached then (the folder below refuses writes; mount/mount_point.h);
// `stop_all` (also the destructor) does so for every domain. `signal` hands a signal of the main
// application to the domain's host with the host client: to the socket the process announced, or,
// before that, to the socket folder's usual path.
//
// The mount listener receives every report on the watching thread; set later, it first
// receives the last report of each domain. The moved-aside listener likewise receives each
// folder told, and, set later, every one told before. Log target
// "kestro_desktop_lib::platform::fileprovider". Every member may be called from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error/error.h"
#include "platform/fileprovider/linux_system.h"

namespace kestro::platform::fileprovider {

struct RestartPolicy {
  std::chrono::milliseconds first{std::chrono::seconds(1)};
  std::chrono::milliseconds longest{std::chrono::seconds(30)};
  std::chrono::milliseconds healthy_after{std::chrono::minutes(1)};
};

// The wait before the next start of a process that ended after running for `ran_for`, when the
// wait before its own start was `previous`.
std::chrono::milliseconds restart_delay(const RestartPolicy& policy,
                                        std::chrono::milliseconds previous,
                                        std::chrono::milliseconds ran_for);

struct MountReport {
  std::string domain_identifier;
  bool mounted = false;
  // Not mounted, and no failure: ejected, or taken down with its extension.
  bool unmounted = false;
  std::string text;  // the folder, or the reason of the failure
};
using MountListener = std::function<void(const MountReport&)>;

// A folder that received what a domain's mount point held before its mount.
struct MovedAsideReport {
  std::string domain_identifier;
  std::filesystem::path mount_point;
  std::filesystem::path folder;
};
using MovedAsideListener = std::function<void(const MovedAsideReport&)>;

struct SupervisorOptions {
  std::filesystem::path program;
  std::filesystem::path socket_dir;
  bool mount = false;
  RestartPolicy restarts;
  std::chrono::milliseconds stop_grace{std::chrono::seconds(5)};
  std::map<std::string, std::string> environment;
};

class ExtensionSupervisor final : public DomainExtensions {
 public:
  explicit ExtensionSupervisor(SupervisorOptions options);
  ~ExtensionSupervisor() override;

  void start(const Domain& domain, const std::filesystem::path& root,
             const std::filesystem::path& temporary) override;
  std::optional<std::string> wait_until_ready(const std::string& domain_identifier,
                                              std::chrono::milliseconds limit) override;
  void stop(const std::string& domain_identifier) override;
  void stop_all();

  void set_mount_listener(MountListener listener);
  void set_moved_aside_listener(MovedAsideListener listener);
  Status signal(const std::string& domain_identifier, const std::string& item_identifier);

  // The domain's running process, if any.
  std::optional<pid_t> pid(const std::string& domain_identifier) const;

 private:
  class Watch;

  void report(const MountReport& report);
  void report_moved_aside(const MovedAsideReport& report);

  const SupervisorOptions options_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Watch>> watches_;
  std::mutex listener_mutex_;
  MountListener listener_;
  std::map<std::string, MountReport> last_reports_;
  MovedAsideListener moved_aside_listener_;
  std::vector<MovedAsideReport> moved_aside_untold_;
};

}  // namespace kestro::platform::fileprovider
