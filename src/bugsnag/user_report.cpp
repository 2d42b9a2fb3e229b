/*
 * Assembles the payload for a report written by the user and makes the random key that such a
 * report is grouped under. The builder does no I/O: settings, state, log lines and key are all
 * handed in by the caller. The key generator is separate, so the caller has to join the two.
 */
#include "bugsnag/user_report.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <random>

namespace kestro::bugsnag {

Payload build_user_report_payload(const ReportSettings& settings, const std::string& app_version,
                                  const std::string& os_version, const UserReportState& state,
                                  const std::string& description,
                                  std::vector<std::string> recent_lines,
                                  std::string grouping_hash) {
  // The metadata tree is built from the leaves up, since each finished value is moved into its
  // parent and must not be added to afterwards.
  json::Value app_state = json::Value::object();
  app_state.add("logLevel", state.log_level);
  app_state.add("mountState", state.mount_state);
  app_state.add("online", state.online);
  app_state.add("syncPaused", state.sync_paused);
  json::Value lines = json::Value::array();
  for (std::string& line : recent_lines) lines.push(std::move(line));
  json::Value logs = json::Value::object();
  logs.add("recentLines", std::move(lines));
  json::Value meta = json::Value::object();
  meta.add("appState", std::move(app_state));
  meta.add("logs", std::move(logs));

  Event event;
  // The user's description takes the message's place in a synthetic exception, and the empty
  // braces leave it without stack frames.
  event.exceptions.push_back(Exception{"UserReport", description, {}});
  event.severity = "warning";
  event.severity_reason.type = "userSpecifiedSeverity";
  event.user = state.user;
  event.app = App{app_version, std::string(kReleaseStage)};
  event.device = Device{std::string(kOsName), os_version, std::nullopt};
  event.meta_data = std::move(meta);
  event.unhandled = false;
  event.context = std::string(kUserReportContext);
  event.grouping_hash = std::move(grouping_hash);
  Payload payload;
  // The sender takes its key header from the payload, so this value ends up in both the body and
  // the header.
  payload.api_key = settings.api_key;
  payload.payload_version = std::string(kPayloadVersion);
  payload.notifier = Notifier{std::string(kNotifierName), app_version, settings.notifier_url};
  payload.events.push_back(std::move(event));
  return payload;
}

std::string new_grouping_hash() {
  std::array<std::uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // The system's random source failed; the key only has to differ between reports.
    std::random_device device;
    // Only the low eight bits of each drawn number are kept, one draw per byte.
    for (auto& b : bytes) b = static_cast<std::uint8_t>(device());
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 digit layout, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

}  // namespace kestro::bugsnag
