// The service's error records: reading, written and debug forms, the lookup through context
// messages, and the billing codes.
#include "kestro/api/error.h"

#include <gtest/gtest.h>

#include "support/printers/api_printers.h"

namespace kestro::api {
namespace {

// Letting the last duplicate win is needed for the record below that repeats its code: 1 is
// followed by 42, and 42 is kept.
Result<ApiError> read_error(std::string_view text) {
  return json::read_text<ApiError>(text, json::ParseOptions{json::DuplicateKeys::LastWins});
}

TEST(ApiErrorRecord, ReadsTheFormsTheServiceSends) {
  struct Case {
    const char* text;
    std::int64_t code;
    std::optional<std::string> resource;
  };
  // The code may be a number or text holding one, may be negative, and may stand anywhere in the
  // object. A null resource reads like an absent one, and unknown members are skipped. In the
  // array form position decides: code, text, documentation_url, resource, so the null in third
  // place is the missing address and "r" the resource.
  const Case cases[] = {
      {R"({"code":1696,"text":"t"})", 1696, std::nullopt},
      {R"({"code":"1696","text":"t","resource":null})", 1696, std::nullopt},
      {R"({"text":"t","resource":"r","code":-7,"other":[1]})", -7, "r"},
      {R"(["1696","t",null,"r"])", 1696, "r"},
      {R"({"code":1,"code":42,"text":"t"})", 42, std::nullopt},
  };
  for (const Case& c : cases) {
    auto error = read_error(c.text);
    ASSERT_TRUE(error) << c.text << ": " << error.error().message();
    EXPECT_EQ(error->code, c.code) << c.text;
    EXPECT_EQ(error->text, "t");
    EXPECT_EQ(error->resource, c.resource) << c.text;
    EXPECT_EQ(error->documentation_url, std::nullopt);
  }
}

TEST(ApiErrorRecord, RefusesCodesThatAreNotIntegersAndAMissingText) {
  // 1696.0 is refused although its value is whole, since a code must be written as an integer.
  // Text is accepted first and then converted, which is why "16x" fails with a message about
  // digits and not about the type. The last record has a valid code, so the missing text alone
  // refuses it.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"code":1696.0,"text":"t"})", "invalid type: floating point `1696.0`, expected i64"},
      {R"({"code":true,"text":"t"})", "expected number or string, got: true"},
      {R"({"code":null,"text":"t"})", "expected number or string, got: null"},
      {R"({"code":"16x","text":"t"})", "invalid digit found in string"},
      {R"({"code":1})", "missing field `text`"},
  };
  for (const auto& [text, message] : cases) {
    auto error = read_error(text);
    ASSERT_FALSE(error) << text;
    EXPECT_EQ(error.error().message(), message) << text;
  }
}

TEST(ApiErrorRecord, WrittenAndDebugForms) {
  // An absent address is still written, as null, so the JSON has the same four members whether or
  // not they are set.
  ApiErrorResponse response{ApiError{1696, "Say \"no\"", std::nullopt, "r"}};
  EXPECT_EQ(
      json::write(response),
      R"({"error":{"code":1696,"text":"Say \"no\"","documentation_url":null,"resource":"r"}})");
  EXPECT_EQ(
      debug_text(response.error),
      R"(ApiError { code: 1696, text: "Say \"no\"", documentation_url: None, resource: Some("r") })");
  // The display form carries just code and text, with the quotes unescaped, and drops the status
  // 402. The debug form shows the status and every field of the nested error.
  KestroApiError kestro{response.error, 402};
  EXPECT_EQ(kestro.display(), "API error 1696: Say \"no\"");
  EXPECT_EQ(kestro.debug(),
            R"(KestroApiError { api_error: ApiError { code: 1696, text: "Say \"no\"", )"
            R"(documentation_url: None, resource: Some("r") }, http_status: Some(402) })");
  kestro.http_status.reset();
  // The expected ending is 20 characters long, which is the length cut off here; a change to the
  // text must change both.
  EXPECT_EQ(kestro.debug().substr(kestro.debug().size() - 20), " http_status: None }");
}

TEST(KestroApiErrorLookup, FoundUnderStackedContextMessages) {
  // The status 404 appears in no message, so comparing the whole value later proves that the
  // record was kept with the error and not read back from its text.
  const KestroApiError inner{ApiError{10507, "Session gone", std::nullopt, std::nullopt}, 404};
  // Each context wraps the error before it, so the last one added comes first in the chain and the
  // service's error last.
  Error error = to_error(inner).context("Failed to upload chunk").context("Upload job 7 failed");
  EXPECT_EQ(error.chain(),
            "Upload job 7 failed: Failed to upload chunk: API error 10507: Session gone");
  EXPECT_EQ(find_kestro_api_error(error), inner);
  // An error that never came from the service gives an empty result, even when it has context
  // around it.
  EXPECT_EQ(find_kestro_api_error(Error("plain").context("outer")), std::nullopt);
}

TEST(BillingErrorKinds, MapTheThreeCodesOnly) {
  // 1689 lies right after a mapped code and 0 is the default-like value; both must stay unmapped,
  // so the mapping has to compare exact codes and not a range.
  const std::pair<std::int64_t, std::optional<BillingErrorKind>> cases[] = {
      {1688, BillingErrorKind::SubscriptionRequired},
      {1695, BillingErrorKind::SubscriptionUpgradeRequired},
      {1696, BillingErrorKind::CreditLimitExceeded},
      {1689, std::nullopt},
      {10011, std::nullopt},
      {0, std::nullopt},
  };
  for (const auto& [code, kind] : cases) EXPECT_EQ(billing_error_kind(code), kind) << code;
}

TEST(BillingErrorKinds, PublishedByNameWithTheirDescriptions) {
  // The published value is the name as a JSON string, not the numeric code, so renaming an
  // enumerator would change what readers of the JSON receive.
  EXPECT_EQ(json::write(BillingErrorKind::SubscriptionUpgradeRequired),
            "\"SubscriptionUpgradeRequired\"");
  EXPECT_EQ(json::read_text<BillingErrorKind>("\"CreditLimitExceeded\""),
            BillingErrorKind::CreditLimitExceeded);
  EXPECT_EQ(to_string(BillingErrorKind::SubscriptionRequired), "SubscriptionRequired");
  // The descriptions start with the code itself and are compared in full, so they have to be kept
  // in step with the mapping tested above.
  EXPECT_EQ(description(BillingErrorKind::SubscriptionRequired),
            "1688 — no active subscription or free-tier credits exhausted.");
  EXPECT_EQ(description(BillingErrorKind::SubscriptionUpgradeRequired),
            "1695 — feature requires a higher-tier plan.");
  EXPECT_EQ(description(BillingErrorKind::CreditLimitExceeded),
            "1696 — free-tier credit limit exceeded.");
  EXPECT_EQ(kBillingErrorKindDescription, "Categorises the three billing error codes.");
}

}  // namespace
}  // namespace kestro::api
