// The folder a domain is mounted on, prepared before the mount and kept so that it is never
// taken for a plain folder.
//
// `MountPoint::prepare` detaches a stale mount at the folder (stale_mount.h), makes the folder
// when it is missing (mode 0700, its missing parents as the umask gives) and checks it: a
// directory of this user, not a symbolic link. A folder that fails the check is refused with the
// reason and left exactly as it was (mode, owner and contents). What a folder that passes holds
// is what programs wrote into it while nothing was mounted there (an outage, an earlier version
// that unmounted itself on a crash): it is moved aside, not mounted over and not refused, to a
// new folder "<date> <time>" (local time, "2025-06-01 10.22.33", " (2)" and on when taken) in
// the folder "Recovered from <name>" beside the mount point (owner-only). The entries are renamed
// there whole, on the same file system, so that no byte is copied or lost; a mount point on
// another file system than its parent is refused instead. The folder's name does not begin with
// the mount point's name, which the application's look-up of the domain's folder would take.
//
// The folder is held open from `prepare` on. `before_mount` replaces it with a fresh empty
// folder (made beside it under a hidden name, writable for its owner: 0700, which the mount
// helper of a user who is not root requires, and renamed over it), so that every program that
// watched or held the folder while nothing was mounted (a file manager opened before the mount,
// an inotify watch) sees its folder deleted and looks the path up again, finding the mount,
// rather than showing the empty folder below it for good. Should the replacement fail, the
// folder itself is opened to the mount instead (a problem for the log). `after_mount` moves
// aside what was written into the folder in the moment before the mount covered it and makes it
// 0500, through the descriptor, below the mount. So whenever nothing is mounted there (the
// extension ended, an eject, a quit) the folder is empty and refuses new entries to its owner
// (root is not held by modes; the dead mount a killed extension leaves, which answers ENOTCONN,
// holds everyone). A fresh folder that a crash left beside the mount point under its hidden name
// is removed by the next `before_mount` (only while empty).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error/error.h"

namespace kestro::platform::fileprovider::mount {

// The name of the folder beside a mount point that receives what was found in it.
std::string recovered_folder_name(const std::filesystem::path& mount_point);
// The hidden name the fresh folder has beside the mount point until it replaces it.
std::string fresh_folder_name(const std::filesystem::path& mount_point);

class MountPoint {
 public:
  static Result<MountPoint> prepare(const std::filesystem::path& folder);

  MountPoint(MountPoint&& other) noexcept;
  MountPoint& operator=(MountPoint&& other) noexcept;
  MountPoint(const MountPoint&) = delete;
  MountPoint& operator=(const MountPoint&) = delete;
  ~MountPoint();

  Status before_mount();
  // Failures are kept in `problems`: the mount stands either way.
  void after_mount();

  // The folders that received what was found in the mount point, in order.
  const std::vector<std::filesystem::path>& set_aside() const { return set_aside_; }
  // What went wrong after the mount (a move aside or the mode), for the log.
  const std::vector<std::string>& problems() const { return problems_; }

 private:
  MountPoint(std::filesystem::path folder, int fd) : folder_(std::move(folder)), fd_(fd) {}
  Status move_contents_aside();
  // Renames a fresh folder over the folder and holds the fresh one.
  Status replace_with_fresh_folder();

  std::filesystem::path folder_;
  int fd_ = -1;
  std::vector<std::filesystem::path> set_aside_;
  std::vector<std::string> problems_;
};

}  // namespace kestro::platform::fileprovider::mount
