// Credit usage snapshot for an organization, fetched from the billing API.
//
// JSON form: an object of the fields in declared order; `usage_percentage` is null when it is
// not finite. Plain value; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "core/json/json.h"

namespace kestro::state {

struct CreditUsage {
  std::string org_id;
  bool credit_limits_enabled = false;
  bool over_free_allowance = false;
  std::string plan;
  std::int64_t credits_used = 0;
  std::int64_t free_credit_allowance = 0;
  std::int64_t credits_remaining = 0;
  double usage_percentage = 0.0;
  std::string period_end;
  std::int32_t days_remaining = 0;

  friend bool operator==(const CreditUsage&, const CreditUsage&) = default;

  static constexpr auto json_description() {
    return json::record<CreditUsage>(
        "CreditUsage", json::field("org_id", &CreditUsage::org_id),
        json::field("credit_limits_enabled", &CreditUsage::credit_limits_enabled),
        json::field("over_free_allowance", &CreditUsage::over_free_allowance),
        json::field("plan", &CreditUsage::plan),
        json::field("credits_used", &CreditUsage::credits_used),
        json::field("free_credit_allowance", &CreditUsage::free_credit_allowance),
        json::field("credits_remaining", &CreditUsage::credits_remaining),
        json::field("usage_percentage", &CreditUsage::usage_percentage),
        json::field("period_end", &CreditUsage::period_end),
        json::field("days_remaining", &CreditUsage::days_remaining));
  }
};

}  // namespace kestro::state
