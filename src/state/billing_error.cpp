/*
 * Turns a billing error kind into its enumerator's name, with SubscriptionRequired as the answer
 * for a value that no case names.
 */
#include "state/billing_error.h"

namespace kestro::state {

std::string_view to_string(BillingErrorKind kind) {
  switch (kind) {
    case BillingErrorKind::SubscriptionRequired:
      return "SubscriptionRequired";
    case BillingErrorKind::SubscriptionUpgradeRequired:
      return "SubscriptionUpgradeRequired";
    case BillingErrorKind::CreditLimitExceeded:
      return "CreditLimitExceeded";
  }
  return "SubscriptionRequired";
}

}  // namespace kestro::state
