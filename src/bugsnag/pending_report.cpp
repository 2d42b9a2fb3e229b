#include "bugsnag/pending_report.h"

#include <fstream>
#include <iterator>

#include "bugsnag/crash_report.h"
#include "core/log/log.h"

namespace kestro::bugsnag {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBugsnagTarget = "kestro_desktop_lib::bugsnag";
constexpr std::string_view kStartupTarget = "kestro_desktop_lib";

Result<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("cannot open {}", path.string()));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(fmt::format("cannot read {}", path.string()));
  return text;
}

}  // namespace

Result<bool> send_pending_crash_report(const ReportTransport& transport,
                                       const fs::path& log_folder) {
  const fs::path path = log_folder / kCrashReportFileName;
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return false;
  auto text = read_whole(path);
  if (!text) return fail(std::move(text).error().context("Failed to read crash report file"));
  auto payload = parse_bugsnag_payload(*text);
  if (!payload) {
    KESTRO_LOG_WARN(kBugsnagTarget, "Corrupt crash report file, deleting",
                    log::field("error", payload.error()));
    fs::remove(path, ec);  // a failure to delete is ignored
    return false;
  }
  if (Status sent = send_bugsnag_report(transport, *payload); !sent)
    return fail(std::move(sent).error().context("Failed to send crash report to Bugsnag"));
  if (!fs::remove(path, ec) || ec) {
    return fail(Error(ec ? ec.message() : "the file is gone")
                    .context("Failed to remove crash report file"));
  }
  return true;
}

Status start_pending_crash_report_task(app::BackgroundTasks& tasks, ReportTransport transport,
                                       fs::path log_folder) {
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
