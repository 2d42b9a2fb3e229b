// Organisations and credits through the dispatcher, on a database a real cycle filled.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/support/synced_fixture.h"
#include "core/runtime/notify.h"

namespace kestro::commands {
namespace {

class OrgsTest : public testing::SyncedFixture {
 protected:
  // A fatal assertion inside sync_once only returns from that function. The wrapper turns it into
  // a failure of SetUp, and GoogleTest then skips the test body.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(sync_once()); }

  std::vector<std::string> names(const json::Value& list, std::string_view key) {
    std::vector<std::string> out;
    for (const json::Value& v : list.as_array()) out.push_back(v.find(key)->as_string());
    return out;
  }
};

TEST_F(OrgsTest, EveryOrganisationWithItsCountsUsageAndFlags) {
  const testing::CallAnswer answer = call("get_organizations");
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(names(answer.value, "name"), (std::vector<std::string>{"Acme", "beta"}));
  // Refers into `answer`, which therefore has to stay alive for the checks below.
  const json::Value& acme = answer.value.as_array()[0];
  EXPECT_EQ(acme.find("org_id")->as_string(), "o1");
  EXPECT_EQ(acme.find("workspace_count")->as_u64(), 2u);
  // Both workspaces of the fixture carry the domain "acme", which leaves beta with none.
  EXPECT_EQ(answer.value.as_array()[1].find("workspace_count")->as_u64(), 0u);
  ASSERT_TRUE(acme.find("credit_usage")->is_object());  // the cycle fetched the usage
  EXPECT_EQ(acme.find("credit_usage")->find("credits_used")->as_i64(), 250);
  EXPECT_TRUE(acme.find("billing_error")->is_null());
  EXPECT_FALSE(acme.find("paused")->as_bool());
  // The field count and the last key pin the answer's shape, so adding or reordering a field means
  // changing these two lines.
  ASSERT_EQ(acme.as_object().size(), 24u);
  EXPECT_EQ(acme.as_object().back().key, "paused");

  // The billing error is set in the in-memory container state and shows in the next answer without
  // another cycle.
  state_->container_state().set_container_billing_error(
      state::ContainerKey{state::ContainerKind::Org, "o2"},
      state::BillingError{api::BillingErrorKind::CreditLimitExceeded, "Over the limit"});
  // Copied, not referenced, because the answer it comes from is a temporary that ends with this
  // statement.
  const json::Value beta = call("get_organizations").value.as_array()[1];
  EXPECT_EQ(json::write_value(*beta.find("billing_error")),
            R"({"kind":"CreditLimitExceeded","message":"Over the limit"})");
}

TEST_F(OrgsTest, NamesSortByTheirBytes) {
  testing::sql(db(), "UPDATE orgs SET name = 'alpha' WHERE org_id = 'o2'");
  // o3 is stored with visible = 0 and is still listed, so that column does not filter the answer.
  testing::sql(db(),
               "INSERT INTO orgs (org_id, refreshed, domain, name, visible) VALUES "
               "('o3', 'x', 'z', 'Alpha', 0), ('o4', 'x', 'y', 'Alpha Two', 1)");
  // Upper-case letters have smaller byte values than lower-case ones, so "alpha" comes last.
  // "Acme" precedes "Alpha" because 'c' is below 'l', and a prefix precedes the longer name.
  EXPECT_EQ(names(call("get_organizations").value, "name"),
            (std::vector<std::string>{"Acme", "Alpha", "Alpha Two", "alpha"}));
}

TEST_F(OrgsTest, PausingAnOrganisationKeepsItInMemoryAndInItsRow) {
  auto notify = std::make_shared<runtime::Notify>();
  state_->set_upload_notify(notify);
  EXPECT_EQ(call("set_org_paused", R"({"orgId":"o1","paused":true})").json, "null");
  EXPECT_TRUE(call("get_organizations").value.as_array()[0].find("paused")->as_bool());
  EXPECT_EQ(testing::value(db(), "SELECT paused FROM orgs WHERE org_id = 'o1'"), "1");
  // Pausing must not signal the uploads; only lifting the pause below leaves a permit.
  EXPECT_FALSE(notify->has_permit());

  EXPECT_EQ(call("set_org_paused", R"({"orgId":"o1","paused":false})").json, "null");
  EXPECT_EQ(testing::value(db(), "SELECT paused FROM orgs WHERE org_id = 'o1'"), "0");
  EXPECT_TRUE(notify->has_permit());

  // An unknown id is answered like a known one and adds no organisation to the list.
  EXPECT_EQ(call("set_org_paused", R"({"orgId":"nobody","paused":true})").json, "null");
  EXPECT_EQ(call("get_organizations").value.as_array().size(), 2u);
}

TEST_F(OrgsTest, OverLimitOrganisationsByName) {
  state::CreditUsage over{"o1", false, true, "free", 1200, 1000, -200, 120.0, "2026-12-31", 3};
  state_->set_org_credit_usage("o1", over);
  // No row exists for "ghost", so the answer falls back to the id as its name.
  over.org_id = "ghost";
  over.credits_used = 5000;
  state_->set_org_credit_usage("ghost", over);
  state::CreditUsage under = over;
  under.org_id = "o2";
  // The copy still says 5000 used of 1000 allowed. Its absence from the answer shows that this
  // flag decides, not a comparison of the two numbers.
  under.over_free_allowance = false;
  state_->set_org_credit_usage("o2", under);
  EXPECT_EQ(
      call("get_over_limit_orgs").json,
      R"([{"org_name":"Acme","org_id":"o1","credits_used":1200,"free_credit_allowance":1000,"days_remaining":3},)"
      R"({"org_name":"ghost","org_id":"ghost","credits_used":5000,"free_credit_allowance":1000,"days_remaining":3}])");
}

TEST_F(OrgsTest, RefreshAnswersTheStoredSnapshotWithinTheInterval) {
  const std::string credits = "/v1.0/org/o1/billing/usage/limits/credits/";
  // The cycle in SetUp has already fetched the credits, so the checks compare against this
  // starting count.
  const std::size_t fetches = requests_to(credits);
  const testing::CallAnswer answer = call("refresh_org_credits", R"({"orgId":"o1"})");
  ASSERT_TRUE(answer.value.is_object()) << answer.json;
  EXPECT_EQ(answer.value.find("org_id")->as_string(), "o1");
  EXPECT_EQ(requests_to(credits), fetches);  // fetched by the cycle less than 120 s ago
  // One second past the 120 s interval, measured on the manual clock, so the next refresh must
  // make exactly one new request.
  clock_.advance(std::chrono::seconds(121));
  EXPECT_EQ(call("refresh_org_credits", R"({"orgId":"o1"})").value.find("org_id")->as_string(),
            "o1");
  EXPECT_EQ(requests_to(credits), fetches + 1);
  EXPECT_EQ(call("refresh_org_credits", R"({"orgId":"unknown"})").json, "null");
}

TEST_F(OrgsTest, WithoutASessionThereIsNoDatabase) {
  ASSERT_EQ(call("logout").json, "null");
  // The fixture's own pooled connection is given back too, so the test holds nothing of the closed
  // session's database.
  connection_.reset();
  EXPECT_EQ(call("get_organizations").error(), "No database connection");
  EXPECT_EQ(call("get_over_limit_orgs").error(), "No database connection");
  EXPECT_EQ(call("set_org_paused", R"({"orgId":"o1","paused":true})").error(),
            "No database connection");
}

}  // namespace
}  // namespace kestro::commands
