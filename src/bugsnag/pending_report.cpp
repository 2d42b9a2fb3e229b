/*
 * Delivers the crash report waiting in the log folder, if there is one, and clears it away.
 * Reading, parsing, sending and deleting run in that order, and a failure in one step ends the
 * attempt. Content that can never be sent is discarded, while a read or send error leaves the file
 * for a later try. The background task wraps this sequence and turns its outcome into log lines.
 */
#include "bugsnag/pending_report.h"

#include <cerrno>
#include <system_error>

#include "bugsnag/crash_report.h"
#include "core/log/log.h"
#include "path/owner_only.h"

namespace kestro::bugsnag {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBugsnagTarget = "kestro_desktop_lib::bugsnag";
constexpr std::string_view kStartupTarget = "kestro_desktop_lib";

}  // namespace

// False covers both a missing file and a discarded one; true means the report was delivered and
// its file removed.
Result<bool> send_pending_crash_report(const ReportTransport& transport,
                                       const fs::path& log_folder) {
  const fs::path path = log_folder / kCrashReportFileName;
  std::error_code ec;
  // Never through a link and never more than a report can hold: a link to a device or a FIFO
  // in its place must neither fill the memory nor hold up the start.
  std::string text;
  if (const int error = path::read_file_no_follow(path, text, kMaxCrashReportBytes); error != 0) {
    // ENOTDIR means part of the path is not a directory, so no report can exist there; it counts
    // as absence, not as an error.
    if (error == ENOENT || error == ENOTDIR) return false;
    if (error == ELOOP) {
      KESTRO_LOG_WARN(kBugsnagTarget,
                      "Ignored symbolic link in place of crash report file, deleting");
      fs::remove(path, ec);  // the link itself; a failure to delete is ignored
      return false;
    }
    if (error == EFBIG) {
      KESTRO_LOG_WARN(
          kBugsnagTarget, "Corrupt crash report file, deleting",
          log::field("error", fmt::format("larger than {} bytes", kMaxCrashReportBytes)));
      fs::remove(path, ec);
      return false;
    }
    return fail(Error(fmt::format("cannot read {}: {}", path.string(),
                                  std::system_category().message(error)))
                    .context("Failed to read crash report file"));
  }
  // The same bytes would fail to parse again at the next start, so a parse failure discards the
  // file, unlike a failed send.
  auto payload = parse_bugsnag_payload(text);
  if (!payload) {
    KESTRO_LOG_WARN(kBugsnagTarget, "Corrupt crash report file, deleting",
                    log::field("error", payload.error()));
    fs::remove(path, ec);  // a failure to delete is ignored
    return false;
  }
  if (Status sent = send_bugsnag_report(transport, *payload); !sent)
    return fail(std::move(sent).error().context("Failed to send crash report to Bugsnag"));
  // remove answers false without setting ec when the file no longer exists, so both results are
  // tested and the message tells the two cases apart.
  if (!fs::remove(path, ec) || ec) {
    return fail(Error(ec ? ec.message() : "the file is gone")
                    .context("Failed to remove crash report file"));
  }
  return true;
}

Status start_pending_crash_report_task(app::BackgroundTasks& tasks, ReportTransport transport,
                                       fs::path log_folder) {
  // The closure owns the transport and the folder, because the task can still be running after
  // this function has returned.
  return tasks.spawn("crash-report",
                     [transport = std::move(transport), folder = std::move(log_folder)] {
                       auto sent = send_pending_crash_report(transport, folder);
                       if (!sent) {
                         KESTRO_LOG_WARN(kStartupTarget, "Failed to send pending crash report",
                                         log::field("error", sent.error()));
                       } else if (*sent) {
                         KESTRO_LOG_INFO(kStartupTarget, "Sent pending crash report to Bugsnag");
                       }
                     });
}

}  // namespace kestro::bugsnag
