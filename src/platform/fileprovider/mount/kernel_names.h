// The names the kernel is shown for the service's items. A name it cannot hold (empty, "."
// or "..", holding "/" or NUL, longer than 255 bytes) gets a safe, stable form instead, and of
// two children with one name the later gets its own: so one child's name never breaks its
// folder, and every child can be reached. Pure; any thread.
//
//   "/" -> "∕" (U+2215)   NUL -> "␀" (U+2400)   "", ".", ".." -> "(unnamed <tag>)"
//   over 255 bytes -> cut on a character boundary, then " ~<tag>"
//   a name met before in the folder -> "<name> ~<tag>"
// where <tag> is 8 hexadecimal digits drawn from the item's identifier.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace kestro::platform::fileprovider::mount {

inline constexpr std::size_t kMaxKernelName = 255;

// The item's name as the kernel can hold it (unchanged when it can).
std::string kernel_name(std::string_view name, std::string_view identifier);
// Whether a name the kernel asks for can only be an item's own name, unchanged: no safe form
// or tag above makes it (it holds no "∕" or "␀", is not "(unnamed …)" and ends in no tag).
bool is_own_name(std::string_view shown);
// The same, also made unique among `taken` (the folder's names so far), which it joins.
std::string unique_kernel_name(std::string_view name, std::string_view identifier,
                               std::unordered_set<std::string>& taken);
// The same among the names `is_taken` answers true for; the caller records the answer.
std::string unique_kernel_name(std::string_view name, std::string_view identifier,
                               const std::function<bool(std::string_view)>& is_taken);

}  // namespace kestro::platform::fileprovider::mount
