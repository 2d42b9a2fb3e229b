// The lines the extension's process writes to its standard output for the application that
// started it: extension_main.h writes them, the supervisor (extension_supervisor.h) reads them.
// A line is one of these words, a space, and its text to the end of the line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestro::platform::fileprovider {

inline constexpr std::string_view kListeningLine = "listening";       // the socket's path
inline constexpr std::string_view kMountedLine = "mounted";           // the mount's folder
inline constexpr std::string_view kMountFailedLine = "mount-failed";  // why the mount failed
// The folder that received what the mount point held before the mount.
inline constexpr std::string_view kSetAsideLine = "set-aside";
inline constexpr std::string_view kUnmountedLine = "unmounted";  // the folder, ejected

// Writes the line of `word` and `text` and flushes it.
void write_extension_line(std::string_view word, std::string_view text);

// `text` with its line breaks made spaces, for a text that may hold them (a reason, a path).
std::string on_one_line(std::string text);

// The text of `line` when it is a line of `word`; none otherwise.
std::optional<std::string_view> extension_line_text(std::string_view line, std::string_view word);

}  // namespace kestro::platform::fileprovider
