// The extension's one log channel: `extension_log` writes "[KestroExt] " and the message, with
// every NUL character removed, to the system log through the exported `kestro_os_log_public`.
// Any thread, no lock, never fails.
#pragma once

#include <string_view>

extern "C" {
// Logs the text unredacted at the default type of the default log object when that type is
// enabled; otherwise does nothing.
__attribute__((visibility("default"))) void kestro_os_log_public(const char* text);
}

namespace kestro::extension {

inline constexpr std::string_view kLogPrefix = "[KestroExt] ";

void extension_log(std::string_view message);

}  // namespace kestro::extension
