/*
 * Sends the install registration and the heartbeat as forms through one shared helper, which logs
 * an error answer and reduces the outcome to a `Status`. The timer's tick builds on both calls: it
 * asks for a token, sends a heartbeat and, if the service has no install record, registers and
 * tries once more with that same token. Nothing is remembered between ticks, so each one starts
 * afresh from the token source.
 */
#include "kestro/api/app_install.h"

#include "core/log/log.h"
#include "kestro/api/error.h"
#include "kestro/api/request.h"
#include "kestro/api/response.h"

namespace kestro::api {
namespace {

constexpr std::string_view kInstallPath = "v1.0/user/apps/install";
constexpr std::string_view kHeartbeatPath = "v1.0/user/apps/heartbeat";

// Only an API failure is logged here; any other failure reaches the caller solely through the
// returned `Status`.
Status send_install_command(const ApiClient& client, std::string_view path,
                            std::string_view access_token, http::FormFields form,
                            std::string_view failure_message,
                            const runtime::CancellationToken& cancel) {
  http::Request request =
      with_bearer_auth(post_ordered_form_request(client, path, std::move(form)), access_token);
  ApiOutcome<Nothing> outcome = send_api_command(client, request, cancel);
  if (outcome.is_api_failure()) {
    // Read and logged before `outcome` is moved from below, because `error` may refer into it.
    const ApiError& error = outcome.api_failure().error;
    KESTRO_LOG(log::Level::Warn, kAppInstallTarget, failure_message,
               log::field("error_code", error.code), log::field("error_text", error.text));
  }
  return std::move(outcome).into_result().map([](Nothing) {});
}

}  // namespace

Status register_install(const ApiClient& client, std::string_view access_token,
                        std::string_view app_version, const runtime::CancellationToken& cancel) {
  log::Span span(log::Level::Info, kAppInstallTarget, "register_install",
                 {log::field("endpoint", kInstallPath), log::field("app_version", app_version)});
  return send_install_command(client, kInstallPath, access_token,
                              {{"app_id", std::string(kAppId)},
                               {"app_version", std::string(app_version)},
                               {"platform", std::string(kInstallPlatform)}},
                              "Failed to register app install", cancel);
}

Status send_heartbeat(const ApiClient& client, std::string_view access_token,
                      std::string_view app_version, const runtime::CancellationToken& cancel) {
  log::Span span(log::Level::Info, kAppInstallTarget, "send_heartbeat",
                 {log::field("endpoint", kHeartbeatPath), log::field("app_version", app_version)});
  return send_install_command(
      client, kHeartbeatPath, access_token,
      {{"app_id", std::string(kAppId)}, {"app_version", std::string(app_version)}},
      "Failed to send app heartbeat", cancel);
}

void heartbeat_tick(const ApiClient& client, const AccessTokenSource& current_token,
                    std::string_view app_version, const runtime::CancellationToken& cancel) {
  // Calling an empty `std::function` would throw, so a missing source counts as nobody being
  // signed in.
  std::optional<std::string> token = current_token ? current_token() : std::nullopt;
  if (!token) return;
  Status status = send_heartbeat(client, *token, app_version, cancel);
  if (status) return;
  const std::optional<KestroApiError> api_error = find_kestro_api_error(status.error());
  if (api_error && api_error->api_error.code == kCodeNoInstallRecord) {
    KESTRO_LOG_INFO(kAppInstallTarget, "No installation record found, re-registering before retry");
    // `status` is overwritten at each step, so the final warning reports the last failure: the
    // registration's if that failed, otherwise the second heartbeat's. There is no loop; a second
    // 245439 waits for the next tick.
    status = register_install(client, *token, app_version, cancel);
    if (status) status = send_heartbeat(client, *token, app_version, cancel);
    if (status) return;
  }
  // Only the display text: for an error answer it reads "API error {code}: {text}".
  KESTRO_LOG_WARN(kLoginTarget, "Failed to send app heartbeat",
                  log::field("error", status.error().message()));
}

}  // namespace kestro::api
