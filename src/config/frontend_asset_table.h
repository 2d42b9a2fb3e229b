// The built web frontend, compiled into the program: one brotli stream per file, keyed by the
// file's URL path ("/index.html"), with an exact-match index computed at build time
// (tools/asset_table_gen) and the CSP hashes of the scripts.
//
// A lookup matches the key byte for byte and decompresses the stored stream into a new buffer
// every time (nothing is cached); a key with "..", a NUL or a backslash is always a miss. The
// table never touches the file system. `serve` adds the fallbacks the single-page frontend
// relies on: the path, then the path + ".html", then the path + "/index.html", then
// "/index.html".
//
// The table is a small handle on static data: cheap to copy, immutable, usable from any
// thread. A stored stream that does not decompress (a damaged build) is an error naming the
// key, never partial content.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/embedded_data.h"
#include "core/error/error.h"

namespace kestro::config {

// One file as the shell answers a request with it.
struct ServedAsset {
  std::string key;                // the entry that answered ("/index.html" for a route)
  std::string bytes;              // uncompressed
  std::string_view content_type;  // by the key's extension
};

class FrontendAssetTable {
 public:
  explicit FrontendAssetTable(const AssetTableData& data) : data_(&data) {}

  std::size_t size() const { return data_->entry_count; }
  // Every key, in byte order.
  std::vector<std::string_view> keys() const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // The uncompressed bytes of the entry `key`, or nothing when it is not a key.
  Result<std::optional<std::string>> get(std::string_view key) const;

  // The answer to a request for `path`, with the fallbacks above; nothing when not even
  // "/index.html" exists.
  Result<std::optional<ServedAsset>> serve(std::string_view path) const;

  // "'sha256-…'" of every script, in no particular order.
  std::vector<std::string_view> script_hashes() const;
  // Further hashes per page (none in this build).
  const PageHashes* page_hashes() const { return data_->page_hashes; }
  std::size_t page_hash_count() const { return data_->page_hash_count; }

  // The stored size of an entry (for reports and tests), or nothing.
  std::optional<std::size_t> compressed_size(std::string_view key) const;

 private:
  const AssetEntry* find(std::string_view key) const;

  const AssetTableData* data_;
};

// The content type the shell sends with a file: the page is HTML, ".js" files are script
// modules, ".css" a stylesheet, images and JSON by their types; anything unknown is
// "application/octet-stream".
std::string_view content_type_for(std::string_view path);

}  // namespace kestro::config
