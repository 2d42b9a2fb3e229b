/*
 * Turns the outcome of a token refresh into either a token to retry with or none. The token is
 * read from the application state after the refresh, not taken from the refresh call.
 */
#include "sync/nodes/auth_retry.h"

#include "core/log/log.h"
#include "session/token_refresh.h"
#include "sync/nodes/node_container.h"

namespace kestro::sync {

std::optional<std::string> current_auth_token(const app::AppHandle& app) {
  std::optional<authorization::StoredAuth> auth = app.state().get_current_auth();
  if (!auth) return std::nullopt;
  return std::move(auth->auth_token);
}

std::optional<std::string> retry_sync_after_auth_error(const app::AppHandle& app,
                                                       std::string_view failing_token) {
  KESTRO_LOG_WARN(kAuthTarget, "Sync received auth error, attempting token refresh");
  switch (session::refresh_after_unauthorized(app, failing_token)) {
    case session::RefreshOutcome::Refreshed:
    // Another caller may have replaced the failing token already; the stored one is then just as
    // good for a retry.
    case session::RefreshOutcome::AlreadyRefreshed:
      KESTRO_LOG_INFO(kAuthTarget, "Token refreshed, retrying sync");
      // Can still be empty if the sign-in ended after the refresh.
      return current_auth_token(app);
    case session::RefreshOutcome::Rejected:
      KESTRO_LOG_WARN(kAuthTarget, "Auth expired during sync retry");
      return std::nullopt;
    case session::RefreshOutcome::NetworkError:
      break;
  }
  KESTRO_LOG_WARN(kAuthTarget, "Token refresh failed during sync retry");
  return std::nullopt;
}

}  // namespace kestro::sync
