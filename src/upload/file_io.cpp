/*
 * Reads staged files through plain descriptors and turns system failures into error results.
 * `StagedFile` owns one descriptor from `open` until its destructor. Both readers pass explicit
 * offsets to pread, so hashing and chunk reads never move a shared file position and can follow
 * each other in any order.
 */
#include "upload/file_io.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/hash/sha256.h"

namespace kestro::upload {

std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

Result<std::uint64_t> staged_file_size(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fail(os_error_text(errno));
  return static_cast<std::uint64_t>(info.st_size);
}

Result<StagedFile> StagedFile::open(const std::string& path, std::string_view open_context) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("{}: {}", open_context, os_error_text(errno)));
  return StagedFile(fd);
}

// Leaves -1 behind so that the moved-from object's destructor closes nothing; otherwise the
// descriptor would be closed twice.
StagedFile::StagedFile(StagedFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

StagedFile::~StagedFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string> StagedFile::sha256_hex(std::size_t read_size) {
  hash::Sha256 hasher;
  std::vector<char> buffer(read_size);
  off_t offset = 0;
  while (true) {
    // `read_size` must be positive: an empty buffer makes the first read return 0, which counts as
    // the end of the file.
    const ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    offset += n;
  }
  return hasher.hex_digest();
}

Result<std::string> StagedFile::read_at(std::uint64_t offset, std::size_t length) {
  // Zero-filled, then filled by reads until full or the end of the file.
  std::string buffer(length, '\0');
  std::size_t filled = 0;
  while (filled < length) {
    const ssize_t n =
        ::pread(fd_, buffer.data() + filled, length - filled, static_cast<off_t>(offset + filled));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  // With `length` 100 and 30 bytes left in the file, the reads return 30, then 0, and the zero
  // padding is cut off here. An offset at or past the end gives an empty string, not an error.
  buffer.resize(filled);
  return buffer;
}

}  // namespace kestro::upload
