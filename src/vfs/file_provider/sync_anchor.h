// The sync anchor: an unsigned 64-bit counter, 8 bytes in native order at offset 0 of
// "sync_anchor" in the app-group container, which the extension hands to the system.
//
// `increment_sync_anchor` creates the file when missing (0666 before the umask), holds an
// exclusive flock from before the read until the close, reads the 8 bytes (a missing, short
// or unreadable value counts as 0), writes value + 1 and syncs. Bytes past the eighth are
// left alone. The file is written in place (the extension reads it under the same lock) but
// never through a symbolic link: a link planted in its place is removed (WARN "Replacing
// symbolic link in place of sync anchor file") and a fresh file made, and anything that is
// not a regular file (a FIFO, a device) fails the open. Each failure is logged at ERROR (target
// "kestro_desktop_lib::vfs::file_provider::domain") and answered as an error.
//
// Any thread; the lock serialises advances of all threads and processes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error/error.h"

namespace kestro::vfs::file_provider {

inline constexpr std::string_view kSyncAnchorFile = "sync_anchor";

// Answers the value written.
Result<std::uint64_t> increment_sync_anchor(const std::optional<std::filesystem::path>& container);

}  // namespace kestro::vfs::file_provider
