#include "core/log/fd_line_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace kestro::log {

FdLineWriter::FdLineWriter(int fd) : fd_(fd) {}

void FdLineWriter::write_line(std::string line) {
  line += '\n';
  std::lock_guard lock(mutex_);
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + written, line.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // deliberately ignored: the line is lost
    }
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace kestro::log
