/*
 * Matches a whole text against a parsed pattern, walking both byte by byte and going back to the
 * latest star on a mismatch.
 */
#include "config/glob_pattern.h"

#include <fmt/format.h>

namespace kestro::config {

Result<GlobPattern> GlobPattern::parse(std::string_view pattern) {
  if (pattern.find_first_of("[]{}") != std::string_view::npos) {
    return fail(
        fmt::format("unsupported glob pattern \"{}\": character classes and braces are "
                    "not supported",
                    pattern));
  }
  return GlobPattern(std::string(pattern));
}

bool GlobPattern::matches(std::string_view text) const {
  // Iterative matching with one backtrack point: linear in practice, no recursion.
  std::size_t p = 0, t = 0;
  std::size_t star = std::string::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern_.size() && pattern_[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern_.size() && (pattern_[p] == '?' || pattern_[p] == text[t])) {
      ++p;
      ++t;
    } else if (star != std::string::npos) {
      // The latest star takes one more byte and the rest is retried: "*ab" on "aab" mismatches at
      // t = 1, goes on from p = 1, t = 1 and matches.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern_.size() && pattern_[p] == '*') ++p;
  return p == pattern_.size();
}

}  // namespace kestro::config
