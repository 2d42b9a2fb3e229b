/*
 * Sends each line to a descriptor under a mutex, looping until the kernel has taken every byte or
 * reports an error.
 */
#include "core/log/fd_line_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace kestro::log {

bool write_all_to_fd(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // After a short write the rest goes in the next round: 4 of 10 bytes taken leaves 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

FdLineWriter::FdLineWriter(int fd) : fd_(fd) {}

void FdLineWriter::write_line(std::string line) {
  line += '\n';
  std::lock_guard lock(mutex_);
  (void)write_all_to_fd(fd_, line);  // deliberately ignored: the line is lost
}

}  // namespace kestro::log
