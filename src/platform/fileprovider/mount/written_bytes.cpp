/*
 * Turns what is on disk into plain values and compares them with content versions. A failed read
 * becomes an empty digest or a size of -1.
 */
#include "platform/fileprovider/mount/written_bytes.h"

#include <sys/stat.h>

#include <cstddef>

#include "core/hash/sha256.h"

namespace kestro::platform::fileprovider::mount {

std::string digest_of(const std::string& path) {
  return hash::Sha256::of_file(path).value_or(std::string());
}

std::int64_t written_size_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

bool version_is(const std::vector<std::uint8_t>& version, const std::string& digest) {
  // The empty digest of an unreadable file must match nothing, not even an empty version.
  if (digest.empty() || version.size() != digest.size()) return false;
  for (std::size_t i = 0; i < version.size(); ++i) {
    const auto c = static_cast<char>(version[i]);
    // Only the version is lower-cased, so the digest has to be lower-case hex: version "AB"
    // matches digest "ab", never digest "AB".
    const char lower = c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != digest[i]) return false;
  }
  return true;
}

std::string text_of(const std::vector<std::uint8_t>& version) {
  return std::string(version.begin(), version.end());
}

std::vector<std::uint8_t> bytes_of(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace kestro::platform::fileprovider::mount
