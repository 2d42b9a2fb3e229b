// The most recent lines of the daily log files, attached to every report.
//
// `collect_recent_log_lines(folder)` reads the files of `folder` whose names begin with
// "kestro." and end with ".log", newest name first, and answers at most 200 lines in file
// order, oldest file first, newest line last. A file of 256 KiB or more is read only from
// `remaining` × 512 + 5120 bytes before its end (the partial line there is skipped); a file
// stops contributing at its first line that is not UTF-8. Every line is passed through the
// log's redaction (core/log/redaction.h) before it is answered.
//
// Never fails: a folder that cannot be listed or a file that cannot be read gives fewer lines.
// Blocking file reads; any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace kestro::bugsnag {

inline constexpr std::size_t kMaxRecentLines = 200;

std::vector<std::string> collect_recent_log_lines(const std::filesystem::path& folder);

}  // namespace kestro::bugsnag
