// Glob patterns for window labels and scope entries: "*" matches any run of characters
// (including none and including "/"), "?" exactly one character, everything else itself,
// byte for byte and case-sensitively. Character classes and braces are not supported; a
// pattern containing "[", "]", "{" or "}" is refused when parsed, so a pattern never silently
// means something else than it says. Plain value, any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error/error.h"

namespace kestro::config {

class GlobPattern {
 public:
  static Result<GlobPattern> parse(std::string_view pattern);

  bool matches(std::string_view text) const;
  const std::string& text() const { return pattern_; }

  friend bool operator==(const GlobPattern&, const GlobPattern&) = default;

 private:
  explicit GlobPattern(std::string pattern) : pattern_(std::move(pattern)) {}
  std::string pattern_;
};

}  // namespace kestro::config
