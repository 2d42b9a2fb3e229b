// The names in a folder open at a descriptor: the folder itself, below any mount made over it
// since it was opened (the outage tests look there for what a program wrote while nothing was
// mounted). A folder that cannot be read gives one text saying why.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace kestro::testing {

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

}  // namespace kestro::testing
