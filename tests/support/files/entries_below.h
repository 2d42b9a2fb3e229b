// The folder below a mount, as the outage tests look at it for what a program wrote while
// nothing was mounted there.
//
// `open_below_mount` opens the folder at a path as it is below whatever is mounted on it now
// (or the folder itself when nothing is): through a detached copy of the mount that holds its
// parent folder, a copy that holds no mount below it (open_tree with OPEN_TREE_CLONE, which
// takes root). A descriptor opened before a mount would not do: the mount replaces the folder
// below it with a fresh one. `entries_below` gives the names in a folder open at a descriptor,
// or in the folder below a mount at a path; a folder that cannot be read gives one text saying
// why. `mode_below` is that folder's mode, or 0 when it cannot be read.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace kestro::testing {

inline int open_below_mount(const std::filesystem::path& folder) {
  constexpr unsigned kOpenTreeClone = 1;  // OPEN_TREE_CLONE of <linux/mount.h>
  const int tree = static_cast<int>(
      ::syscall(SYS_open_tree, AT_FDCWD, folder.parent_path().c_str(), kOpenTreeClone | O_CLOEXEC));
  if (tree < 0) return -1;
  const int fd =
      ::openat(tree, folder.filename().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const int saved = errno;
  ::close(tree);  // the copy goes once nothing holds it
  errno = saved;
  return fd;
}

inline std::vector<std::string> entries_below(int fd) {
  std::vector<std::string> names;
  const int copy = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return {"<cannot open: " + std::string(std::strerror(errno)) + ">"};
  DIR* dir = ::fdopendir(copy);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

inline std::vector<std::string> entries_below(const std::filesystem::path& folder) {
  const int fd = open_below_mount(folder);
  if (fd < 0) return {"<cannot open below the mount: " + std::string(std::strerror(errno)) + ">"};
  std::vector<std::string> names = entries_below(fd);
  ::close(fd);
  return names;
}

inline mode_t mode_below(const std::filesystem::path& folder) {
  const int fd = open_below_mount(folder);
  if (fd < 0) return 0;
  struct stat status {};
  const bool read = ::fstat(fd, &status) == 0;
  ::close(fd);
  return read ? status.st_mode & 07777 : 0;
}

}  // namespace kestro::testing
