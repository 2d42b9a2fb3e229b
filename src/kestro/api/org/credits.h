// The credit usage of one organisation in its current billing period
// ("v1.0/org/<id>/billing/usage/limits/credits/").
//
// `CreditUsageResponse` and its three nested records are read strictly: every member is
// required, integers must be JSON integers in their range (a decimal string fails), flags JSON
// booleans. `over_free_allowance` may also come as `over_limit` and `free_credit_allowance`
// as `credit_limit`; both keys at once fail with a duplicate-field error.
//
// `get_credit_usage` blocks until the answer is read or `cancel` is cancelled; any thread. It
// tells three outcomes apart: the record, the service's error record unchanged (so the
// caller can read its code), and any other failure. The organisation id is encoded as one
// path segment; an id that cannot be one ("", ".", "..") fails before anything is sent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/runtime/cancellation_token.h"
#include "kestro/api/api_client.h"
#include "kestro/api/outcome.h"

namespace kestro::api {

inline constexpr std::string_view kCreditsTarget = "kestro_desktop_lib::kestro::api::credits";

struct CreditUsageDetail {
  std::int64_t credits_used = 0;
  std::int64_t free_credit_allowance = 0;
  std::int64_t credits_remaining = 0;
  double usage_percentage = 0.0;

  friend bool operator==(const CreditUsageDetail&, const CreditUsageDetail&) = default;

  static constexpr auto json_description() {
    using D = CreditUsageDetail;
    return json::record<D>(
        "CreditUsageDetail", json::field("credits_used", &D::credits_used),
        json::field("free_credit_allowance", &D::free_credit_allowance).alias("credit_limit"),
        json::field("credits_remaining", &D::credits_remaining),
        json::field("usage_percentage", &D::usage_percentage));
  }
};

struct CreditPeriod {
  std::string start{};
  std::string end{};
  std::int32_t days_total = 0;
  std::int32_t days_elapsed = 0;
  std::int32_t days_remaining = 0;

  friend bool operator==(const CreditPeriod&, const CreditPeriod&) = default;

  static constexpr auto json_description() {
    using P = CreditPeriod;
    return json::record<P>("CreditPeriod", json::field("start", &P::start),
                           json::field("end", &P::end), json::field("days_total", &P::days_total),
                           json::field("days_elapsed", &P::days_elapsed),
                           json::field("days_remaining", &P::days_remaining));
  }
};

struct CreditRenewal {
  std::int32_t interval_days = 0;
  std::string next_renewal{};

  friend bool operator==(const CreditRenewal&, const CreditRenewal&) = default;

  static constexpr auto json_description() {
    return json::record<CreditRenewal>("CreditRenewal",
                                       json::field("interval_days", &CreditRenewal::interval_days),
                                       json::field("next_renewal", &CreditRenewal::next_renewal));
  }
};

struct CreditUsageResponse {
  bool credit_limits_enabled = false;
  bool over_free_allowance = false;
  std::string plan{};
  CreditUsageDetail usage{};
  CreditPeriod period{};
  CreditRenewal renewal{};

  friend bool operator==(const CreditUsageResponse&, const CreditUsageResponse&) = default;

  static constexpr auto json_description() {
    using R = CreditUsageResponse;
    return json::record<R>(
        "CreditUsageResponse", json::field("credit_limits_enabled", &R::credit_limits_enabled),
        json::field("over_free_allowance", &R::over_free_allowance).alias("over_limit"),
        json::field("plan", &R::plan), json::field("usage", &R::usage),
        json::field("period", &R::period), json::field("renewal", &R::renewal));
  }
};

// The request path of `org_id`'s credit usage, the id encoded as one segment.
Result<std::string> credit_usage_path(std::string_view org_id);

// An error answer is logged at DEBUG "Failed to get credit usage" and returned as the API
// failure; other failures come back unchanged.
ApiOutcome<CreditUsageResponse> get_credit_usage(const ApiClient& client,
                                                 std::string_view access_token,
                                                 std::string_view org_id,
                                                 const runtime::CancellationToken& cancel = {});

}  // namespace kestro::api
