// Sending the pending crash report at start-up.
//
// `send_pending_crash_report(transport, log_folder)` answers false when there is no
// "crash_report.json" in the folder (nothing is logged), true after it sent the report and
// removed the file, or an error. The file is read without following a symbolic link and only
// up to `kMaxCrashReportBytes`: a link in its place is logged as WARN "Ignored symbolic link
// in place of crash report file, deleting", removed (the link, not what it names) and answers
// false; a larger file counts as corrupt (below). The errors:
//   - "Failed to read crash report file" (the file stays);
//   - "Failed to send crash report to Bugsnag" wrapping the sending error (the file stays and is
//     tried again at the next start); the file is removed only after a 2xx answer;
//   - "Failed to remove crash report file" (sent, but the file stays and is sent again).
// A file that does not read as a report is logged as WARN "Corrupt crash report file,
// deleting" (target `kestro_desktop_lib::bugsnag`, field `error`), removed, and answers false.
// What is sent is the parsed report written anew, not the file's bytes.
//
// `start_pending_crash_report_task` runs it once, at once, on a detached background task and
// logs the outcome (target `kestro_desktop_lib`): INFO "Sent pending crash report to Bugsnag",
// or WARN "Failed to send pending crash report" with field `error` (the chain); nothing for
// false. Nothing waits for it. Blocking file and network I/O on the caller's thread; any thread.
#pragma once

#include <cstddef>
#include <filesystem>

#include "app/background_tasks.h"
#include "bugsnag/sender.h"
#include "core/error/error.h"

namespace kestro::bugsnag {

// More than any report this program writes (the recent log lines and a backtrace).
inline constexpr std::size_t kMaxCrashReportBytes = std::size_t{4} << 20;

Result<bool> send_pending_crash_report(const ReportTransport& transport,
                                       const std::filesystem::path& log_folder);

Status start_pending_crash_report_task(app::BackgroundTasks& tasks, ReportTransport transport,
                                       std::filesystem::path log_folder);

}  // namespace kestro::bugsnag
