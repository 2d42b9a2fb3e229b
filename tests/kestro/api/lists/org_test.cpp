// The organisation list against the fake service: its request, the records and their type
// rules. What the three container lists share (array form, failures) is list_answers_test.cpp.
#include "kestro/api/org/org.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "call_span.h"
#include "full_records.h"
#include "kestro/api/api_test_support.h"
#include "kestro/api/error.h"
#include "kestro/api/response.h"
#include "record_edits.h"
#include "support/fake_kestro/routes/org_routes.h"

namespace kestro::api {
namespace {

using log::Level;
using ::testing::HasSubstr;

// Checks the organisation list from the request to the records, then the conversion of one record
// for the database. The fixture prepares the fake with a matching token; a test either adds
// organisations to the fake account or scripts a raw answer before calling get_orgs_list. Tests of
// single members start from a full record and change one member, so the expected error belongs to
// that member. Three numeric members are read leniently, from numbers or decimal strings, while
// the other members tested keep to their JSON type.
constexpr std::string_view kToken = "at-orgs";

class OrgsListTest : public ApiTest {
 protected:
  void SetUp() override {
    testing::install_org_routes(fake_);
    fake_.account().update([](testing::AccountData& d) { d.access_token = std::string(kToken); });
  }

  // Scripts one list answer holding `record` and reads it.
  Result<std::vector<Organization>> list_of(const json::Value& record) {
    answer("GET", "/v1.0/orgs/list", list_answer("orgs", record));
    return get_orgs_list(client_, kToken);
  }
};

TEST_F(OrgsListTest, SendsOneAuthorisedGetAndReadsEveryMember) {
  fake_.account().update([](testing::AccountData& d) {
    d.orgs.push_back(full_org());
    // Only the three required members are set. The comparison with a bare Organization further
    // down shows that the others are read as absent and are not filled from the record before.
    d.orgs.push_back(testing::FakeOrg{.id = "o2", .domain = "beta", .name = "Beta"});
  });
  auto orgs = get_orgs_list(client_, kToken);
  ASSERT_TRUE(orgs) << orgs.error().chain() << log_.dump();

  const auto seen = fake_.requests().back();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.raw_path, "/v1.0/orgs/list");
  EXPECT_EQ(seen.raw_query, "");
  EXPECT_EQ(seen.body, "");
  EXPECT_EQ(seen.header("authorization"), "Bearer at-orgs");
  EXPECT_EQ(seen.header("accept"), "application/json");

  ASSERT_EQ(orgs->size(), 2u);
  const Organization& o = (*orgs)[0];
  EXPECT_EQ(o.id, "o1");
  EXPECT_EQ(o.domain, "acme");
  EXPECT_EQ(o.billing_email, "billing@acme.test");
  EXPECT_EQ(o.locked, true);
  // The largest u32 must come through unchanged, and the 0 below must be read as a present value,
  // not as absent.
  EXPECT_EQ(o.storage, 4294967295u);
  EXPECT_EQ(o.subscriber_trial_credits, 0u);
  EXPECT_EQ(o.subscriber_trial_until, 1700000000u);
  EXPECT_EQ(o.user_status, "joined");
  EXPECT_EQ((*orgs)[1], (Organization{.id = "o2", .domain = "beta", .name = "Beta"}));

  auto event = log_.find(Level::Debug, kOrgTarget, "Organizations retrieved");
  ASSERT_TRUE(event) << log_.dump();
  EXPECT_EQ(testing::LogCapture::field(*event, "org_count"), "2");
  EXPECT_EQ(span_field(*event, Level::Info, kOrgTarget, "get_orgs_list", "endpoint"),
            "v1.0/orgs/list");
}

TEST_F(OrgsListTest, AnEmptyListIsAnEmptyResult) {
  // SetUp adds no organisations, so the fake serves an empty list. That counts as a success and is
  // logged with a count of 0.
  auto orgs = get_orgs_list(client_, kToken);
  ASSERT_TRUE(orgs) << orgs.error().chain();
  EXPECT_TRUE(orgs->empty());
  auto event = log_.find(Level::Debug, kOrgTarget, "Organizations retrieved");
  ASSERT_TRUE(event);
  EXPECT_EQ(testing::LogCapture::field(*event, "org_count"), "0");
}

TEST_F(OrgsListTest, AListMemberThatIsMissingOrNotAnArrayFailsTheAnswer) {
  // Both answers are scripted first and used in this order: the first call meets the missing list,
  // the second the object in its place.
  answer("GET", "/v1.0/orgs/list", R"({"result":true})");
  answer("GET", "/v1.0/orgs/list", R"({"result":true,"orgs":{}})");
  auto missing = get_orgs_list(client_, kToken);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing field `orgs`");
  auto not_array = get_orgs_list(client_, kToken);
  ASSERT_FALSE(not_array);
  EXPECT_EQ(not_array.error().message(), "invalid type: map, expected a sequence");
}

// Each lenient member accepts the same forms and refuses the same values; any refusal fails
// the whole list.
class OrgLenientMemberTest : public OrgsListTest,
                             public ::testing::WithParamInterface<std::string> {};

TEST_P(OrgLenientMemberTest, UnsignedThirtyTwoBitNumberOrDecimalString) {
  const std::string key = GetParam();
  const json::Value base = testing::org_value(full_org());
  struct Case {
    // Empty text is not the same as the JSON string "". The first leaves the member out and reads
    // as absent; the second is a present but empty string and is refused.
    std::string json_text;  // empty: the member is left out
    std::optional<std::uint32_t> value;
    // Empty means the row must be accepted; only then is the value above compared.
    std::string error;
  };
  // A number and a string beyond the range fail with different texts: 5000000000 is reported as an
  // invalid integer for u32, "4294967296" as too large for the target type. Leading zeros and a
  // plus sign are accepted in strings, blanks are not, and 3.0 is refused although it is whole.
  const Case cases[] = {
      {"1024", 1024, ""},
      {R"("1024")", 1024, ""},
      {R"("+42")", 42, ""},
      {R"("007")", 7, ""},
      {"null", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"4294967295", 4294967295u, ""},
      {R"("4294967295")", 4294967295u, ""},
      {"5000000000", std::nullopt, "invalid value: integer `5000000000`, expected u32"},
      {R"("4294967296")", std::nullopt, "number too large to fit in target type"},
      {"-1", std::nullopt, "invalid value: integer `-1`, expected u32"},
      {R"("-1")", std::nullopt, "invalid digit found in string"},
      {"3.0", std::nullopt, "invalid type: floating point `3.0`, expected u32"},
      {R"("")", std::nullopt, "cannot parse integer from empty string"},
      {R"(" 7")", std::nullopt, "invalid digit found in string"},
      {"true", std::nullopt, "expected number, string, or null, got: true"},
      {"[]", std::nullopt, "expected number, string, or null, got: []"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(key + " = " + c.json_text);
    json::Value record = edited(base, MemberCase{key, c.json_text, c.error});
    // A second, good organisation: one bad member still fails everything.
    answer("GET", "/v1.0/orgs/list",
           list_answer("orgs", testing::org_value(full_org()), std::move(record)));
    auto orgs = get_orgs_list(client_, kToken);
    if (!c.error.empty()) {
      ASSERT_FALSE(orgs);
      EXPECT_EQ(orgs.error().message(), c.error);
      // Goes on to the next row, since there is no list to look into after an error.
      continue;
    }
    ASSERT_TRUE(orgs) << orgs.error().message();
    ASSERT_EQ(orgs->size(), 2u);
    // The edited record was put second in the answer, so its values are at index 1; index 0 holds
    // the untouched one.
    const Organization& o = (*orgs)[1];
    // The last branch takes any key that is not one of the first two. A member added to the
    // instantiation below needs its own branch here, or its rows would be compared with
    // subscriber_trial_until.
    const std::optional<std::uint32_t> read = key == "storage" ? o.storage
                                              : key == "subscriber_trial_credits"
                                                  ? o.subscriber_trial_credits
                                                  : o.subscriber_trial_until;
    EXPECT_EQ(read, c.value);
  }
}

INSTANTIATE_TEST_SUITE_P(EachMember, OrgLenientMemberTest,
                         ::testing::Values("storage", "subscriber_trial_credits",
                                           "subscriber_trial_until"));

TEST_F(OrgsListTest, OtherMembersAreTypedStrictly) {
  const json::Value base = testing::org_value(full_org());
  // An empty text leaves the member out, an empty error means the list must be read. Leaving out
  // id fails, while billing_email may be missing and locked may be null. The last row adds a key
  // the record does not know, which is ignored whatever its value.
  const MemberCase cases[] = {
      {"id", "", "missing field `id`"},
      {"domain", "null", "invalid type: null, expected a string"},
      {"name", "7", "invalid type: integer `7`, expected a string"},
      {"closed", R"("true")", R"(invalid type: string "true", expected a boolean)"},
      {"use_background", "1", "invalid type: integer `1`, expected a boolean"},
      {"owner_defined", R"({"a":1})", "invalid type: map, expected a string"},
      {"owner_defined", "[1]", "invalid type: sequence, expected a string"},
      {"locked", "null", ""},
      {"billing_email", "", ""},
      {"favourite_colour", R"({"any":["thing"]})", ""},
  };
  for (const MemberCase& c : cases) {
    SCOPED_TRACE(c.key + " = " + c.json_text);
    auto orgs = list_of(edited(base, c));
    if (c.error.empty()) {
      ASSERT_TRUE(orgs) << orgs.error().message();
      ASSERT_EQ(orgs->size(), 1u);
      EXPECT_EQ((*orgs)[0].id, "o1");
    } else {
      ASSERT_FALSE(orgs);
      EXPECT_EQ(orgs.error().message(), c.error);
    }
  }
}

// Some members are left unset on purpose: the conversion has to keep them absent and not turn them
// into false or 0.
TEST(OrgRecordTest, CopiesEveryMemberAndTheStamp) {
  Organization org{.id = "o1",
                   .domain = "acme",
                   .name = "Acme",
                   .closed = true,
                   .plan = "pro",
                   .storage = 4294967295u,
                   .subscriber_trial_credits = 5,
                   .user_status = "joined"};
  // The time stamp is passed in as text and stored unchanged in refreshed, so the result does not
  // depend on the clock.
  const db::OrgRecord r = org_record(org, "2026-12-15T06:00:00+00:00");
  EXPECT_EQ(r.org_id, "o1");
  EXPECT_EQ(r.refreshed, "2026-12-15T06:00:00+00:00");
  EXPECT_EQ(r.domain, "acme");
  EXPECT_EQ(r.name, "Acme");
  EXPECT_EQ(r.closed, true);
  EXPECT_EQ(r.plan, "pro");
  // The largest u32 has to arrive as a positive number; in a signed 32-bit field it could not be
  // held.
  EXPECT_EQ(r.storage, 4294967295);
  EXPECT_EQ(r.subscriber_trial_credits, 5);
  // Never set on the organisation, so it must stay absent, while the 5 in the member above it is
  // carried over.
  EXPECT_EQ(r.subscriber_trial_until, std::nullopt);
  EXPECT_EQ(r.locked, std::nullopt);
  EXPECT_EQ(r.user_status, "joined");
}

}  // namespace
}  // namespace kestro::api
