// Writes log lines to an open file descriptor (standard output, a pipe, a file), each line
// with its line end in one write call so that lines from several threads never interleave.
//
// The descriptor is borrowed, not closed. Write errors are not reported: a line that cannot
// be written is lost (a log writer has nobody to tell). Note that writing to a closed pipe
// raises SIGPIPE unless the process ignores it.
//
// Thread safety: `write_line` may be called from any thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "core/log/sink.h"

namespace kestro::log {

// Writes all of `data` to `fd`, retrying short writes and EINTR; false on a write error.
bool write_all_to_fd(int fd, std::string_view data);

class FdLineWriter : public LineWriter {
 public:
  explicit FdLineWriter(int fd);

  void write_line(std::string line) override;

 private:
  int fd_;
  std::mutex mutex_;
};

}  // namespace kestro::log
