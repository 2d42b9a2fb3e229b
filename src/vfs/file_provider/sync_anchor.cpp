/*
 * Advances a counter kept in a small shared file, as one read, add and write under an exclusive
 * lock. The descriptor is opened and checked first, then locked, and the guard holds it until the
 * function returns, so the lock covers the flush as well. The value is read by position and
 * written from the start of the file, and a failure at any step but the read and the flush ends
 * the advance with an error.
 */
#include "vfs/file_provider/sync_anchor.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "core/log/fd_line_writer.h"
#include "core/log/log.h"

namespace kestro::vfs::file_provider {

namespace {

constexpr std::string_view kLogTarget = "kestro_desktop_lib::vfs::file_provider::domain";

std::string errno_text(int err) { return std::strerror(err); }

// Closes the descriptor (and with it the lock) on every path out.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads by absolute position and leaves the file offset alone. An end of file before the requested
// size answers false, so a 5-byte file counts as having no value.
bool read_exact(int fd, unsigned char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// O_NOFOLLOW makes a link in the last path component fail with ELOOP, which the caller tests for.
// O_NONBLOCK keeps the open from hanging on a FIFO or device, so the file type check gets its
// turn.
int open_anchor(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

Result<std::uint64_t> increment_sync_anchor(const std::optional<std::filesystem::path>& container) {
  if (!container) return fail("App group container not available");
  const std::filesystem::path path = *container / kSyncAnchorFile;

  // Never through a symbolic link: one planted in the file's place is replaced by a fresh file
  // (the link counts as a missing anchor), and anything but a regular file is refused.
  FdGuard file{open_anchor(path)};
  if (file.fd < 0 && errno == ELOOP) {
    KESTRO_LOG_WARN(kLogTarget, "Replacing symbolic link in place of sync anchor file");
    // ENOENT means the link is already gone, perhaps through another process, so opening again is
    // still right. With any other unlink error the descriptor stays negative and that errno is the
    // one reported.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) file.fd = open_anchor(path);
  }
  std::string open_error;
  struct stat info {};
  if (file.fd < 0) {
    open_error = errno_text(errno);
  } else if (::fstat(file.fd, &info) != 0) {
    open_error = errno_text(errno);
  } else if (!S_ISREG(info.st_mode)) {
    open_error = "not a regular file";
  }
  if (!open_error.empty()) {
    KESTRO_LOG_ERROR(kLogTarget, "Failed to open sync anchor file",
                     log::field("error", open_error));
    return fail("Failed to open sync anchor file: " + open_error);
  }

  // Without LOCK_NB this waits for other holders, so a failure is a real error such as an
  // interrupting signal, not a busy lock.
  if (::flock(file.fd, LOCK_EX) != 0) {
    KESTRO_LOG_WARN(kLogTarget, "Failed to lock sync anchor file, retrying after 50ms",
                    log::field("error", errno_text(errno)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (::flock(file.fd, LOCK_EX) != 0) {
      const std::string error = errno_text(errno);
      KESTRO_LOG_ERROR(kLogTarget, "Failed to lock sync anchor file after retry",
                       log::field("error", error));
      return fail("Failed to lock sync anchor file: " + error);
    }
  }

  std::uint64_t value = 0;
  unsigned char bytes[sizeof value];
  if (read_exact(file.fd, bytes, sizeof bytes)) {
    std::memcpy(&value, bytes, sizeof value);
    // A stored 41 becomes 42, and the largest 64-bit value becomes 0.
    value += 1;  // wraps modulo 2^64
  } else {
    value = 1;
  }

  if (::lseek(file.fd, 0, SEEK_SET) < 0) {
    const std::string error = errno_text(errno);
    KESTRO_LOG_ERROR(kLogTarget, "Failed to seek sync anchor file", log::field("error", error));
    return fail("Failed to seek sync anchor file: " + error);
  }
  std::memcpy(bytes, &value, sizeof value);
  if (!log::write_all_to_fd(file.fd,
                            std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes))) {
    const std::string error = errno_text(errno);
    KESTRO_LOG_ERROR(kLogTarget, "Failed to write sync anchor", log::field("error", error));
    return fail("Failed to write sync anchor: " + error);
  }
  (void)::fsync(file.fd);  // a failed flush is not an error of the advance
  return value;
}

}  // namespace kestro::vfs::file_provider
