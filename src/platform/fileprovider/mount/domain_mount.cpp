#include "platform/fileprovider/mount/domain_mount.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fileprovider/mount/domain_tree.h"
#include "platform/fileprovider/mount/limits.h"
#include "platform/fileprovider/mount/mount_point.h"
#include "platform/fileprovider/mount/stale_mount.h"

namespace kestro::platform::fileprovider::mount {

namespace fs = std::filesystem;

namespace {

class DomainMount final : public HostFront {
 public:
  DomainMount(fs::path folder, std::unique_ptr<DomainTree> tree, fuse_session* session,
              std::function<void()> unmounted)
      : folder_(std::move(folder)),
        tree_(std::move(tree)),
        session_(session),
        unmounted_(std::move(unmounted)) {
    // Read from the mount table: a stat of the folder would wait for this very mount.
    connection_ = fuse_connection_of(folder_);
    tree_->set_session(session_);
    loop_ = std::thread([this] {
      fuse_loop_config* config = fuse_loop_cfg_create();
      fuse_loop_cfg_set_max_threads(config, kMaxWorkerThreads);
      fuse_loop_cfg_set_idle_threads(config, kIdleWorkerThreads);
      (void)fuse_session_loop_mt(session_, config);
      fuse_loop_cfg_destroy(config);
      bool asked = false;
      {
        std::lock_guard lock(mutex_);
        ended_ = true;
        asked = stopping_;
        ended_changed_.notify_all();
      }
      // The kernel ended the session without this process asking: the folder was unmounted.
      if (!asked && unmounted_) unmounted_();
    });
  }

  ~DomainMount() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    tree_->set_session(nullptr);
    // Readers waiting for contents would hold the workers: they end now.
    tree_->end_fetches();
    fuse_session_exit(session_);
    fuse_session_unmount(session_);
    std::unique_lock lock(mutex_);
    if (!ended_changed_.wait_for(lock, kStopWait, [&] { return ended_; })) {
      // Programs still hold files of the detached mount: the connection is cut.
      abort_connection();
      ended_changed_.wait_for(lock, kStopWait, [&] { return ended_; });
    }
    const bool ended = ended_;
    lock.unlock();
    if (ended) {
      loop_.join();
      fuse_session_destroy(session_);
    } else {
      // The workers are stuck in the kernel; the process ends after this anyway.
      loop_.detach();
    }
    tree_->stop();
    if (!ended) (void)tree_.release();
  }

 private:
  void abort_connection() {
    if (!connection_) return;
    const std::string abort_file = fmt::format("/sys/fs/fuse/connections/{}/abort", *connection_);
    const int fd = ::open(abort_file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    (void)!::write(fd, "1", 1);
    ::close(fd);
  }

  fs::path folder_;
  std::unique_ptr<DomainTree> tree_;
  fuse_session* session_;
  std::function<void()> unmounted_;
  std::optional<std::string> connection_;
  std::thread loop_;
  std::mutex mutex_;
  std::condition_variable ended_changed_;
  bool ended_ = false;
  bool stopping_ = false;
};

}  // namespace

Result<std::unique_ptr<HostFront>> mount_domain(const fs::path& folder, ExtensionCalls& calls,
                                                MountLog log, MountEvents events) {
  Result<MountPoint> point = MountPoint::prepare(folder);
  // What was moved aside is told even when the mount then fails.
  const auto tell_set_aside = [&](std::size_t from) {
    if (!point) return;
    const std::vector<fs::path>& kept = point->set_aside();
    for (std::size_t i = from; i < kept.size(); ++i) {
      if (log)
        log(fmt::format("what {} held before the mount was moved to {}", folder.string(),
                        kept[i].string()));
      if (events.set_aside) events.set_aside(kept[i]);
    }
  };
  tell_set_aside(0);
  if (!point) return fail(point.error());
  const std::size_t told = point->set_aside().size();
  if (::access("/dev/fuse", R_OK | W_OK) != 0)
    return fail(fmt::format("/dev/fuse cannot be used: {}", std::strerror(errno)));
  std::error_code ec;
  const fs::path writes = fs::temp_directory_path(ec) / "mount-writes";
  std::vector<JournalEntry> earlier;
  auto journal = WriteJournal::open(writes, earlier);
  if (!journal) return fail(journal.error().context("the mount's write journal cannot be used"));
  if (!earlier.empty() && log)
    log(fmt::format("{} file(s) written before the last stop are handed over", earlier.size()));
  auto tree = std::make_unique<DomainTree>(calls, std::move(*journal), std::move(earlier), log);
  tree->set_mount_point(folder);
  // No auto_unmount: when this process dies, the mount stays as a dead mount that fails every
  // call with ENOTCONN, so that nothing a program writes then lands on the local disk below.
  // The next start detaches it right before it mounts again (MountPoint::prepare).
  std::string options = fmt::format("default_permissions,fsname=kestro,subtype={}", kMountSubtype);
  std::array<std::string, 3> arguments = {"KestroFileProvider", "-o", options};
  std::vector<char*> argv;
  for (std::string& a : arguments) argv.push_back(a.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  fuse_session* session =
      fuse_session_new(&args, &DomainTree::operations(), sizeof(fuse_lowlevel_ops), tree.get());
  fuse_opt_free_args(&args);
  if (session == nullptr) return fail("the FUSE session could not be made");
  if (Status opened = point->before_mount(); !opened) {
    fuse_session_destroy(session);
    return fail(opened.error());
  }
  if (fuse_session_mount(session, folder.c_str()) != 0) {
    fuse_session_destroy(session);
    point->after_mount();  // closed again
    tell_set_aside(told);
    return fail(fmt::format("the kernel refused the mount at {}", folder.string()));
  }
  point->after_mount();
  tell_set_aside(told);
  if (log)
    for (const std::string& problem : point->problems()) log(problem);
  return std::unique_ptr<HostFront>(
      new DomainMount(folder, std::move(tree), session, std::move(events.unmounted)));
}

}  // namespace kestro::platform::fileprovider::mount
