// What the write-back knows of written bytes: their size and SHA-256 as read from disk, and how
// a content version stands to a digest. Internal to the mount's sources.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestro::platform::fileprovider::mount {

// The SHA-256 of a file's bytes, empty when it cannot be read.
std::string digest_of(const std::string& path);
// The size of a file, -1 when it cannot be read.
std::int64_t written_size_of(const std::string& path);
// Whether a content version is the digest (the service's versions of files are their hashes).
bool version_is(const std::vector<std::uint8_t>& version, const std::string& digest);
// A content version as the journal keeps it (its bytes as text), and back.
std::string text_of(const std::vector<std::uint8_t>& version);
std::vector<std::uint8_t> bytes_of(const std::string& text);

}  // namespace kestro::platform::fileprovider::mount
