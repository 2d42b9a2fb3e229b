/*
 * Formats the service's error records, wraps them as typed causes of general errors and finds them
 * again, and maps billing codes to their kind, name and description. Both wrappers keep the whole
 * record and differ only in the message.
 */
#include "kestro/api/error.h"

#include <fmt/format.h>

namespace kestro::api {

std::string KestroApiError::display() const {
  return fmt::format("API error {}: {}", api_error.code, api_error.text);
}

std::string KestroApiError::debug() const { return json::debug_text(*this); }

std::string debug_text(const ApiError& error) { return json::debug_text(error); }

Error to_error(KestroApiError error) {
  // Built first, since the record is moved into the cause on the next line.
  std::string message = error.display();
  return Error::with_cause(std::move(message), std::move(error));
}

Error to_plain_error(KestroApiError error) {
  // The message shows only the inner record; the HTTP status is kept in the cause.
  std::string message = "API error: " + debug_text(error.api_error);
  return Error::with_cause(std::move(message), std::move(error));
}

std::optional<KestroApiError> find_kestro_api_error(const Error& error) {
  // Returns a copy, so the result may outlive `error`.
  if (const auto* found = error.find<KestroApiError>()) return *found;
  return std::nullopt;
}

std::string_view description(BillingErrorKind kind) {
  switch (kind) {
    case BillingErrorKind::SubscriptionRequired:
      return "1688 — no active subscription or free-tier credits exhausted.";
    case BillingErrorKind::SubscriptionUpgradeRequired:
      return "1695 — feature requires a higher-tier plan.";
    case BillingErrorKind::CreditLimitExceeded:
      return "1696 — free-tier credit limit exceeded.";
  }
  return "";
}

std::string_view to_string(BillingErrorKind kind) {
  static constexpr auto kDescription = json_description(json::Type<BillingErrorKind>{});
  return kDescription.name_of(kind).value_or("?");
}

std::optional<BillingErrorKind> billing_error_kind(std::int64_t code) {
  switch (code) {
    case kCodeSubscriptionRequired:
      return BillingErrorKind::SubscriptionRequired;
    case kCodeSubscriptionUpgradeRequired:
      return BillingErrorKind::SubscriptionUpgradeRequired;
    case kCodeCreditLimitExceeded:
      return BillingErrorKind::CreditLimitExceeded;
    default:
      // Authentication codes such as 10008 end here too, so callers test those separately.
      return std::nullopt;
  }
}

}  // namespace kestro::api
