#include "path/owner_only.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <system_error>

#include "core/log/fd_line_writer.h"

namespace kestro::path {

namespace {

Error os_error(std::string_view what, const std::filesystem::path& path, int code) {
  return Error(fmt::format("{} {}: {}", what, path.string(), std::strerror(code)));
}

std::string random_suffix() {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  return fmt::format("{:016x}", engine());
}

// Makes the rename itself durable; a folder that cannot be opened or flushed is not an error
// for the caller (the file is already in place).
void sync_dir(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                             mode_t mode) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  int fd = -1;
  std::filesystem::path temp;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = dir / ("." + path.filename().string() + "." + random_suffix() + ".tmp");
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return fail(os_error("Failed to create", temp, errno));
  }
  if (fd < 0) return fail(os_error("Failed to create", temp, EEXIST));

  const auto abandon = [&](Error error) -> Status {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(std::move(error));
  };
  // The umask may only take bits away, but say the mode outright in case it was unusual.
  if (::fchmod(fd, mode) != 0) return abandon(os_error("Failed to set the mode of", temp, errno));
  if (!log::write_all_to_fd(fd, bytes)) return abandon(os_error("Failed to write", temp, errno));
  if (::fsync(fd) != 0) return abandon(os_error("Failed to flush", temp, errno));
  if (::close(fd) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    return fail(os_error("Failed to close", temp, code));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    return fail(os_error("Failed to replace", path, code));
  }
  sync_dir(dir);
  return ok();
}

Status ensure_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec)
      return fail(fmt::format("Failed to create {}: {}", dir.parent_path().string(), ec.message()));
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(os_error("Failed to create", dir, errno));
  }
  return restrict_dir_to_owner(dir);
}

Status restrict_dir_to_owner(const std::filesystem::path& dir) {
  // The folder itself, never what a link in its place names: a mode set through a link would
  // change a folder that is not ours.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    // With O_DIRECTORY a link in the folder's place fails as "not a folder" (ENOTDIR).
    struct stat info {};
    if (code == ELOOP || (::lstat(dir.c_str(), &info) == 0 && S_ISLNK(info.st_mode))) {
      return fail(fmt::format("{} is a symbolic link, not a folder", dir.string()));
    }
    if (code == ENOTDIR) return fail(os_error("Not a folder:", dir, code));
    return fail(os_error("Failed to open", dir, code));
  }
  struct stat info {};
  Status result = ok();
  if (::fstat(fd, &info) != 0) {
    result = fail(os_error("Failed to inspect", dir, errno));
  } else if ((info.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    result = fail(os_error("Failed to set the mode of", dir, errno));
  }
  ::close(fd);
  return result;
}

int read_file_no_follow(const std::filesystem::path& path, std::string& contents,
                        std::size_t limit) {
  contents.clear();
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      contents.clear();
      return error;
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > limit - contents.size()) {
      ::close(fd);
      contents.clear();
      return EFBIG;
    }
    contents.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return 0;
}

}  // namespace kestro::path
