/*
 * Fetches the user's share list with one authorised GET and folds the three possible outcomes of
 * the call into a plain Result. The caller sees either the whole list or an error.
 */
#include "kestro/api/share/share.h"

#include "core/log/log.h"
#include "kestro/api/request.h"
#include "kestro/api/response.h"

namespace kestro::api {

Result<UserSharesResponse> user_shares(const ApiClient& client, std::string_view access_token,
                                       const runtime::CancellationToken& cancel) {
  log::Span span(log::Level::Info, kShareTarget, "user_shares",
                 {log::field("endpoint", kUserSharesPath)});
  http::Request request = with_bearer_auth(get_json_request(client, kUserSharesPath), access_token);
  ApiOutcome<UserSharesResponse> outcome =
      send_api_request<UserSharesResponse>(client, request, cancel);
  if (outcome.is_success()) {
    KESTRO_LOG_DEBUG(kShareTarget, "Shares retrieved",
                     log::field("share_count", outcome.value().shares.size()));
    return std::move(outcome).value();
  }
  // The reference points into outcome, which must stay alive and unmoved until the return.
  if (outcome.is_api_failure()) {
    const ApiError& error = outcome.api_failure().error;
    KESTRO_LOG_WARN(kShareTarget, "Failed to get shares", log::field("error_code", error.code),
                    log::field("error_text", error.text));
    return fail(to_plain_error(outcome.api_failure().to_kestro_api_error()));
  }
  // Neither success nor API failure is left, so outcome holds a general error here.
  return fail(outcome.failure());
}

}  // namespace kestro::api
