/*
 * Fetches the account of the token's owner with one authorised GET, takes the user record out of
 * its wrapper, and returns an `ApiOutcome`, so a caller can still tell an error answer from other
 * failures.
 */
#include "kestro/api/user.h"

#include "core/log/log.h"
#include "kestro/api/request.h"
#include "kestro/api/response.h"

namespace kestro::api {

ApiOutcome<UserDetails> get_user_details(const ApiClient& client, std::string_view access_token,
                                         const runtime::CancellationToken& cancel) {
  constexpr std::string_view kPath = "v1.0/user/me/details";
  log::Span span(log::Level::Info, kUserTarget, "get_user_details",
                 {log::field("endpoint", kPath)});
  http::Request request = with_bearer_auth(get_json_request(client, kPath), access_token);
  // The map runs on success only and moves `user` out of the wrapper; a failure keeps its kind and
  // content.
  ApiOutcome<UserDetails> outcome =
      send_api_request<ApiResponseUserMeDetails>(client, request, cancel)
          .map([](ApiResponseUserMeDetails&& details) { return std::move(details.user); });
  // An outcome that is neither a success nor an error answer is returned without a record here.
  if (outcome.is_success()) {
    KESTRO_LOG_DEBUG(kUserTarget, "User details retrieved",
                     log::field("user_id", outcome.value().id),
                     log::field("email", outcome.value().email_address));
  } else if (outcome.is_api_failure()) {
    KESTRO_LOG_WARN(kUserTarget, "Failed to get user details",
                    log::field("error_code", outcome.api_failure().error.code),
                    log::field("error_text", outcome.api_failure().error.text));
  }
  return outcome;
}

}  // namespace kestro::api
