// The service's error records and how the rest of the system finds them.
//
// `ApiError` is the error object of an error answer ({"result":false,"error":{...}}), read
// from an already parsed answer: members in any order, unknown members ignored, "code" as a
// number or a decimal string, the array form of the four values accepted. `KestroApiError` is
// an `ApiError` together with the answer's HTTP status; endpoint calls that turn an error answer
// into a general error attach it as the error's typed cause (`to_error`), so callers find it
// under any context added later (`find_kestro_api_error`).
//
// `BillingErrorKind` names the three billing codes; callers classifying an error answer test
// these before the authentication codes.
//
// Plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/error.h"
#include "core/json/json.h"

namespace kestro::api {

// Service codes the client tells apart; every other code is only logged and passed on.
inline constexpr std::int64_t kCodeSubscriptionRequired = 1688;
inline constexpr std::int64_t kCodeSubscriptionUpgradeRequired = 1695;
inline constexpr std::int64_t kCodeCreditLimitExceeded = 1696;
inline constexpr std::int64_t kCodeAuthTokenRejected = 10008;
inline constexpr std::int64_t kCodeAuthTokenExpired = 10011;
inline constexpr std::int64_t kCodeUploadSessionInvalid = 10507;
inline constexpr std::int64_t kCodeFinal = 164299;
inline constexpr std::int64_t kCodeListingCursorInvalid = 175408;
inline constexpr std::int64_t kCodeNoInstallRecord = 245439;

// 10008 and 10011: the access token is no longer accepted.
constexpr bool is_auth_failure_code(std::int64_t code) {
  return code == kCodeAuthTokenRejected || code == kCodeAuthTokenExpired;
}

struct ApiError {
  std::int64_t code = 0;
  std::string text;
  std::optional<std::string> documentation_url;
  std::optional<std::string> resource;

  static constexpr auto json_description() {
    return json::record<ApiError>(
        "ApiError", json::field("code", &ApiError::code).read_with(json::number_or_string_i64),
        json::field("text", &ApiError::text),
        json::field("documentation_url", &ApiError::documentation_url),
        json::field("resource", &ApiError::resource));
  }
  friend bool operator==(const ApiError&, const ApiError&) = default;
};

// The body of an error answer.
struct ApiErrorResponse {
  ApiError error;

  static constexpr auto json_description() {
    return json::record<ApiErrorResponse>("ApiErrorResponse",
                                          json::field("error", &ApiErrorResponse::error));
  }
};

struct KestroApiError {
  ApiError api_error;
  std::optional<std::uint16_t> http_status;

  static constexpr auto json_description() {
    return json::record<KestroApiError>("KestroApiError",
                                        json::field("api_error", &KestroApiError::api_error),
                                        json::field("http_status", &KestroApiError::http_status));
  }
  friend bool operator==(const KestroApiError&, const KestroApiError&) = default;

  // "API error 1696: Credit limit exceeded".
  std::string display() const;
  // "KestroApiError { api_error: ApiError { code: 1696, ... }, http_status: Some(402) }".
  std::string debug() const;
};

// "ApiError { code: 1696, text: \"...\", documentation_url: None, resource: None }".
std::string debug_text(const ApiError& error);

// A general error whose message is the display text and whose typed cause is `error`.
Error to_error(KestroApiError error);

// The plain form the list calls answer: "API error: " and the record's debug text, with the
// record kept as its cause (a caller can still tell a refused token).
Error to_plain_error(KestroApiError error);

// The `KestroApiError` inside `error` (its own cause or any cause below it), if any.
std::optional<KestroApiError> find_kestro_api_error(const Error& error);

// Categorises the three billing error codes.
enum class BillingErrorKind {
  SubscriptionRequired,         // 1688
  SubscriptionUpgradeRequired,  // 1695
  CreditLimitExceeded,          // 1696
};

// The type's description text, and each variant's, as published to the frontend.
inline constexpr std::string_view kBillingErrorKindDescription =
    "Categorises the three billing error codes.";
std::string_view description(BillingErrorKind kind);
// The variant's name ("CreditLimitExceeded").
std::string_view to_string(BillingErrorKind kind);

constexpr auto json_description(json::Type<BillingErrorKind> /*unused*/) {
  return json::string_enum<BillingErrorKind>(
      "BillingErrorKind",
      {std::pair{BillingErrorKind::SubscriptionRequired, std::string_view("SubscriptionRequired")},
       std::pair{BillingErrorKind::SubscriptionUpgradeRequired,
                 std::string_view("SubscriptionUpgradeRequired")},
       std::pair{BillingErrorKind::CreditLimitExceeded, std::string_view("CreditLimitExceeded")}});
}

// 1688, 1695 and 1696 map to their variants; every other code to nothing.
std::optional<BillingErrorKind> billing_error_kind(std::int64_t code);

}  // namespace kestro::api
