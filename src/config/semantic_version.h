// Semantic versions ("0.3.3", "1.2.0-beta.1+build.5"): parsing and precedence.
//
// Parsing is strict: three numeric parts without leading zeros, an optional pre-release of
// dot-separated identifiers (alphanumerics and hyphens; numeric ones without leading zeros)
// and optional build metadata. Precedence ignores the build metadata; a version with a
// pre-release is lower than the same version without one. Plain values, any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error/error.h"

namespace kestro::config {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;     // "" when there is none
  std::string build_metadata;  // "" when there is none

  std::string to_string() const;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

Result<SemanticVersion> parse_semantic_version(std::string_view text);

// Precedence order (build metadata ignored, so it may say equivalent for unequal values).
std::weak_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace kestro::config
