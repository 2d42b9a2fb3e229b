/*
 * Tests how an organisation's credit usage is fetched from the service and kept in the app state,
 * using a fake service, a database file and a clock the tests move by hand. The fixture signs in,
 * opens the database and puts organisations both into the fake account and into the orgs table. A
 * test then refreshes one organisation or syncs the stored ones, and checks the requests the fake
 * received, the snapshot in state_, the change events and the log. How far clock_ has advanced
 * since the last fetch decides whether a further call asks again.
 */
#include "sync/lists/credits.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "db/pool/open_database.h"
#include "support/app_fixture/app_fixture.h"
#include "support/fake_kestro/routes/org_routes.h"
#include "support/sql_reading/sql_reading.h"

namespace kestro::sync {
namespace {

using kestro::testing::AccountData;
using kestro::testing::FakeCreditUsage;
using kestro::testing::FakeOrg;
using kestro::testing::ScriptedAnswer;
using log::Level;
using std::chrono::seconds;

// The template is used to script an answer for whichever organisation is asked; credit_requests
// counts by the path with the id filled in.
constexpr std::string_view kCreditsRoute = "/v1.0/org/{org_id}/billing/usage/limits/credits/";
constexpr std::string_view kCreditsTarget = "kestro_desktop_lib::sync::credits";

class CreditsTest : public kestro::testing::AppFixture {
 protected:
  void SetUp() override {
    kestro::testing::install_org_routes(fake_);
    // A failed assert in SetUp keeps the test body from running, so no test starts without a
    // sign-in and an open database.
    ASSERT_TRUE(state_->replace_auth_if_unchanged(std::nullopt, sign_in()));
    auto pool = db::open_database(home_ / "db" / "sync_v1.db");
    ASSERT_TRUE(pool) << pool.error().chain();
    state_->set_db_pool(*pool);
  }

  // An organisation of the service and of the `orgs` table; with usage unless `usage` is false
  // (then the service refuses to show its billing).
  void add_org(const std::string& id, bool usage, std::int64_t credits_used = 250) {
    fake_.account().update([&](AccountData& data) {
      FakeOrg org;
      org.id = id;
      org.domain = id + ".example";
      org.name = "Org " + id;
      if (usage) {
        org.credit_usage = FakeCreditUsage{};
        org.credit_usage->credits_used = credits_used;
      }
      data.orgs.push_back(org);
    });
    // The row goes through the pool, so an organisation has to be added before a test clears the
    // pool.
    auto conn = state_->get_pooled_connection();
    ASSERT_TRUE(conn);
    kestro::testing::sql(
        conn->get(),
        "INSERT INTO orgs (org_id, refreshed, domain, name) VALUES (?, 'r', ?||'.example', 'n')",
        {kestro::testing::text(id), kestro::testing::text(id)});
  }

  // Changes what the service will answer next, not the snapshot in state_. The organisation must
  // have been added with usage, because credit_usage is written through directly.
  void set_usage(const std::string& id, std::int64_t credits_used) {
    fake_.account().update([&](AccountData& data) {
      for (FakeOrg& org : data.orgs) {
        if (org.id == id) org.credit_usage->credits_used = credits_used;
      }
    });
  }

  std::size_t credit_requests(const std::string& id) const {
    return requests_to("/v1.0/org/" + id + "/billing/usage/limits/credits/");
  }
  std::size_t changed_events() const { return events_->count(kCreditUsageChangedEvent); }
};

TEST_F(CreditsTest, RefreshAsksOncePer120Seconds) {
  add_org("o1", /*usage=*/true);

  refresh_org_credit_usage(app(), "o1");
  EXPECT_EQ(credit_requests("o1"), 1U);
  EXPECT_EQ(changed_events(), 1U);
  ASSERT_TRUE(state_->get_org_credit_usage("o1"));
  EXPECT_EQ(state_->get_org_credit_usage("o1")->credits_used, 250);

  clock_.advance(seconds(30));
  refresh_org_credit_usage(app(), "o1");
  EXPECT_EQ(credit_requests("o1"), 1U);
  EXPECT_EQ(changed_events(), 1U);

  // 30 + 90 = 120 s, so the limit itself already allows a new fetch. The changed value, 300
  // instead of 250, shows that the snapshot was replaced.
  clock_.advance(seconds(90));  // 120 s since the fetch
  set_usage("o1", 300);
  refresh_org_credit_usage(app(), "o1");
  EXPECT_EQ(credit_requests("o1"), 2U);
  EXPECT_EQ(changed_events(), 2U);
  EXPECT_EQ(state_->get_org_credit_usage("o1")->credits_used, 300);
}

// A refusal is an answer too: it starts the same waiting time as a success, but stores no snapshot
// and sends no event. Otherwise an organisation without billing permission would be asked at each
// sync.
TEST_F(CreditsTest, ErrorAnswerIsMarkedAsFetched) {
  add_org("o1", /*usage=*/false);

  refresh_org_credit_usage(app(), "o1");
  EXPECT_EQ(credit_requests("o1"), 1U);
  EXPECT_EQ(changed_events(), 0U);
  EXPECT_FALSE(state_->get_org_credit_usage("o1"));
  auto refused = log_.find(Level::Debug, kCreditsTarget,
                           "Could not fetch credits (may lack admin permission)");
  ASSERT_TRUE(refused) << log_.dump();
  EXPECT_EQ(log_.field(*refused, "org_id"), "o1");
  EXPECT_EQ(log_.field(*refused, "error_code"),
            std::to_string(kestro::testing::kFakeCodeNoBillingPermission));

  // 60 s is inside the 120 s, so the sync finds the stored organisation but sends nothing; the
  // count stays at 1.
  clock_.advance(seconds(60));
  sync_credit_usage(app());
  EXPECT_EQ(credit_requests("o1"), 1U);
}

TEST_F(CreditsTest, NetworkFailureIsAskedAgainAtTheNextCall) {
  add_org("o1", /*usage=*/true);
  fake_.script("GET", std::string(kCreditsRoute), ScriptedAnswer::close().forever());

  sync_credit_usage(app());
  EXPECT_EQ(changed_events(), 0U);
  auto failed = log_.find(Level::Warn, kCreditsTarget, "Failed to fetch credit usage");
  ASSERT_TRUE(failed) << log_.dump();
  EXPECT_EQ(log_.field(*failed, "org_id"), "o1");
  EXPECT_TRUE(state_->should_refresh_credits("o1"));
  // One call may send more than one request on a dropped connection, so the count is a lower bound
  // here and below.
  const std::size_t after_failure = credit_requests("o1");
  ASSERT_GE(after_failure, 1U);

  sync_credit_usage(app());  // no time has passed
  refresh_org_credit_usage(app(), "o1");
  // Two more calls at the same clock time, one through the sync and one direct, must each add at
  // least one request.
  EXPECT_GE(credit_requests("o1"), after_failure + 2);
  EXPECT_EQ(changed_events(), 0U);
}

TEST_F(CreditsTest, FailedFetchKeepsTheEarlierSnapshot) {
  add_org("o1", /*usage=*/true, 400);
  refresh_org_credit_usage(app(), "o1");
  ASSERT_TRUE(state_->get_org_credit_usage("o1"));

  // Each advance of 120 s lets the next refresh through to the service; without it the scripted
  // failure would not be reached.
  clock_.advance(seconds(120));
  fake_.script("GET", std::string(kCreditsRoute),
               ScriptedAnswer::answer(kestro::testing::FakeResponse::json(
                   R"({"result":false,"error":{"code":1670,"text":"no"}})", 403)));
  refresh_org_credit_usage(app(), "o1");
  clock_.advance(seconds(120));
  // The second kind of failure, a dropped connection, follows the refusal. Neither may clear the
  // 400 or add to the single event of the first fetch.
  fake_.script("GET", std::string(kCreditsRoute), ScriptedAnswer::close().repeat(2));
  refresh_org_credit_usage(app(), "o1");

  ASSERT_TRUE(state_->get_org_credit_usage("o1"));
  EXPECT_EQ(state_->get_org_credit_usage("o1")->credits_used, 400);
  EXPECT_EQ(changed_events(), 1U);
}

TEST_F(CreditsTest, SyncAsksEveryStoredOrgAndEmitsOnce) {
  add_org("o1", /*usage=*/false);
  add_org("o2", /*usage=*/true);
  add_org("o3", /*usage=*/false);
  {
    // Hidden and paused organisations are asked like any other.
    auto conn = state_->get_pooled_connection();
    ASSERT_TRUE(conn);
    // Both flags are set on all three rows, so a filter on either one would leave the request
    // counts below at 0.
    ASSERT_TRUE(conn->get().execute("UPDATE orgs SET visible = 0, paused = 1", {}, false));
  }

  sync_credit_usage(app());

  EXPECT_EQ(credit_requests("o1"), 1U);
  EXPECT_EQ(credit_requests("o2"), 1U);
  EXPECT_EQ(credit_requests("o3"), 1U);
  // Three organisations are asked and one has usage to show; the run as a whole sends one event.
  EXPECT_EQ(changed_events(), 1U);
}

// The direct refresh takes the id as given and does not need a row in orgs, unlike the sync, which
// starts from the stored rows.
TEST_F(CreditsTest, RefreshOfAnOrgThatIsNotStored) {
  fake_.account().update([](AccountData& data) {
    FakeOrg org;
    org.id = "elsewhere";
    org.domain = "elsewhere.example";
    org.name = "Elsewhere";
    org.credit_usage = FakeCreditUsage{};
    data.orgs.push_back(org);
  });
  refresh_org_credit_usage(app(), "elsewhere");
  EXPECT_EQ(changed_events(), 1U);
  EXPECT_TRUE(state_->get_org_credit_usage("elsewhere"));
}

TEST_F(CreditsTest, NothingIsAskedWithoutOrgsSignInOrDatabase) {
  sync_credit_usage(app());  // no stored organisation
  EXPECT_EQ(fake_.request_count(), 0U);

  add_org("o1", /*usage=*/true);
  // The sign-in is still there, so the missing pool alone has to stop this sync.
  state_->clear_db_pool();
  sync_credit_usage(app());
  EXPECT_EQ(fake_.request_count(), 0U);

  state_->clear_auth();
  sync_credit_usage(app());
  // This refresh would need no stored row, so it is the missing sign-in that stops it.
  refresh_org_credit_usage(app(), "o1");
  EXPECT_EQ(fake_.request_count(), 0U);
  EXPECT_EQ(changed_events(), 0U);
}

TEST(CreditUsageFrom, KeepsTheSnapshotFieldsOfTheAnswer) {
  api::CreditUsageResponse response;
  response.credit_limits_enabled = true;
  response.over_free_allowance = true;
  response.plan = "team";
  response.usage = {1200, 1000, -200, 120.5};
  response.period = {"2026-12-01", "2026-12-31", 31, 14, 17};
  // The renewal values do not appear in the snapshot. Of the period, its end date and the last
  // number, 17, are kept.
  response.renewal = {30, "2027-01-01"};

  const state::CreditUsage usage = credit_usage_from("o9", response);

  EXPECT_EQ(usage, (state::CreditUsage{"o9", true, true, "team", 1200, 1000, -200, 120.5,
                                       "2026-12-31", 17}));
  EXPECT_EQ(clone_credit_usage(usage), usage);
  EXPECT_EQ(clone_credit_usage(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace kestro::sync
