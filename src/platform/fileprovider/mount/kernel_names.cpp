/*
 * Turns an item's name into one the kernel can hold and its folder shows once. Forbidden bytes are
 * replaced first, the length is checked next, and a clash with a sibling is settled last, by a tag
 * hashed from the identifier. The check for unchanged names relies on the tag's fixed shape, so
 * the two must change together.
 */
#include "platform/fileprovider/mount/kernel_names.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace kestro::platform::fileprovider::mount {

namespace {

std::string tag_of(std::string_view identifier) {
  std::uint32_t hash = 2166136261u;  // FNV-1a: the same tag in every run
  for (char c : identifier) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return fmt::format("{:08x}", hash);
}

// The longest prefix of at most `limit` bytes that ends on a UTF-8 character boundary.
std::string_view cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[end] is the first byte left out, in range because text is longer than limit. With a limit
  // of 245 and a three-byte character at 244 to 246, end steps back to 244 and the character is
  // dropped whole.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string with_tag(std::string_view name, std::string_view identifier) {
  const std::string suffix = " ~" + tag_of(identifier);
  return std::string(cut(name, kMaxKernelName - suffix.size())) + suffix;
}

}  // namespace

std::string kernel_name(std::string_view name, std::string_view identifier) {
  if (name.empty() || name == "." || name == "..") return "(unnamed " + tag_of(identifier) + ")";
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '/')
      out += "\u2215";
    else if (c == '\0')
      out += "\u2400";
    else
      out.push_back(c);
  }
  // Measured after the replacements, since each turns one byte into three: 250 bytes with three
  // slashes become 256 and are cut.
  if (out.size() > kMaxKernelName) return with_tag(out, identifier);
  return out;
}

bool is_own_name(std::string_view shown) {
  if (shown.empty() || shown.size() > kMaxKernelName || shown.starts_with("(unnamed ") ||
      shown.find("\u2215") != std::string_view::npos ||
      shown.find("\u2400") != std::string_view::npos)
    return false;
  constexpr std::size_t kTag = 10;  // " ~" and 8 hexadecimal digits
  if (shown.size() < kTag || shown.substr(shown.size() - kTag, 2) != " ~") return true;
  const std::string_view digits = shown.substr(shown.size() - 8);
  // Tags are printed in lowercase, so an uppercase digit proves an own name; a real name that ends
  // like a tag still gets false.
  return !std::all_of(digits.begin(), digits.end(),
                      [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string unique_kernel_name(std::string_view name, std::string_view identifier,
                               const std::function<bool(std::string_view)>& is_taken) {
  std::string shown = kernel_name(name, identifier);
  if (is_taken(shown)) {
    shown = with_tag(shown, identifier);
    // Two identifiers with one tag, or a name that already ends in a tag: counted on.
    for (int n = 2; is_taken(shown); ++n)
      shown = with_tag(fmt::format("{} {}", name.substr(0, 200), n), identifier);
  }
  return shown;
}

std::string unique_kernel_name(std::string_view name, std::string_view identifier,
                               std::unordered_set<std::string>& taken) {
  // The lambda selects the overload above, so this does not call itself.
  std::string shown = unique_kernel_name(
      name, identifier, [&](std::string_view n) { return taken.contains(std::string(n)); });
  taken.insert(shown);
  return shown;
}

}  // namespace kestro::platform::fileprovider::mount
