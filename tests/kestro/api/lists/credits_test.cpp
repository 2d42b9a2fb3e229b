// The credit usage of one organisation against the fake service: the encoded path, the strict
// records with their alias keys, and the three outcomes.
#include "kestro/api/org/credits.h"

#include <gtest/gtest.h>

#include "call_span.h"
#include "kestro/api/api_test_support.h"
#include "kestro/api/response.h"
#include "record_edits.h"
#include "support/fake_kestro/routes/org_routes.h"

namespace kestro::api {
namespace {

using log::Level;

// Calls get_credit_usage against the fake service and checks the request sent, the record read,
// the logged events and the kind of outcome. An outcome is a success, an API failure when the
// service answers with an error, or a plain failure when the call is refused, cancelled or its
// answer cannot be read. SetUp gives the fake account three organisations, and the plain tests let
// the fake build the answer from them. The tests of single members start from good_answer, change
// a part of it and script the result before making the call, so that an error can be traced to
// that change.
constexpr std::string_view kCreditsToken = "at-credits";
// This path names o1, so a test that scripts an answer for it has to call with "o1" as well.
constexpr std::string_view kPath = "/v1.0/org/o1/billing/usage/limits/credits/";

class CreditUsageTest : public ApiTest {
 protected:
  // The account's token must be the one the tests send. The organisation o1 keeps the defaults of
  // FakeCreditUsage, and the expected numbers in the first test are those defaults, so changing
  // them there breaks the comparison here.
  void SetUp() override {
    testing::install_org_routes(fake_);
    fake_.account().update([](testing::AccountData& d) {
      d.access_token = std::string(kCreditsToken);
      d.orgs.push_back(testing::FakeOrg{.id = "o1",
                                        .domain = "acme",
                                        .name = "Acme",
                                        .credit_usage = testing::FakeCreditUsage{}});
      d.orgs.push_back(testing::FakeOrg{.id = "o/2 x", .domain = "odd", .name = "Odd"});
      // back() is still the organisation "o/2 x" at this point; the line has to come before o3 is
      // added.
      d.orgs.back().credit_usage = testing::FakeCreditUsage{.over_free_allowance = true};
      // No credit usage is set for this one; the error test relies on the fake answering it with
      // 403.
      d.orgs.push_back(testing::FakeOrg{.id = "o3", .domain = "closed", .name = "Closed"});
    });
  }

  // A complete answer that the reader accepts: the record's own members plus the result flag that
  // goes with them.
  json::Value good_answer() const {
    json::Value v = testing::credit_usage_value(testing::FakeCreditUsage{});
    v.add("result", true);
    return v;
  }

  // The answer has to be scripted before the call that consumes it.
  ApiOutcome<CreditUsageResponse> read_answer(const json::Value& body) {
    answer("GET", std::string(kPath), json::write_value(body));
    return get_credit_usage(client_, kCreditsToken, "o1");
  }
};

TEST_F(CreditUsageTest, ReadsTheRecordOfTheOrganisation) {
  auto outcome = get_credit_usage(client_, kCreditsToken, "o1");
  ASSERT_TRUE(outcome.is_success()) << log_.dump();
  const auto seen = fake_.requests().back();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.raw_path, kPath);
  EXPECT_EQ(seen.raw_query, "");
  EXPECT_EQ(seen.header("authorization"), "Bearer at-credits");
  EXPECT_EQ(seen.header("accept"), "application/json");

  // The figures agree with each other: 250 of 1000 credits used leaves 750 and makes 25 percent,
  // and 14 days elapsed plus 17 remaining make 31. Comparing the whole struct also catches a value
  // read into the wrong member.
  const CreditUsageResponse expected{
      .credit_limits_enabled = true,
      .over_free_allowance = false,
      .plan = "free",
      .usage = {.credits_used = 250,
                .free_credit_allowance = 1000,
                .credits_remaining = 750,
                .usage_percentage = 25.0},
      .period = {.start = "2026-12-01T00:00:00Z",
                 .end = "2026-12-31T23:59:59Z",
                 .days_total = 31,
                 .days_elapsed = 14,
                 .days_remaining = 17},
      .renewal = {.interval_days = 30, .next_renewal = "2027-01-01T00:00:00Z"}};
  EXPECT_EQ(outcome.value(), expected);

  auto event = log_.find(Level::Debug, kCreditsTarget, "Credit usage retrieved");
  ASSERT_TRUE(event) << log_.dump();
  EXPECT_EQ(testing::LogCapture::field(*event, "org_id"), "o1");
  EXPECT_EQ(testing::LogCapture::field(*event, "over_free_allowance"), "false");
  // The percentage is a floating value, 25.0 in the record, but is logged without a fraction.
  EXPECT_EQ(testing::LogCapture::field(*event, "usage_pct"), "25");
  // The endpoint and the organisation also sit on the span around the event; the endpoint is
  // recorded without the leading slash that the request path has.
  EXPECT_EQ(span_field(*event, Level::Info, kCreditsTarget, "get_credit_usage", "endpoint"),
            "v1.0/org/o1/billing/usage/limits/credits/");
  EXPECT_EQ(span_field(*event, Level::Info, kCreditsTarget, "get_credit_usage", "org_id"), "o1");
}

TEST_F(CreditUsageTest, TheOrganisationIdIsOneEncodedSegment) {
  auto outcome = get_credit_usage(client_, kCreditsToken, "o/2 x");
  ASSERT_TRUE(outcome.is_success()) << log_.dump();
  EXPECT_TRUE(outcome.value().over_free_allowance);
  // The slash becomes %2F and the space %20, so the id stays a single path segment. The next check
  // shows that the fake decodes it back to the same id; an unencoded slash would have split it in
  // two.
  EXPECT_EQ(fake_.requests().back().raw_path, "/v1.0/org/o%2F2%20x/billing/usage/limits/credits/");
  EXPECT_EQ(fake_.requests().back().params.at("org_id"), "o/2 x");

  // An empty id would leave an empty segment, and "." or ".." have a special meaning in URL paths,
  // so encoding alone cannot carry them. The count of 1 after the loop is the earlier good call,
  // which proves that these three were refused before sending.
  for (std::string_view bad : {"", ".", ".."}) {
    SCOPED_TRACE(std::string(bad));
    auto refused = get_credit_usage(client_, kCreditsToken, bad);
    ASSERT_TRUE(refused.is_failure());
  }
  EXPECT_EQ(fake_.request_count(), 1u);
}

TEST_F(CreditUsageTest, ACancelledCallSendsNothing) {
  runtime::CancellationToken cancel;
  // Cancelled before the call starts, so the outcome must be a failure with no request at the
  // fake.
  cancel.cancel();
  auto outcome = get_credit_usage(client_, kCreditsToken, "o1", cancel);
  ASSERT_TRUE(outcome.is_failure());
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(CreditUsageTest, AnErrorAnswerIsHandedBackWithItsCode) {
  auto outcome = get_credit_usage(client_, kCreditsToken, "o3");
  // The service's own refusal is a separate outcome that keeps its code and HTTP status, unlike
  // the failures that is_failure reports.
  ASSERT_TRUE(outcome.is_api_failure()) << log_.dump();
  EXPECT_EQ(outcome.api_failure().error.code, testing::kFakeCodeNoBillingPermission);
  EXPECT_EQ(outcome.api_failure().http_status, 403);
  auto event = log_.find(Level::Debug, kCreditsTarget, "Failed to get credit usage");
  ASSERT_TRUE(event) << log_.dump();
  EXPECT_EQ(testing::LogCapture::field(*event, "org_id"), "o3");
  EXPECT_EQ(testing::LogCapture::field(*event, "error_code"), "1670");
  EXPECT_EQ(testing::LogCapture::field(*event, "error_text"),
            "You do not have permission to view billing");

  auto unknown = get_credit_usage(client_, kCreditsToken, "nope");
  ASSERT_TRUE(unknown.is_api_failure());
  EXPECT_EQ(unknown.api_failure().error.code, testing::kFakeCodeOrgNotFound);
  EXPECT_EQ(unknown.api_failure().http_status, 404);
}

TEST_F(CreditUsageTest, AnUnreadableRecordIsAFailureNotAnErrorAnswer) {
  // The answer claims success but lacks most of the record. The first missing member is named in
  // the message, and the debug event for error answers must not appear.
  answer("GET", std::string(kPath), R"({"result":true,"plan":"free"})");
  auto outcome = get_credit_usage(client_, kCreditsToken, "o1");
  ASSERT_TRUE(outcome.is_failure());
  EXPECT_EQ(outcome.failure().message(), "missing field `credit_limits_enabled`");
  EXPECT_FALSE(log_.contains(Level::Debug, kCreditsTarget, "Failed to get credit usage"));
}

TEST_F(CreditUsageTest, AliasKeysReadTheSameAndBothKeysAreADuplicate) {
  // The main key is taken out before the alias is added, because having both is a duplicate. The
  // alias values differ from the fake's defaults, true against false and 500 against 1000, so a
  // default cannot pass for a value read.
  json::Value renamed = without_member(good_answer(), "over_free_allowance");
  renamed.add("over_limit", true);
  json::Value usage =
      without_member(json_of(json::write_value(*renamed.find("usage"))), "free_credit_allowance");
  usage.add("credit_limit", 500);
  // The nested record is edited on its own and put back as JSON text, the form in which
  // with_member takes a value.
  renamed = with_member(renamed, "usage", json::write_value(usage));
  auto aliased = read_answer(renamed);
  ASSERT_TRUE(aliased.is_success()) << aliased.failure().message();
  EXPECT_TRUE(aliased.value().over_free_allowance);
  EXPECT_EQ(aliased.value().usage.free_credit_allowance, 500);

  json::Value both_flags = good_answer();
  both_flags.add("over_limit", true);
  auto duplicate_flag = read_answer(both_flags);
  ASSERT_TRUE(duplicate_flag.is_failure());
  // The error names the main key whichever of the two comes first: here the alias was added last,
  // in the usage record below credit_limit stands in front.
  EXPECT_EQ(duplicate_flag.failure().message(), "duplicate field `over_free_allowance`");

  json::Value both_limits = good_answer();
  both_limits = with_member(
      both_limits, "usage",
      R"({"credit_limit":1,"credits_used":1,"free_credit_allowance":2,"credits_remaining":1,)"
      R"("usage_percentage":1})");
  auto duplicate_limit = read_answer(both_limits);
  ASSERT_TRUE(duplicate_limit.is_failure());
  EXPECT_EQ(duplicate_limit.failure().message(), "duplicate field `free_credit_allowance`");
}

TEST_F(CreditUsageTest, NestedIntegersAreJsonIntegersInRange) {
  // An empty error text in the edit means the row must be accepted; an empty JSON text leaves the
  // member out, as the "end" row does.
  struct Case {
    std::string record;  // "usage", "period" or "renewal"
    MemberCase edit;
  };
  const Case cases[] = {
      {"usage", {"usage_percentage", "50", ""}},
      {"usage", {"credits_used", R"("5")", R"(invalid type: string "5", expected i64)"}},
      {"usage", {"credits_remaining", "1.5", "invalid type: floating point `1.5`, expected i64"}},
      {"usage", {"usage_percentage", R"("50")", R"(invalid type: string "50", expected f64)"}},
      {"period",
       {"days_remaining", "2147483648", "invalid value: integer `2147483648`, expected i32"}},
      {"period", {"days_total", "-2147483648", ""}},
      {"period", {"end", "", "missing field `end`"}},
      {"renewal", {"next_renewal", "null", "invalid type: null, expected a string"}},
      {"renewal", {"interval_days", R"("30")", R"(invalid type: string "30", expected i32)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record + "." + c.edit.key + " = " + c.edit.json_text);
    json::Value body = good_answer();
    // Only the nested record changes; it is then put back into an otherwise good answer, so the
    // expected message can come only from the edited member.
    const json::Value nested = edited(*body.find(c.record), c.edit);
    body = with_member(body, c.record, json::write_value(nested));
    auto outcome = read_answer(body);
    if (c.edit.error.empty()) {
      ASSERT_TRUE(outcome.is_success()) << outcome.failure().message();
    } else {
      ASSERT_TRUE(outcome.is_failure());
      EXPECT_EQ(outcome.failure().message(), c.edit.error);
    }
  }
  // The table shows only that a whole number is accepted as a percentage; this call also checks
  // that 50 is read as 50.0.
  answer("GET", std::string(kPath),
         json::write_value(
             with_member(good_answer(), "usage",
                         R"({"credits_used":1,"free_credit_allowance":2,"credits_remaining":1,)"
                         R"("usage_percentage":50})")));
  auto whole = get_credit_usage(client_, kCreditsToken, "o1");
  ASSERT_TRUE(whole.is_success());
  EXPECT_EQ(whole.value().usage.usage_percentage, 50.0);
}

}  // namespace
}  // namespace kestro::api
