// The billing error the service last reported for a container.
//
// `BillingErrorKind` is what the API client maps the billing codes to (1688, 1695, 1696); it
// lives here, below the API client, because the container state keeps it and the API client
// builds on the state. Plain values; any thread.
#pragma once

#include <string>
#include <string_view>

namespace kestro::state {

enum class BillingErrorKind {
  SubscriptionRequired,
  SubscriptionUpgradeRequired,
  CreditLimitExceeded,
};

// "SubscriptionRequired", ...
std::string_view to_string(BillingErrorKind kind);

// A billing error captured from an API response.
struct BillingError {
  BillingErrorKind kind = BillingErrorKind::SubscriptionRequired;
  // The error message from the API (may include usage details).
  std::string message;

  friend bool operator==(const BillingError&, const BillingError&) = default;
};

}  // namespace kestro::state
