/*
 * Compares names with fixed metadata lists and filters text one decoded character at a time, with
 * `path_safe_component` building on the result of `sanitize_file_component`.
 */
#include "extension/data/names.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>

namespace kestro::extension {

namespace {

// "Icon\r" ends in a real carriage return, so plain "Icon" does not match.
constexpr std::array<std::string_view, 12> kIgnoredNames = {
    ".DS_Store",   "Icon\r",          ".Spotlight-V100",   ".Trashes",
    ".fseventsd",  ".TemporaryItems", ".VolumeIcon.icns",  "Thumbs.db",
    "desktop.ini", "ehthumbs.db",     "ehthumbs_vista.db", ".directory"};
constexpr std::array<std::string_view, 3> kIgnoredPrefixes = {"._", ".com.apple.timemachine.",
                                                              ".~lock."};

// ASCII is settled by the explicit ranges, which drop '/' and the space; ICU's tables are asked
// only from 0x80 up.
bool keeps(UChar32 c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  }
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const std::int8_t type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

bool is_ignored_file_name(std::string_view name) {
  for (std::string_view exact : kIgnoredNames) {
    if (name == exact) return true;
  }
  for (std::string_view prefix : kIgnoredPrefixes) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

std::string sanitize_file_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    // `U8_NEXT` has moved `i` past the character and left `c` negative for an ill-formed sequence.
    // A kept character is copied as its source bytes: "a/é" gives "aé".
    if (c >= 0 && keeps(c)) out.append(text.substr(start, static_cast<std::size_t>(i - start)));
  }
  return out;
}

std::string path_safe_component(std::string_view text) {
  std::string out = sanitize_file_component(text);
  // Tested after the filtering, since that can produce these names: "../" shrinks to ".." and
  // becomes "_", while "..." passes.
  if (out.empty() || out == "." || out == "..") return std::string(kEmptyComponentPlaceholder);
  return out;
}

}  // namespace kestro::extension
