/*
 * Maps levels to their upper-case names and back through one table, whose positions match the
 * numeric values of Level.
 */
#include "core/log/level.h"

#include <array>
#include <cstddef>

namespace kestro::log {
namespace {

// Must keep the order of the Level enumerators: both functions cast between index and level.
constexpr std::array<std::string_view, 5> kNames = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};

// Only text is folded, so upper must already be upper case.
bool equals_ignoring_case(std::string_view text, std::string_view upper) {
  if (text.size() != upper.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view to_string(Level level) {
  const auto index = static_cast<std::size_t>(level);
  return index < kNames.size() ? kNames[index] : std::string_view("UNKNOWN");
}

std::optional<Level> parse_level(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (equals_ignoring_case(name, kNames[i])) return static_cast<Level>(i);
  }
  return std::nullopt;
}

}  // namespace kestro::log
