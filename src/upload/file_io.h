// The staged copy as the pipeline reads it: metadata, a streamed hash, and one chunk read at
// an offset, with the operating system's errors rendered as "<text> (os error N)".
//
// Threads: any; each call blocks for its system calls. The file is never held in memory
// beyond one read buffer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error/error.h"

namespace kestro::upload {

// "<strerror> (os error N)".
std::string os_error_text(int error_number);

// The size of the file at `path` (links followed), or the system's error text.
Result<std::uint64_t> staged_file_size(const std::string& path);

// A file opened for reading; closed when dropped.
class StagedFile {
 public:
  // `open_context` is the message put before the system's error ("Failed to open ...").
  static Result<StagedFile> open(const std::string& path, std::string_view open_context);
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  ~StagedFile();

  // SHA-256 of the whole file from its start, read `read_size` bytes at a time.
  Result<std::string> sha256_hex(std::size_t read_size);

  // Up to `length` bytes from `offset`: fewer only at the end of the file.
  Result<std::string> read_at(std::uint64_t offset, std::size_t length);

 private:
  explicit StagedFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace kestro::upload
