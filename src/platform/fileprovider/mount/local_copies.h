// Local copies of file contents for the mount: the read copies of items (the extension's
// fetched files, or files the mount wrote and sent), keyed by item identifier and content
// version, and the copy of a file into a write buffer (`fill_write_buffer`).
//
// A read copy is used only while the item keeps the version it was made for. A copy the mount
// owns is removed from disk when it is replaced, dropped or evicted, and when the copies go
// (the mount's stop); the extension's fetched files are the mount's once fetched.
//
// The copies are bounded: when their sizes add up to more than the limit, or when there are
// more than `kMaxCopies`, the least recently used copies that no open file holds are evicted,
// never the one just put (its reader is about to open it). A file larger than the limit stays
// while it is open, and is the first to go once it is not. The limit is the setting
// `kCacheSizeVariable` of the environment, or a quarter of the file system that holds the
// copies, at most `kDefaultCacheLimit` (the figures are in limits.h).
//
// Not thread-safe: the mount guards it with its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error/error.h"
#include "platform/fileprovider/mount/limits.h"
#include "platform/fileprovider/mount/node_table.h"

namespace kestro::platform::fileprovider::mount {

// Bytes, or a whole number followed by K, M or G (KiB, MiB, GiB); at least one MiB.
inline constexpr std::string_view kCacheSizeVariable = "KESTRO_MOUNT_CACHE_SIZE";

// The size a setting's text gives, or why it gives none.
Result<std::uint64_t> parse_cache_size(std::string_view text);
// The limit for copies kept in `folder`: the setting when it is set (one that cannot be used is
// told to `log` and the default taken), else the default.
std::uint64_t configured_cache_limit(const std::filesystem::path& folder,
                                     const std::function<void(std::string_view)>& log);

class LocalCopies {
 public:
  explicit LocalCopies(std::uint64_t limit_bytes = kDefaultCacheLimit);
  ~LocalCopies();
  LocalCopies(const LocalCopies&) = delete;
  LocalCopies& operator=(const LocalCopies&) = delete;

  // The copy of the item at this content version, if one is known.
  std::optional<std::string> find(const std::string& identifier,
                                  const std::vector<std::uint8_t>& version) const;
  // `owned`: the mount made or took the file and removes it when it is no longer the copy.
  // The same file put again keeps its holds.
  void put(const std::string& identifier, const std::vector<std::uint8_t>& version,
           std::string path, bool owned);
  // An open file reads the item's copy at `path`: it is used now, and not evicted until
  // `let_go`. Nothing when `path` is no longer the item's copy.
  void hold(const std::string& identifier, const std::string& path);
  void let_go(const std::string& identifier, const std::string& path);
  void drop(const std::string& identifier);

  std::uint64_t bytes() const { return bytes_; }
  std::size_t size() const { return copies_.size(); }

 private:
  struct Copy {
    std::vector<std::uint8_t> version;
    std::string path;
    bool owned = false;
    std::uint64_t bytes = 0;
    std::size_t holds = 0;
    std::list<std::string>::iterator age;
  };
  static void discard(const Copy& copy);
  void erase(std::unordered_map<std::string, Copy>::iterator found);
  // Evicts what is beyond the bounds (sparing the newest copy when `spare_newest`).
  void trim(bool spare_newest);

  const std::uint64_t limit_;
  std::uint64_t bytes_ = 0;
  std::unordered_map<std::string, Copy> copies_;
  std::list<std::string> ages_;  // newest first
};

// Copies the whole of the open file `from` (from its start) into the buffer, replacing what it
// holds.
Status fill_write_buffer(WriteBuffer& buffer, int from);

}  // namespace kestro::platform::fileprovider::mount
