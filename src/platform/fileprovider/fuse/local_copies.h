// Local copies of file contents for the mount: the read copies of items (the extension's
// fetched files, or files the mount wrote and sent), keyed by item identifier and content
// version, and the copy of a file into a write buffer (`fill_write_buffer`).
//
// A read copy is used only while the item keeps the version it was made for; a copy the mount
// owns (a sent write buffer) is removed when it is replaced or evicted. At most `kMaxCopies`
// are remembered. Not thread-safe: the mount guards it with its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error/error.h"
#include "platform/fileprovider/fuse/node_table.h"

namespace kestro::platform::fileprovider::mount {

class LocalCopies {
 public:
  static constexpr std::size_t kMaxCopies = 512;

  LocalCopies() = default;
  ~LocalCopies();
  LocalCopies(const LocalCopies&) = delete;
  LocalCopies& operator=(const LocalCopies&) = delete;

  // The copy of the item at this content version, if one is known.
  std::optional<std::string> find(const std::string& identifier,
                                  const std::vector<std::uint8_t>& version) const;
  // `owned`: the mount made the file and removes it when it is no longer the copy.
  void put(const std::string& identifier, const std::vector<std::uint8_t>& version,
           std::string path, bool owned);
  void drop(const std::string& identifier);

 private:
  struct Copy {
    std::vector<std::uint8_t> version;
    std::string path;
    bool owned = false;
    std::list<std::string>::iterator age;
  };
  static void discard(const Copy& copy);

  std::unordered_map<std::string, Copy> copies_;
  std::list<std::string> ages_;  // newest first
};

// Copies the whole of the file at `from` into the buffer, replacing what it holds.
Status fill_write_buffer(WriteBuffer& buffer, const std::string& from);

}  // namespace kestro::platform::fileprovider::mount
