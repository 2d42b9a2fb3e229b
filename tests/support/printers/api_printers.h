// Failure messages name the service API's billing error kinds
// ("BillingErrorKind::CreditLimitExceeded") instead of dumping their bytes; include this header in
// a test that compares them.
#pragma once

#include <ostream>

#include "kestro/api/error.h"

namespace kestro::api {

inline void PrintTo(BillingErrorKind kind, std::ostream* os) {
  switch (kind) {
    case BillingErrorKind::SubscriptionRequired:
      *os << "BillingErrorKind::SubscriptionRequired";
      return;
    case BillingErrorKind::SubscriptionUpgradeRequired:
      *os << "BillingErrorKind::SubscriptionUpgradeRequired";
      return;
    case BillingErrorKind::CreditLimitExceeded:
      *os << "BillingErrorKind::CreditLimitExceeded";
      return;
  }
  *os << "BillingErrorKind(" << static_cast<int>(kind) << ")";
}

}  // namespace kestro::api
