/*
 * Replaces an access token that the service refused, with one caller at a time doing the work. A
 * caller first waits for the refresh lock, then compares its failed token with the current sign-in
 * to see whether a request is still needed. New tokens pass two checks: a compare-and-swap into
 * memory, then a second look under the stored-auth lock before they are saved.
 */
#include "session/token_refresh.h"

#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "authorization/store.h"
#include "core/log/log.h"
#include "kestro/api/oauth.h"

namespace kestro::session {

const char* to_string(RefreshOutcome outcome) {
  switch (outcome) {
    case RefreshOutcome::Refreshed:
      return "Refreshed";
    case RefreshOutcome::AlreadyRefreshed:
      return "AlreadyRefreshed";
    case RefreshOutcome::Rejected:
      return "Rejected";
    case RefreshOutcome::NetworkError:
      return "NetworkError";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new outcome lacks a case.
  return "Unknown";
}

RefreshOutcome refresh_after_unauthorized(const app::AppHandle& app,
                                          std::string_view failed_token) {
  state::AppState& state = app.state();
  // Held until return, so a waiting caller sees the finished result. If two tasks fail with token
  // A and the first installs B, the second finds B here, which differs from A, and sends no
  // request.
  runtime::FifoGuard single_flight(state.token_refresh_lock());

  // This copy is both the source of the refresh token and the expected value of the later swap, so
  // a change during the request is noticed.
  const std::optional<authorization::StoredAuth> snapshot = state.get_current_auth();
  if (!snapshot) {
    KESTRO_LOG_DEBUG(kTokenRefreshTarget, "Already logged out, nothing to refresh");
    return RefreshOutcome::Rejected;
  }
  if (snapshot->auth_token != failed_token) {
    KESTRO_LOG_DEBUG(kTokenRefreshTarget, "Token already refreshed by another task");
    return RefreshOutcome::AlreadyRefreshed;
  }
  if (snapshot->refresh_token.empty()) {
    KESTRO_LOG_WARN(kTokenRefreshTarget, "No refresh token available, cannot refresh");
    return RefreshOutcome::Rejected;
  }

  KESTRO_LOG_INFO(kTokenRefreshTarget, "Attempting 401-triggered token refresh");
  api::OAuthOutcome<api::OAuthTokens> outcome = api::oauth_refresh_token(
      app.api(), snapshot->refresh_token, app.shutdown_token(), app.clock());

  if (auto* tokens = std::get_if<api::OAuthTokens>(&outcome)) {
    // The token reply supplies only the tokens and the expiry; the user's id and email carry over
    // from the snapshot.
    authorization::StoredAuth next{std::move(tokens->access_token), tokens->expires_at,
                                   snapshot->user_id, snapshot->user_email,
                                   std::move(tokens->refresh_token)};
    if (!state.replace_auth_if_unchanged(snapshot, next)) {
      KESTRO_LOG_WARN(kTokenRefreshTarget,
                      "Login state changed during refresh, discarding refreshed token");
      return RefreshOutcome::AlreadyRefreshed;
    }
    {
      // Stored only while it is still the current sign-in: a logout that ended the session
      // since the swap above has cleared the stores, and they stay cleared.
      std::lock_guard stored(state.stored_auth_lock());
      // Logout clears the stores and the in-memory sign-in under this same lock, so the comparison
      // stays valid against a logout until the save is done.
      if (state.get_current_auth() != next) {
        KESTRO_LOG_DEBUG(kTokenRefreshTarget,
                         "Logged out during refresh, refreshed auth not stored");
        return RefreshOutcome::AlreadyRefreshed;
      }
      if (Status saved = authorization::persist_stored_auth(app.auth_stores(), next); !saved) {
        // The new sign-in is used in memory; the stores keep the old one until the next save.
        KESTRO_LOG_WARN(kTokenRefreshTarget, "Failed to persist refreshed auth",
                        log::field("error", saved.error()));
      }
    }
    KESTRO_LOG_INFO(kTokenRefreshTarget, "401-triggered token refresh succeeded");
    return RefreshOutcome::Refreshed;
  }
  if (auto* rejection = std::get_if<api::OAuthRejection>(&outcome)) {
    KESTRO_LOG_WARN(kTokenRefreshTarget, "Refresh token rejected, auth expired",
                    log::field("reason", rejection->text));
    // Nobody listening is not this call's failure: the outcome tells the caller the same.
    (void)app.emit_event("auth-expired");
    return RefreshOutcome::Rejected;
  }
  // Tokens and rejection have both returned above, so the outcome is read as the remaining
  // alternative, an Error.
  KESTRO_LOG_WARN(kTokenRefreshTarget, "Token refresh network error",
                  log::field("error", std::get<Error>(outcome)));
  return RefreshOutcome::NetworkError;
}

}  // namespace kestro::session
