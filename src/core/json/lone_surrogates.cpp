#include "core/json/lone_surrogates.h"

#include <cstdint>
#include <cstring>

namespace kestro::json {
namespace {

constexpr std::size_t kEscapeLength = 6;  // \uXXXX

// The code unit of a \uXXXX escape at `at`, or nothing when none starts there.
std::optional<std::uint32_t> escape_at(std::string_view text, std::size_t at) {
  // The length test comes first, so an offset near or past the end yields nothing instead of an
  // outside read.
  if (at + kEscapeLength > text.size() || text[at] != '\\' || text[at + 1] != 'u')
    return std::nullopt;
  std::uint32_t unit = 0;
  for (std::size_t i = at + 2; i < at + kEscapeLength; ++i) {
    const char c = text[i];
    unit <<= 4;
    if (c >= '0' && c <= '9')
      unit |= static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      unit |= static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      unit |= static_cast<std::uint32_t>(c - 'A' + 10);
    else
      return std::nullopt;
  }
  return unit;
}

bool is_high(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::optional<std::string> replace_lone_surrogate_escapes(std::string_view text) {
  std::optional<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const void* found = std::memchr(text.data() + i, '\\', text.size() - i);
    if (found == nullptr) break;
    i = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    const std::optional<std::uint32_t> unit = escape_at(text, i);
    if (!unit) {
      i += 2;  // \", \\, \n, ...: the escaped character is never the start of another escape
      continue;
    }
    if (is_high(*unit)) {
      if (auto next = escape_at(text, i + kEscapeLength); next && is_low(*next)) {
        i += 2 * kEscapeLength;
        continue;
      }
    } else if (!is_low(*unit)) {
      i += kEscapeLength;
      continue;
    }
    if (!out) out.emplace(text);
    out->replace(i, kEscapeLength, "\\uFFFD");
    i += kEscapeLength;
  }
  return out;
}

}  // namespace kestro::json
