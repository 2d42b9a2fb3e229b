// File Provider items as the system reads them: the capability and file-system bits, the
// item version, and `ItemProperties`, the values of one item read through the item protocol's
// selectors (`read_item_properties`).
//
// Selectors of an item and the C++ types their implementations take and answer (receiver
// first; the platform's bridge of the protocol):
//   itemIdentifier, parentItemIdentifier, filename, contentType   std::string (Object*)
//   documentSize, childItemCount                                  std::optional<std::int64_t>
//   (Object*) capabilities, fileSystemFlags                                 std::uint64_t (Object*)
//   itemVersion                                                   ItemVersion (Object*)
//   contentModificationDate       std::optional<double> (Object*), seconds since 1970
//   decorations                   std::optional<std::vector<std::string>> (Object*)
//
// Plain values; `read_item_properties` runs on any thread (items are immutable snapshots).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/objc/runtime.h"

namespace kestro::platform::fileprovider {

// NSFileProviderItemCapabilities
inline constexpr std::uint64_t kAllowsReading = 1;  // also content enumerating
inline constexpr std::uint64_t kAllowsWriting = 2;  // also adding sub-items
inline constexpr std::uint64_t kAllowsReparenting = 4;
inline constexpr std::uint64_t kAllowsRenaming = 8;
inline constexpr std::uint64_t kAllowsTrashing = 16;
inline constexpr std::uint64_t kAllowsDeleting = 32;

// NSFileProviderFileSystemFlags
inline constexpr std::uint64_t kUserExecutable = 1;
inline constexpr std::uint64_t kUserReadable = 2;
inline constexpr std::uint64_t kUserWritable = 4;

// The decoration of an item whose changes cannot reach the service (an upload that failed for
// good): file managers show it as an emblem.
inline constexpr std::string_view kSyncErrorDecoration = "kestro.desktop.decoration.sync-error";

struct ItemVersion {
  std::vector<std::uint8_t> content;
  std::vector<std::uint8_t> metadata;

  friend bool operator==(const ItemVersion&, const ItemVersion&) = default;
};

struct ItemProperties {
  std::string identifier;
  std::string parent_identifier;
  std::string filename;
  std::optional<std::int64_t> document_size;
  std::uint64_t capabilities = 0;
  std::uint64_t file_system_flags = 0;
  std::string content_type;
  std::optional<std::int64_t> child_item_count;
  ItemVersion version;
  std::optional<double> content_modification_date;
  std::optional<std::vector<std::string>> decorations;

  friend bool operator==(const ItemProperties&, const ItemProperties&) = default;
};

ItemProperties read_item_properties(objc::Object* item);

}  // namespace kestro::platform::fileprovider
