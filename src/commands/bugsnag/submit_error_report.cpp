/*
 * Sends a user's written error report together with a picture of the app at that moment.
 * submit_error_report loads the report settings, gathers the state, finds the log folder, builds
 * the payload from these and the recent log lines, and hands it to the sender. Settings, folder
 * and sending can each end the report with an error; an unreadable log level preference does not.
 */
#include "commands/bugsnag/submit_error_report.h"

#include <fmt/format.h>

#include <variant>

#include "bugsnag/os_version.h"
#include "bugsnag/recent_log_lines.h"
#include "bugsnag/report_settings.h"
#include "bugsnag/sender.h"
#include "bugsnag/user_report.h"
#include "core/json/debug.h"
#include "core/log/log.h"
#include "core/time/format.h"
#include "logging/log_level.h"
#include "state/mount_state.h"

namespace kestro::commands {
namespace {

constexpr std::string_view kTarget = "kestro_desktop_lib::commands::bugsnag";

// The mount state as a log line shows a state: "Unmounted", "Mounting",
// "Mounted { mount_path: "...", mounted_at: 2026-01-02T03:04:05.000006Z }" or
// "Error { message: "..." }".
std::string mount_state_text(const state::MountState& mount) {
  // One overload for each state; std::visit will not compile if an alternative is added without
  // one.
  struct Text {
    std::string operator()(const state::Unmounted&) const { return "Unmounted"; }
    std::string operator()(const state::Mounting&) const { return "Mounting"; }
    std::string operator()(const state::Mounted& m) const {
      // Doubled braces are fmt's escape for a literal brace. The path goes through debug_text,
      // which supplies the quotes, so none are written here.
      return fmt::format("Mounted {{ mount_path: {}, mounted_at: {} }}",
                         json::debug_text(m.mount_path), time::format_db_timestamp(m.mounted_at));
    }
    std::string operator()(const state::MountError& e) const {
      return fmt::format("Error {{ message: {} }}", json::debug_text(e.message));
    }
  };
  return std::visit(Text{}, mount);
}

// The values are read one after another, not under one lock, so a change in between can give a mix
// of old and new. When nobody is signed in, `user` keeps its default.
bugsnag::UserReportState gather_state(const CommandContext& context) {
  bugsnag::UserReportState state;
  if (auto auth = context.state().get_current_auth())
    state.user = bugsnag::User{auth->user_id, auth->user_email};
  state.mount_state = mount_state_text(context.state().read_mount_state());
  auto level = logging::load_log_level_preference(context.app.auth_stores().stores);
  // Falls back to "info" both when the load fails and when nothing is saved, so a broken settings
  // store does not block the report.
  state.log_level = level && *level ? **level : std::string("info");
  state.sync_paused = context.state().sync_paused().load();
  state.online = context.state().online()->load();
  return state;
}

}  // namespace

Status submit_error_report(const CommandContext& context, const std::string& description) {
  // Comes first so that a build or run without usable settings stops before any state or log lines
  // are collected. This failure goes to the caller without a log line here.
  KESTRO_ASSIGN_OR_RETURN(bugsnag::ReportSettings settings, bugsnag::load_report_settings());
  const bugsnag::UserReportState state = gather_state(context);
  const std::string os_version = bugsnag::get_os_version();
  auto folder = context.shell.app_log_dir();
  if (!folder) {
    KESTRO_LOG_ERROR(kTarget, "Failed to resolve app log directory for error report",
                     log::field("error", folder.error()));
    return fail(folder.error().message());
  }
  // The grouping hash is made anew on every call, so it is not derived from the description or the
  // state.
  bugsnag::Payload payload = bugsnag::build_user_report_payload(
      settings, context.app.package_version(), os_version, state, description,
      bugsnag::collect_recent_log_lines(*folder), bugsnag::new_grouping_hash());
  // The transport holds a pointer to the app's clock, which has to stay alive until sending ends.
  const bugsnag::ReportTransport transport{context.app.api().http(), settings.notify_url,
                                           &context.app.clock()};
  // The full error goes to the log, while the caller gets only its message. Success is logged and
  // returned only after the sender has reported it.
  if (Status sent = bugsnag::send_bugsnag_report(transport, payload); !sent) {
    KESTRO_LOG_ERROR(kTarget, "Failed to submit user error report to Bugsnag",
                     log::field("error", sent.error()));
    return fail(sent.error().message());
  }
  KESTRO_LOG_INFO(kTarget, "User error report submitted to Bugsnag");
  return ok();
}

}  // namespace kestro::commands
