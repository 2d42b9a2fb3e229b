/*
 * Keeps one local file per item identifier, tagged with the content version it holds, and fills
 * write buffers from such files. A map finds the copy, and a list of identifiers, newest first,
 * decides which goes when there are too many; both change together, since each map entry holds its
 * position in the list.
 */
#include "platform/fileprovider/fuse/local_copies.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestro::platform::fileprovider::mount {

LocalCopies::~LocalCopies() {
  for (const auto& [identifier, copy] : copies_) discard(copy);
}

// Only owned files are unlinked; a descriptor already open on one still reads it.
void LocalCopies::discard(const Copy& copy) {
  if (copy.owned) ::unlink(copy.path.c_str());
}

// A version mismatch counts as a miss but leaves the old copy until `put` or `drop`. A hit does
// not renew its age.
std::optional<std::string> LocalCopies::find(const std::string& identifier,
                                             const std::vector<std::uint8_t>& version) const {
  auto found = copies_.find(identifier);
  if (found == copies_.end() || found->second.version != version) return std::nullopt;
  return found->second.path;
}

void LocalCopies::put(const std::string& identifier, const std::vector<std::uint8_t>& version,
                      std::string path, bool owned) {
  if (auto found = copies_.find(identifier); found != copies_.end()) {
    // With the same path, the file now belongs to the new entry and must survive.
    if (found->second.path != path) discard(found->second);
    ages_.erase(found->second.age);
    copies_.erase(found);
  }
  ages_.push_front(identifier);
  copies_.emplace(identifier, Copy{version, std::move(path), owned, ages_.begin()});
  // After puts of A, B, C the list is C, B, A, so A goes first, even if just found.
  while (copies_.size() > kMaxCopies) {
    auto oldest = copies_.find(ages_.back());
    discard(oldest->second);
    copies_.erase(oldest);
    ages_.pop_back();
  }
}

void LocalCopies::drop(const std::string& identifier) {
  auto found = copies_.find(identifier);
  if (found == copies_.end()) return;
  discard(found->second);
  ages_.erase(found->second.age);
  copies_.erase(found);
}

Status fill_write_buffer(WriteBuffer& buffer, const std::string& from) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(fmt::format("cannot open {}: {}", from, std::strerror(errno)));
  struct stat st {};
  ::fstat(in, &st);
  if (::ftruncate(buffer.fd, 0) != 0) {
    ::close(in);
    return fail(fmt::format("cannot empty the write buffer: {}", std::strerror(errno)));
  }
  off_t offset = 0;
  off_t out_offset = 0;
  // The call advances both offsets itself: if 6 of 10 bytes move, the next round asks for 4.
  while (offset < st.st_size) {
    const ssize_t moved = ::copy_file_range(in, &offset, buffer.fd, &out_offset,
                                            static_cast<std::size_t>(st.st_size - offset), 0);
    if (moved < 0 && errno == EINTR) continue;
    // Zero means the source shrank after its size was read; without this exit the loop would never
    // end.
    if (moved <= 0) {
      const int saved = errno;
      ::close(in);
      return fail(fmt::format("cannot copy {} into the write buffer: {}", from,
                              moved < 0 ? std::strerror(saved) : "the file ended early"));
    }
  }
  ::close(in);
  return ok();
}

}  // namespace kestro::platform::fileprovider::mount
