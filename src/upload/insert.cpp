/*
 * Builds and undoes numbered names from text alone; finding out whether a name is free is left to
 * the caller. Both functions split at the last dot, so "a.tar.gz" is numbered as "a.tar (1).gz".
 */
#include "upload/insert.h"

#include <fmt/format.h>

#include <charconv>

namespace kestro::upload {
namespace {

// An optional "+" or "-" and at least one digit, within 32 bits.
bool is_int32_text(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    if (text.size() == 1) return false;
    // from_chars accepts a leading minus but no plus, so the plus has to go first.
    if (text.front() == '+') text.remove_prefix(1);
  }
  std::int32_t value = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(begin, end, value);
  // Requiring `ptr == end` rejects "1a"; a number beyond 32 bits sets `ec`, so such a suffix stays
  // part of the name.
  return ec == std::errc() && ptr == end && !text.empty() && text != "-";
}

}  // namespace

std::string strip_conflict_suffix(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  const std::string_view extension =
      dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  const std::size_t open = stem.rfind(" (");
  if (open == std::string_view::npos || !stem.ends_with(')')) return std::string(name);
  // In "report (12)" `open` is 6 and the size 11, which leaves 2 characters from index 8: "12".
  const std::string_view number = stem.substr(open + 2, stem.size() - open - 3);
  if (!is_int32_text(number)) return std::string(name);
  return std::string(stem.substr(0, open)) + std::string(extension);
}

std::string conflict_file_name(std::string_view base, std::int32_t n) {
  if (n == 0) return std::string(base);
  const std::size_t dot = base.rfind('.');
  if (dot != std::string_view::npos && dot != 0) {
    return fmt::format("{} ({}){}", base.substr(0, dot), n, base.substr(dot));
  }
  return fmt::format("{} ({})", base, n);
}

}  // namespace kestro::upload
