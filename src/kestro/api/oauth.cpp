/*
 * Runs the OAuth calls of the API client: authorize, code exchange, token refresh and revocation.
 * The usual order is oauth_authorize with a code challenge, then oauth_exchange_code with the
 * matching verifier, then oauth_refresh_token as tokens run out. The last two differ in their form
 * fields and log messages and share request_tokens for the rest. Except for revoke_token, which
 * reports nothing, each call ends in one of three ways: a value, an OAuthRejection with the
 * server's text, or a failure handed on to the caller. Nothing is stored here, so keeping tokens
 * is up to the caller.
 */
#include "kestro/api/oauth.h"

#include <fmt/format.h>

#include <chrono>

#include "core/log/log.h"
#include "kestro/api/http/form_encoding.h"
#include "kestro/api/request.h"
#include "kestro/api/response.h"

namespace kestro::api {
namespace {

constexpr std::string_view kAuthorizePath = "v1.0/oauth/authorize";
constexpr std::string_view kTokenPath = "v1.0/oauth/token";
constexpr std::string_view kRevokePath = "v1.0/oauth/revoke";

// Turns a lifetime in seconds into a point in time on the given clock, so 3600 read at 12:00 gives
// 13:00. A lifetime of 0 is accepted and gives the current time.
Result<time::UtcTime> expiry_after(const time::Clock& clock, std::uint64_t expires_in) {
  const time::UtcTime now = clock.utc_now();
  // The room left before the largest time UtcTime can hold. It is compared in whole seconds,
  // rounded down, so the addition at the end cannot pass that maximum.
  const auto limit = time::UtcTime::max() - now;
  // This bound is tested first, so the conversion to a signed count is made only for values that
  // do not exceed it.
  if (expires_in > kMaxExpiresInSeconds ||
      std::chrono::seconds(static_cast<std::int64_t>(expires_in)) >
          std::chrono::duration_cast<std::chrono::seconds>(limit)) {
    return fail(fmt::format("Token lifetime out of range: expires_in={}", expires_in));
  }
  return now + std::chrono::seconds(static_cast<std::int64_t>(expires_in));
}

// Steps shared by the exchange and the refresh, after the span is open.
OAuthOutcome<OAuthTokens> request_tokens(const ApiClient& client, const FormMap& form,
                                         std::string_view success_message,
                                         std::string_view failure_message,
                                         const runtime::CancellationToken& cancel,
                                         const time::Clock& clock) {
  http::Request request = post_form_request(client, kTokenPath, form);
  ApiOutcome<OAuthTokenApiResponse> outcome =
      send_api_request<OAuthTokenApiResponse>(client, request, cancel);
  // A failure is passed on without a log line here, whereas an answer in which the API reports an
  // error is logged and becomes a rejection. Both must be ruled out before value() is read.
  if (outcome.is_failure()) return outcome.failure();
  if (outcome.is_api_failure()) {
    const ApiError& error = outcome.api_failure().error;
    KESTRO_LOG(log::Level::Warn, kOAuthTarget, failure_message,
               log::field("error_code", error.code), log::field("error_text", error.text));
    return OAuthRejection{error.text};
  }
  OAuthTokenApiResponse& answer = outcome.value();
  // The clock is read after the answer has arrived, so the lifetime counts from then. An
  // out-of-range lifetime fails the whole call and the tokens received with it are dropped, before
  // any success is logged.
  Result<time::UtcTime> expires_at = expiry_after(clock, answer.expires_in);
  if (!expires_at) return std::move(expires_at).error();
  // Only the lifetime is logged; the tokens themselves must stay out of the log.
  KESTRO_LOG(log::Level::Debug, kOAuthTarget, success_message,
             log::field("expires_in", answer.expires_in));
  return OAuthTokens{std::move(answer.access_token), std::move(answer.refresh_token), *expires_at};
}

}  // namespace

OAuthOutcome<std::string> oauth_authorize(const ApiClient& client, std::string_view code_challenge,
                                          std::string_view state,
                                          const runtime::CancellationToken& cancel) {
  // The span needs a name: an unnamed temporary would end at once, while this one stays open until
  // the function returns and covers the request and its log lines.
  log::Span span(log::Level::Info, kOAuthTarget, "oauth_authorize",
                 {log::field("endpoint", kAuthorizePath)});
  http::Request request = get_json_request(client, kAuthorizePath);
  request.url = http::with_query(std::move(request.url),
                                 {{"client_id", std::string(kOAuthClientId)},
                                  {"code_challenge", std::string(code_challenge)},
                                  {"code_challenge_method", std::string(kOAuthChallengeMethod)},
                                  {"state", std::string(state)},
                                  {"redirect_uri", std::string(kOAuthRedirectUri)},
                                  {"scope", std::string(kOAuthScope)},
                                  {"response_format", std::string(kOAuthResponseFormat)}});
  ApiOutcome<OAuthAuthorizeApiResponse> outcome =
      send_api_request<OAuthAuthorizeApiResponse>(client, request, cancel);
  if (outcome.is_failure()) return outcome.failure();
  if (outcome.is_api_failure()) {
    const ApiError& error = outcome.api_failure().error;
    KESTRO_LOG_WARN(kOAuthTarget, "OAuth authorize failed", log::field("error_code", error.code),
                    log::field("error_text", error.text));
    return OAuthRejection{error.text};
  }
  KESTRO_LOG_DEBUG(kOAuthTarget, "OAuth authorize successful",
                   log::field("auth_request_id", outcome.value().auth_request_id));
  // The id is moved out last because the log line above still reads it.
  return std::move(outcome.value().auth_request_id);
}

// The code_verifier must be the secret from which the code_challenge given to oauth_authorize was
// derived, or the server refuses the code. The redirect_uri comes from the caller, while
// oauth_authorize sends kOAuthRedirectUri; OAuth expects the two to match.
OAuthOutcome<OAuthTokens> oauth_exchange_code(const ApiClient& client, std::string_view code,
                                              std::string_view code_verifier,
                                              std::string_view redirect_uri,
                                              const runtime::CancellationToken& cancel,
                                              const time::Clock& clock) {
  log::Span span(log::Level::Info, kOAuthTarget, "oauth_exchange_code",
                 {log::field("endpoint", kTokenPath)});
  const FormMap form = {{"grant_type", "authorization_code"},
                        {"code", std::string(code)},
                        {"code_verifier", std::string(code_verifier)},
                        {"redirect_uri", std::string(redirect_uri)},
                        {"client_id", std::string(kOAuthClientId)}};
  return request_tokens(client, form, "Token exchange successful", "Token exchange failed", cancel,
                        clock);
}

// The refresh token in the result is taken from the answer, not from the argument, so the caller
// should store the returned pair together.
OAuthOutcome<OAuthTokens> oauth_refresh_token(const ApiClient& client,
                                              std::string_view refresh_token,
                                              const runtime::CancellationToken& cancel,
                                              const time::Clock& clock) {
  log::Span span(log::Level::Info, kOAuthTarget, "oauth_refresh_token",
                 {log::field("endpoint", kTokenPath)});
  const FormMap form = {{"grant_type", "refresh_token"},
                        {"refresh_token", std::string(refresh_token)},
                        {"client_id", std::string(kOAuthClientId)}};
  return request_tokens(client, form, "Token refresh successful", "Token refresh failed", cancel,
                        clock);
}

// Sends through the HTTP client directly instead of send_api_request, so the answer is not
// interpreted. Callers cannot tell from the return whether the token was revoked. The call still
// waits for the exchange to end, and cancel is the way to cut that short.
void revoke_token(const ApiClient& client, std::string_view access_token,
                  const runtime::CancellationToken& cancel) {
  http::Request request =
      post_form_request(client, kRevokePath, {{"token", std::string(access_token)}});
  // Logout goes on whatever happens: neither a failure nor the answer is of interest.
  [[maybe_unused]] auto ignored = client.http().send(request, cancel);
}

}  // namespace kestro::api
