// The system's side of the extension's lasting operations: the selectors (with their C++
// types) of content fetching, item creation, modification and deletion and of the custom
// action, and the completion handlers they answer through.
//
// Selectors and the types of their implementations (receiver first):
//   fetchContentsForItemWithIdentifier:version:request:completionHandler:
//       Progress (Object*, const std::string* identifier, const ItemVersion* version /* null */,
//                 const Request*, const FetchHandler*)
//   createItemBasedOnTemplate:fields:contents:options:request:completionHandler:
//       Progress (Object*, Object* item_template, std::uint64_t fields,
//                 const std::filesystem::path* contents /* null: none, a folder */,
//                 std::uint64_t options, const Request*, const ItemChangeHandler*)
//   modifyItem:baseVersion:changedFields:contents:options:request:completionHandler:
//       Progress (Object*, Object* item, const ItemVersion* base_version /* null */,
//                 std::uint64_t changed_fields, const std::filesystem::path* contents /* null */,
//                 std::uint64_t options, const Request*, const ItemChangeHandler*)
//   deleteItemWithIdentifier:baseVersion:options:request:completionHandler:
//       Progress (Object*, const std::string* identifier, const ItemVersion* base_version,
//                 std::uint64_t options, const Request*, const ErrorHandler*)
//   performActionWithIdentifier:onItemsWithIdentifiers:completionHandler:
//       Progress (Object*, const std::string* action, const std::vector<std::string>* items,
//                 const ErrorHandler*)
// and, of partial content fetching (an extension need not implement it; the host then fetches
// the whole contents):
//   fetchPartialContentsForItemWithIdentifier:version:request:minimalRange:aligningTo:options:
//   completionHandler:
//       Progress (Object*, const std::string* identifier, const ItemVersion* version /* null */,
//                 const Request*, const ByteRange* minimal_range, std::uint64_t alignment,
//                 std::uint64_t options, const PartialFetchHandler*)
// and, of this system's own child look-up (an extension need not implement it; the host then
// lists the container):
//   itemsNamed:inContainerItemIdentifier:request:completionHandler:
//       Progress (Object*, const std::string* filename, const std::string* container,
//                 const Request*, const ItemsHandler*)
// An item template answers itemIdentifier, parentItemIdentifier and filename (std::string).
// The extension copies the handler and calls it exactly once, on any thread, possibly after
// the method has returned.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/fileprovider/domain.h"
#include "platform/objc/runtime.h"

namespace kestro::platform::fileprovider {

// The contents' file (none on failure), the item (null on failure) and the error.
using FetchHandler = std::function<void(std::optional<std::filesystem::path>, objc::Id,
                                        std::optional<ProviderError>)>;
// A range of a file's bytes (NSRange).
struct ByteRange {
  std::uint64_t location = 0;
  std::uint64_t length = 0;
};
// The file (none on failure) that holds the contents' bytes of the retrieved range at their own
// offsets, the item (null on failure), the range retrieved (at least the one asked for, less
// what lies past the contents' end; the whole contents when the extension fetched them whole),
// the fetch's options and the error.
using PartialFetchHandler =
    std::function<void(std::optional<std::filesystem::path>, objc::Id, ByteRange, std::uint64_t,
                       std::optional<ProviderError>)>;
// The item (null on failure), the fields still pending, whether the system should fetch the
// contents again, and the error.
using ItemChangeHandler =
    std::function<void(objc::Id, std::uint64_t, bool, std::optional<ProviderError>)>;
using ErrorHandler = std::function<void(std::optional<ProviderError>)>;
// The items found (none: an empty list) and the error.
using ItemsHandler = std::function<void(std::vector<objc::Id>, std::optional<ProviderError>)>;

inline constexpr std::string_view kChildLookupSelector =
    "itemsNamed:inContainerItemIdentifier:request:completionHandler:";

inline constexpr std::string_view kPartialFetchSelector =
    "fetchPartialContentsForItemWithIdentifier:version:request:minimalRange:aligningTo:options:"
    "completionHandler:";

// NSFileProviderItemFields
inline constexpr std::uint64_t kFieldContents = 1;
inline constexpr std::uint64_t kFieldFilename = 2;
inline constexpr std::uint64_t kFieldParentItemIdentifier = 4;

}  // namespace kestro::platform::fileprovider
