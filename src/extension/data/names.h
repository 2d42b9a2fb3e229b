// Name rules of the extension: operating-system and desktop metadata names that are never
// synchronised (`is_ignored_file_name`), the file-name-safe form of an identifier or a version
// (`sanitize_file_component`), and that form made usable as a path element of its own
// (`path_safe_component`).
//
// Pure functions over UTF-8 text (invalid sequences count as characters to drop); any thread;
// nothing fails.
#pragma once

#include <string>
#include <string_view>

namespace kestro::extension {

// What stands in for a component that would otherwise name no file or a folder link.
inline constexpr std::string_view kEmptyComponentPlaceholder = "_";

// Exact names (".DS_Store", "Thumbs.db", ...) and the prefixes "._", ".com.apple.timemachine."
// and ".~lock."; byte for byte, case-sensitive.
bool is_ignored_file_name(std::string_view name);

// Keeps ASCII letters and digits, '-', '.', '_', and non-ASCII characters that are Alphabetic
// or of a numeric category (Nd, Nl, No); drops everything else. The result may be empty.
std::string sanitize_file_component(std::string_view text);

// `sanitize_file_component`, with "", "." and ".." (which would name the folder itself, its
// parent or nothing) replaced by the placeholder.
std::string path_safe_component(std::string_view text);

}  // namespace kestro::extension
