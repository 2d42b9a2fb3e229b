// The OAuth calls of the sign-in (authorization code with PKCE S256, a public client without
// secret): the authorization request, the code exchange, the token refresh and the revoke.
//
// None of them carries a bearer header. The token answers are secret payloads: no log event
// of these calls carries a token, a code or a verifier. Outcomes tell a rejection by the
// service (`OAuthRejection`, only the service's text kept) from a failure (a general error,
// as `send_api_request` returned it). Nothing is retried here.
//
// Each call blocks until the answer is read or `cancel` is cancelled; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error/error.h"
#include "core/json/json.h"
#include "core/runtime/cancellation_token.h"
#include "core/time/clock.h"
#include "kestro/api/api_client.h"

namespace kestro::api {

inline constexpr std::string_view kOAuthTarget = "kestro_desktop_lib::kestro::api::oauth";

inline constexpr std::string_view kOAuthClientId = "kestro-desktop";
inline constexpr std::string_view kOAuthRedirectUri = "kestro://callback";
inline constexpr std::string_view kOAuthChallengeMethod = "S256";
inline constexpr std::string_view kOAuthScope = "user";
inline constexpr std::string_view kOAuthResponseFormat = "json";

// The largest `expires_in` whose milliseconds fit a signed 64-bit integer.
inline constexpr std::uint64_t kMaxExpiresInSeconds = 9223372036854775;

struct OAuthAuthorizeApiResponse {
  std::string auth_request_id;
  std::optional<std::string> client_name;
  std::optional<std::string> scope;
  std::optional<std::string> agent_name;

  static constexpr auto json_description() {
    return json::record<OAuthAuthorizeApiResponse>(
        "OAuthAuthorizeApiResponse",
        json::field("auth_request_id", &OAuthAuthorizeApiResponse::auth_request_id),
        json::field("client_name", &OAuthAuthorizeApiResponse::client_name),
        json::field("scope", &OAuthAuthorizeApiResponse::scope),
        json::field("agent_name", &OAuthAuthorizeApiResponse::agent_name));
  }
};

struct OAuthTokenApiResponse {
  // Nothing of this answer's content is logged.
  static constexpr bool kSecretPayload = true;

  std::string access_token;
  std::string token_type;
  std::uint64_t expires_in = 0;
  std::string refresh_token;
  std::optional<std::string> scope;
  std::optional<std::string> scopes;
  std::optional<std::string> agent_name;

  static constexpr auto json_description() {
    return json::record<OAuthTokenApiResponse>(
        "OAuthTokenApiResponse", json::field("access_token", &OAuthTokenApiResponse::access_token),
        json::field("token_type", &OAuthTokenApiResponse::token_type),
        json::field("expires_in", &OAuthTokenApiResponse::expires_in)
            .read_with(json::number_or_string_u64),
        json::field("refresh_token", &OAuthTokenApiResponse::refresh_token),
        json::field("scope", &OAuthTokenApiResponse::scope),
        json::field("scopes", &OAuthTokenApiResponse::scopes),
        json::field("agent_name", &OAuthTokenApiResponse::agent_name));
  }
};

// What the exchange and the refresh return. Holds secrets: never log it.
struct OAuthTokens {
  std::string access_token;
  std::string refresh_token;
  time::UtcTime expires_at;
};

// The service refused the call; only its text is kept.
struct OAuthRejection {
  std::string text;
};

template <class T>
using OAuthOutcome = std::variant<T, OAuthRejection, Error>;

// GET "v1.0/oauth/authorize" with the seven query members in their fixed order; the
// `auth_request_id` of the answer.
OAuthOutcome<std::string> oauth_authorize(const ApiClient& client, std::string_view code_challenge,
                                          std::string_view state,
                                          const runtime::CancellationToken& cancel = {});

// POST "v1.0/oauth/token" with grant_type "authorization_code". `expires_at` is `clock`'s UTC
// time when the answer has been read plus `expires_in`; an `expires_in` beyond
// `kMaxExpiresInSeconds` or a time beyond the representable range is a failure.
OAuthOutcome<OAuthTokens> oauth_exchange_code(const ApiClient& client, std::string_view code,
                                              std::string_view code_verifier,
                                              std::string_view redirect_uri,
                                              const runtime::CancellationToken& cancel = {},
                                              const time::Clock& clock = time::system_clock());

// POST "v1.0/oauth/token" with grant_type "refresh_token"; the answer's new refresh token
// replaces the old one.
OAuthOutcome<OAuthTokens> oauth_refresh_token(const ApiClient& client,
                                              std::string_view refresh_token,
                                              const runtime::CancellationToken& cancel = {},
                                              const time::Clock& clock = time::system_clock());

// POST "v1.0/oauth/revoke" with the access token; waits for the status line and ignores
// everything else (a failure to send, any answer). Never fails from the caller's side.
void revoke_token(const ApiClient& client, std::string_view access_token,
                  const runtime::CancellationToken& cancel = {});

}  // namespace kestro::api
