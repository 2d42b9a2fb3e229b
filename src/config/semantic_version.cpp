/*
 * Turns version text into a SemanticVersion and back, and ranks two of them. Parsing cuts from the
 * right: build metadata at the first plus, then the pre-release at the first hyphen, and what is
 * left must be three numbers. Parsing and comparison split identifiers with the same helper, so
 * both see the same parts.
 */
#include "config/semantic_version.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <vector>

namespace kestro::config {
namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

// The flag is set for pre-release identifiers and clear for build metadata: "1.0.0-01" is refused
// and "1.0.0+01" accepted.
bool valid_identifier(std::string_view s, bool numeric_needs_no_leading_zero) {
  if (s.empty()) return false;
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '-') return false;
  }
  return !(numeric_needs_no_leading_zero && all_digits(s) && s.size() > 1 && s[0] == '0');
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    // Without a further dot the count is larger than what is left, and substr stops at the end.
    // Empty text gives one empty part, so "1.0.0-" is refused by the identifier check.
    parts.push_back(s.substr(start, dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

bool parse_number(std::string_view s, std::uint64_t& out) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  // A number too large for 64 bits comes back as an error code and is refused.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::string SemanticVersion::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre_release.empty()) out += "-" + pre_release;
  if (!build_metadata.empty()) out += "+" + build_metadata;
  return out;
}

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  auto bad = [&] { return fail(fmt::format("\"{}\" is not a semantic version", text)); };
  SemanticVersion v;
  std::string_view rest = text;
  // The plus must be handled before the hyphen, because metadata may contain hyphens: "1.0.0+a-b"
  // has no pre-release.
  if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    v.build_metadata = std::string(rest.substr(plus + 1));
    for (std::string_view id : split_dots(v.build_metadata)) {
      if (!valid_identifier(id, false)) return bad();
    }
    rest = rest.substr(0, plus);
  }
  if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(rest.substr(dash + 1));
    for (std::string_view id : split_dots(v.pre_release)) {
      if (!valid_identifier(id, true)) return bad();
    }
    rest = rest.substr(0, dash);
  }
  const std::vector<std::string_view> core = split_dots(rest);
  if (core.size() != 3 || !parse_number(core[0], v.major) || !parse_number(core[1], v.minor) ||
      !parse_number(core[2], v.patch)) {
    return bad();
  }
  return v;
}

std::weak_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.pre_release.empty() || b.pre_release.empty()) {
    // False orders below true, so "1.0.0-beta" (false) ranks below "1.0.0" (true); two empty ones
    // are equivalent.
    return a.pre_release.empty() <=> b.pre_release.empty();  // none ranks above any
  }
  const auto left = split_dots(a.pre_release);
  const auto right = split_dots(b.pre_release);
  for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
    const bool ln = all_digits(left[i]);
    const bool rn = all_digits(right[i]);
    // As numbers 2 ranks below 10; compared as text, "beta.10" would come before "beta.2".
    if (ln && rn) {
      std::uint64_t x = 0, y = 0;
      parse_number(left[i], x);
      parse_number(right[i], y);
      if (auto c = x <=> y; c != 0) return c;
    } else if (ln != rn) {
      return ln ? std::weak_ordering::less : std::weak_ordering::greater;  // numeric ranks lower
    } else if (auto c = left[i].compare(right[i]); c != 0) {
      return c < 0 ? std::weak_ordering::less : std::weak_ordering::greater;
    }
  }
  // All shared identifiers are equal here, so the longer list ranks higher: "alpha" is below
  // "alpha.1".
  return left.size() <=> right.size();
}

}  // namespace kestro::config
