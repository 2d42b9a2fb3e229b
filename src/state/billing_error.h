// The billing error the service last reported for a container. The kinds are the API client's
// classification of the billing codes (1688, 1695, 1696). Plain values; any thread.
#pragma once

#include <string>

#include "core/json/json.h"
#include "kestro/api/error.h"

namespace kestro::state {

using BillingErrorKind = api::BillingErrorKind;

// A billing error captured from an API response.
struct BillingError {
  BillingErrorKind kind = BillingErrorKind::SubscriptionRequired;
  // The error message from the API (may include usage details).
  std::string message;

  friend bool operator==(const BillingError&, const BillingError&) = default;

  // {"kind":"CreditLimitExceeded","message":"..."}, as the frontend receives it.
  static constexpr auto json_description() {
    return json::record<BillingError>("BillingError", json::field("kind", &BillingError::kind),
                                      json::field("message", &BillingError::message));
  }
};

}  // namespace kestro::state
