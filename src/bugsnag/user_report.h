// The user's error report from the troubleshooting page: the payload (user-report column of
// payload.h) built from what the command gathered, and the grouping key that keeps every
// user report in a group of its own.
//
// Pure except `new_grouping_hash`, which reads the operating system's random source. Any
// thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bugsnag/payload.h"
#include "bugsnag/report_settings.h"

namespace kestro::bugsnag {

inline constexpr std::string_view kUserReportContext = "Troubleshooting page";

// The application's state at the time of the report (the "appState" tab and the user).
struct UserReportState {
  std::optional<User> user;  // none while nobody is signed in
  std::string log_level;     // the saved preference, or "info"
  std::string mount_state;   // the mount state's debug text
  bool online = false;
  bool sync_paused = false;
};

Payload build_user_report_payload(const ReportSettings& settings, const std::string& app_version,
                                  const std::string& os_version, const UserReportState& state,
                                  const std::string& description,
                                  std::vector<std::string> recent_lines, std::string grouping_hash);

// A random UUID of version 4, lowercase and hyphenated.
std::string new_grouping_hash();

}  // namespace kestro::bugsnag
