/*
 * Keeps read copies within a byte limit and a count, and fills write buffers from open files. A
 * map from identifier to copy works with a list of identifiers ordered by use; each map entry
 * stores the iterator of its list node, so map, list and the running byte total must change
 * together. Putting a copy, or letting go of its last hold, leads to trim, which evicts.
 */
#include "platform/fileprovider/mount/local_copies.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace kestro::platform::fileprovider::mount {

namespace {

std::uint64_t size_of(const std::string& path) {
  struct stat st {};
  // A file whose size cannot be read counts as 0 bytes, but still as one copy toward kMaxCopies.
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

}  // namespace

Result<std::uint64_t> parse_cache_size(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [rest, error] = std::from_chars(text.data(), end, value);
  // For an unsigned value from_chars takes no sign and no leading space, so "-5" and an empty text
  // fail here, as does a number beyond 64 bits.
  if (error != std::errc() || rest == text.data())
    return fail(fmt::format("\"{}\" is not a size in bytes", text));
  unsigned shift = 0;
  if (rest != end) {
    switch (*rest) {
      case 'K':
        shift = 10;
        break;
      case 'M':
        shift = 20;
        break;
      case 'G':
        shift = 30;
        break;
      default:
        return fail(fmt::format("\"{}\" has an unknown unit (K, M or G)", text));
    }
    if (++rest != end) return fail(fmt::format("\"{}\" has text after its unit", text));
  }
  // Checked before the shift, which would silently drop high bits: with G the largest number
  // accepted is 17179869183, since one more would be 2^64.
  if (value > (std::numeric_limits<std::uint64_t>::max() >> shift))
    return fail(fmt::format("\"{}\" is too large", text));
  value <<= shift;
  if (value < kLeastCacheLimit)
    return fail(fmt::format("\"{}\" is less than the least size of 1M", text));
  return value;
}

std::uint64_t configured_cache_limit(const std::filesystem::path& folder,
                                     const std::function<void(std::string_view)>& log) {
  const std::string variable(kCacheSizeVariable);
  if (const char* text = std::getenv(variable.c_str()); text != nullptr && *text != '\0') {
    auto parsed = parse_cache_size(text);
    if (parsed) return *parsed;
    if (log)
      log(fmt::format("the setting {} cannot be used ({}); the default applies", variable,
                      parsed.error().message()));
  }
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return kDefaultCacheLimit;
  // A quarter of the whole file system, not of its free space: 8 GiB in total gives 2 GiB before
  // the clamp.
  const std::uint64_t quarter = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize / 4;
  return std::clamp(quarter, kLeastCacheLimit, kDefaultCacheLimit);
}

LocalCopies::LocalCopies(std::uint64_t limit_bytes) : limit_(limit_bytes) {}

LocalCopies::~LocalCopies() {
  for (const auto& [identifier, copy] : copies_) discard(copy);
}

void LocalCopies::discard(const Copy& copy) {
  if (copy.owned) ::unlink(copy.path.c_str());
}

// Forgets the copy but leaves its file on disk; a caller that wants the file gone calls discard
// first, while the entry still exists.
void LocalCopies::erase(std::unordered_map<std::string, Copy>::iterator found) {
  bytes_ -= found->second.bytes;
  ages_.erase(found->second.age);
  copies_.erase(found);
}

std::optional<std::string> LocalCopies::find(const std::string& identifier,
                                             const std::vector<std::uint8_t>& version) const {
  auto found = copies_.find(identifier);
  if (found == copies_.end() || found->second.version != version) return std::nullopt;
  return found->second.path;
}

void LocalCopies::put(const std::string& identifier, const std::vector<std::uint8_t>& version,
                      std::string path, bool owned) {
  std::size_t holds = 0;
  if (auto found = copies_.find(identifier); found != copies_.end()) {
    // The same file put again must not be discarded, as it is the new copy too; ownership once
    // taken is kept.
    if (found->second.path == path) {
      holds = found->second.holds;
      owned = owned || found->second.owned;
    } else {
      discard(found->second);
    }
    erase(found);
  }
  ages_.push_front(identifier);
  // Read before the path is moved away. This recorded size is also what is subtracted later, so
  // the total stays consistent even if the file changes on disk.
  const std::uint64_t bytes = size_of(path);
  copies_.emplace(identifier, Copy{version, std::move(path), owned, bytes, holds, ages_.begin()});
  bytes_ += bytes;
  trim(true);
}

void LocalCopies::hold(const std::string& identifier, const std::string& path) {
  auto found = copies_.find(identifier);
  if (found == copies_.end() || found->second.path != path) return;
  ++found->second.holds;
  // splice moves the node without invalidating its iterator, so the stored age stays usable.
  ages_.splice(ages_.begin(), ages_, found->second.age);
}

void LocalCopies::let_go(const std::string& identifier, const std::string& path) {
  auto found = copies_.find(identifier);
  // The zero check keeps the unsigned count from wrapping.
  if (found == copies_.end() || found->second.path != path || found->second.holds == 0) return;
  if (--found->second.holds == 0) trim(false);
}

void LocalCopies::drop(const std::string& identifier) {
  auto found = copies_.find(identifier);
  if (found == copies_.end()) return;
  discard(found->second);
  erase(found);
}

// With a limit of 100 and unheld copies of 10, 150 and 30, newest first, the first pass evicts
// only the 150 and 40 remain; starting from the oldest would have cost the 30 as well. Held copies
// are passed over, so the total can stay above the limit.
void LocalCopies::trim(bool spare_newest) {
  // A copy larger than the whole bound cannot stay once no file holds it: it goes before the
  // others, which would otherwise all go to make room for it first.
  for (auto at = ages_.begin(); bytes_ > limit_ && at != ages_.end();) {
    auto found = copies_.find(*at);
    if ((spare_newest && at == ages_.begin()) || found->second.holds > 0 ||
        found->second.bytes <= limit_) {
      ++at;
      continue;
    }
    discard(found->second);
    bytes_ -= found->second.bytes;
    copies_.erase(found);
    at = ages_.erase(at);
  }
  auto at = ages_.end();
  // The iterator starts past the oldest node and is stepped back before use; erase returns the
  // node after the removed one, so the next step lands on the next newer copy.
  while ((bytes_ > limit_ || copies_.size() > kMaxCopies) && at != ages_.begin()) {
    --at;
    if (spare_newest && at == ages_.begin()) break;
    auto found = copies_.find(*at);
    if (found->second.holds > 0) continue;
    discard(found->second);
    bytes_ -= found->second.bytes;
    copies_.erase(found);
    at = ages_.erase(at);
  }
}

Status fill_write_buffer(WriteBuffer& buffer, int from) {
  struct stat st {};
  if (::fstat(from, &st) != 0)
    return fail(fmt::format("cannot read the copy to write into: {}", std::strerror(errno)));
  if (::ftruncate(buffer.fd, 0) != 0)
    return fail(fmt::format("cannot empty the write buffer: {}", std::strerror(errno)));
  off_t offset = 0;
  off_t out_offset = 0;
  while (offset < st.st_size) {
    // Explicit offsets leave both descriptors' file positions alone, and the call advances them by
    // what it moved, so a short copy resumes where it stopped.
    const ssize_t moved = ::copy_file_range(from, &offset, buffer.fd, &out_offset,
                                            static_cast<std::size_t>(st.st_size - offset), 0);
    if (moved < 0 && errno == EINTR) continue;
    // Zero means the file became shorter than the size read at the start; without this case the
    // loop would not end.
    if (moved <= 0)
      return fail(fmt::format("cannot copy the item's contents into the write buffer: {}",
                              moved < 0 ? std::strerror(errno) : "the file ended early"));
  }
  return ok();
}

}  // namespace kestro::platform::fileprovider::mount
