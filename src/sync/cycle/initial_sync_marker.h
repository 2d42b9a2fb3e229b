// The "initial_sync_complete" marker: a file in the app-group container holding the one byte
// "1", written at the end of every full sync cycle. The File Provider extension only tests
// whether it exists (it offers file contents for download from then on); start-up with a
// restored sign-in, logout and the removal of the domain delete it.
//
// `write_initial_sync_marker` skips the marker silently when there is no app-group container,
// logs WARN "Failed to write initial_sync_complete flag" (field `error`) when the file cannot
// be written and INFO "Wrote initial_sync_complete flag" when it was (target
// "kestro_desktop_lib::sync"). The file is replaced atomically, so the extension never sees a
// part of it. Never fails towards the caller; any thread.
#pragma once

#include <filesystem>
#include <optional>

namespace kestro::sync {

// True when the marker was written.
bool write_initial_sync_marker(const std::optional<std::filesystem::path>& container);

}  // namespace kestro::sync
