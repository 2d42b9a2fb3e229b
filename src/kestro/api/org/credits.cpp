/*
 * Reads one organisation's credit usage. The id becomes a path, the path a GET request with the
 * bearer token, and the outcome is logged at DEBUG and handed back as it came.
 */
#include "kestro/api/org/credits.h"

#include "core/log/log.h"
#include "kestro/api/request.h"
#include "kestro/api/response.h"

namespace kestro::api {

// The id "42" gives "v1.0/org/42/billing/usage/limits/credits/". When `path_segment` refuses the
// id, the macro returns its error from here.
Result<std::string> credit_usage_path(std::string_view org_id) {
  KESTRO_ASSIGN_OR_RETURN(std::string segment, path_segment(org_id));
  return "v1.0/org/" + segment + "/billing/usage/limits/credits/";
}

ApiOutcome<CreditUsageResponse> get_credit_usage(const ApiClient& client,
                                                 std::string_view access_token,
                                                 std::string_view org_id,
                                                 const runtime::CancellationToken& cancel) {
  Result<std::string> path = credit_usage_path(org_id);
  // A refused id ends here as the general failure alternative, before the span opens or a request
  // exists.
  if (!path) return std::move(path).error();
  log::Span span(log::Level::Info, kCreditsTarget, "get_credit_usage",
                 {log::field("endpoint", *path), log::field("org_id", org_id)});
  http::Request request = with_bearer_auth(get_json_request(client, *path), access_token);
  ApiOutcome<CreditUsageResponse> outcome =
      send_api_request<CreditUsageResponse>(client, request, cancel);
  // A general failure matches neither branch, so it is returned without a log line from this
  // function.
  if (outcome.is_success()) {
    KESTRO_LOG_DEBUG(kCreditsTarget, "Credit usage retrieved", log::field("org_id", org_id),
                     log::field("over_free_allowance", outcome.value().over_free_allowance),
                     log::field("usage_pct", outcome.value().usage.usage_percentage));
  } else if (outcome.is_api_failure()) {
    const ApiError& error = outcome.api_failure().error;
    KESTRO_LOG_DEBUG(kCreditsTarget, "Failed to get credit usage", log::field("org_id", org_id),
                     log::field("error_code", error.code), log::field("error_text", error.text));
  }
  return outcome;
}

}  // namespace kestro::api
