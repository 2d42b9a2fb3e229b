// The plain static data that the build-time generators in tools/ write and the library reads:
// the frontend asset table's entries, index and hashes, and the raw pixels of an image.
//
// Everything here points into static storage of the generated sources, lives as long as the
// process and is never written; any thread may read it. The generator and the lookup share
// `asset_key_hash` so that the index computed at build time is the one searched at run time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestro::config {

// One file of the built frontend: its URL path and its bytes as one brotli stream.
struct AssetEntry {
  std::string_view key;  // "/index.html"
  const unsigned char* compressed;
  std::size_t compressed_size;
  std::uint64_t hash;  // asset_key_hash(key)
};

// Further script hashes of one page (for a content security policy).
struct PageHashes {
  std::string_view page;
  const std::string_view* hashes;
  std::size_t hash_count;
};

// The descriptor of a generated asset table.
struct AssetTableData {
  const AssetEntry* entries;  // in ascending byte order of their keys
  std::size_t entry_count;
  // Open-addressing index: `slot_count` is a power of two; a slot holds an entry's position
  // plus one, 0 for an empty slot; a key's probe starts at hash & (slot_count - 1) and moves
  // on one slot at a time until it finds the key or an empty slot.
  const std::uint32_t* slots;
  std::size_t slot_count;
  // "'sha256-<Base64 of the SHA-256 of the uncompressed file>'" for every ".js" entry.
  const std::string_view* script_hashes;
  std::size_t script_hash_count;
  const PageHashes* page_hashes;
  std::size_t page_hash_count;
};

// Raw RGBA pixels, rows top to bottom, 4 bytes per pixel.
struct RgbaImageData {
  std::uint32_t width;
  std::uint32_t height;
  const unsigned char* rgba;  // width * height * 4 bytes
  std::size_t size;
};

// FNV-1a, 64 bits, over the key's bytes.
constexpr std::uint64_t asset_key_hash(std::string_view key) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

}  // namespace kestro::config
