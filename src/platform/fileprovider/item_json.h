// The JSON form of items, anchors and pages in the extension host's protocol.
//
// An item is {"identifier", "parent", "filename", "size" (integer or null), "capabilities",
// "flags", "content_type", "child_count" (integer or null), "content_version" and
// "metadata_version" (lower-case hexadecimal), "modified" (seconds since 1970, or null),
// "decorations" (list of texts, or null)}. Anchors and pages travel as lower-case hexadecimal
// text. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.h"
#include "platform/fileprovider/item.h"

namespace kestro::platform::fileprovider {

json::Value item_to_json(const ItemProperties& item);

std::string to_hex(const std::vector<std::uint8_t>& bytes);
// None for text that is not an even number of hexadecimal digits.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);

}  // namespace kestro::platform::fileprovider
