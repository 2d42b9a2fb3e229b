// Removal of old log files at start.
//
// Every regular file of the folder (links followed) whose extension is exactly "log" and whose
// modification time lies more than 30 days (2,592,000 whole seconds) before `now` is deleted,
// after INFO "Deleting old log file" (field `file`); a file modified exactly 30 days ago, or
// in the future, stays. The first failure (listing, reading an entry or its time, deleting)
// ends the clean-up silently; files not yet visited stay.
//
// Log target "kestro_desktop_lib::logging". Any thread; never fails.
#pragma once

#include <chrono>
#include <filesystem>

namespace kestro::logging {

inline constexpr std::chrono::seconds kLogFileMaxAge{2'592'000};

void cleanup_old_log_files(
    const std::filesystem::path& folder,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace kestro::logging
