/*
 * Turns an item into its JSON object, with optional values as explicit nulls so that the same
 * twelve members are present for every item, and converts byte strings to hexadecimal text and
 * back.
 */
#include "platform/fileprovider/item_json.h"

namespace kestro::platform::fileprovider {

namespace {

json::Value optional_integer(const std::optional<std::int64_t>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

// Accepts both cases, although `to_hex` writes only lower case; -1 marks any other character.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

json::Value item_to_json(const ItemProperties& item) {
  json::Value out = json::Value::object();
  out.as_object().reserve(12);  // its members below: a listing writes one object per item
  out.add("identifier", item.identifier);
  out.add("parent", item.parent_identifier);
  out.add("filename", item.filename);
  out.add("size", optional_integer(item.document_size));
  out.add("capabilities", item.capabilities);
  out.add("flags", item.file_system_flags);
  out.add("content_type", item.content_type);
  out.add("child_count", optional_integer(item.child_item_count));
  out.add("content_version", to_hex(item.version.content));
  out.add("metadata_version", to_hex(item.version.metadata));
  out.add("modified", item.content_modification_date ? json::Value(*item.content_modification_date)
                                                     : json::Value(nullptr));
  // An empty list and no list are kept apart: the first gives [], the second null.
  if (item.decorations) {
    json::Value list = json::Value::array();
    for (const std::string& d : *item.decorations) list.push(d);
    out.add("decorations", std::move(list));
  } else {
    out.add("decorations", nullptr);
  }
  return out;
}

// Two digits a byte, high half first: 0x3a gives "3a". No bytes give an empty text.
std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

// "3A" gives 3 * 16 + 10 = 58. An empty text is valid and gives no bytes; one bad digit rejects
// the whole text.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_digit(text[i]);
    const int low = hex_digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return out;
}

}  // namespace kestro::platform::fileprovider
