// Container state: pause and billing entries, the organisation inheritance of the upload check
// and the sync gates, and the seeding from a real SQLite file.
#include "state/container_state.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/log/level.h"
#include "db/sqlite/connection.h"
#include "support/files/temp_dir.h"
#include "support/log_capture/log_capture.h"

namespace kestro::state {
namespace {

using log::Level;

// The log lookups in this file match on this target as well as on level and message text.
constexpr std::string_view kTarget = "kestro_desktop_lib::state::container_state";

ContainerKey org(std::string id) { return {ContainerKind::Org, std::move(id)}; }
ContainerKey workspace(std::string id) { return {ContainerKind::Workspace, std::move(id)}; }
ContainerKey share(std::string id) { return {ContainerKind::Share, std::move(id)}; }

// Built afresh on each call, so the value stored in the state and the value expected from it are
// separate objects compared by content.
BillingError credit_error() {
  return {BillingErrorKind::CreditLimitExceeded, "Credit limit exceeded: 100 of 100 used"};
}

// The columns the seeders read, nothing more; each table can be left out to make its query fail.
class ContainerSeedTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so a test never reaches `conn_`
  // while it is still empty.
  void SetUp() override {
    auto conn = db::Connection::open(dir_ / "seed.db");
    ASSERT_TRUE(conn) << conn.error().chain();
    conn_.emplace(std::move(*conn));
  }

  // `ASSERT_TRUE` returns from this helper only, not from the calling test; the failed statement
  // is named in the message because a batch can hold several.
  void sql(const std::string& text) {
    auto done = conn_->execute_batch(text);
    ASSERT_TRUE(done) << text << ": " << done.error().chain();
  }

  // Workspaces reach their organisation through `domain`, shares name `org_id` directly, so only
  // the workspace mapping depends on this table.
  void create_orgs() { sql("CREATE TABLE orgs (org_id TEXT, domain TEXT, paused BOOLEAN);"); }
  void create_workspaces() {
    sql("CREATE TABLE workspaces (workspace_id TEXT, org_domain TEXT, "
        "last_sync_activity TEXT, user_status TEXT);");
  }
  void create_shares() {
    sql("CREATE TABLE shares (share_id TEXT, parent_org TEXT, last_sync_activity TEXT, "
        "user_status TEXT);");
  }

  // Declared before `conn_` because members are destroyed in reverse order: the database closes
  // before its folder is removed.
  kestro::testing::TempDir dir_;
  std::optional<db::Connection> conn_;
  ContainerState state_;
};

TEST(ContainerStateTest, SettersCreateDefaultEntriesAndKeepTheOtherField) {
  ContainerState state;
  // Asking about an unknown container gives no status, which differs from an entry holding default
  // values.
  EXPECT_EQ(state.get_container_status(org("o1")), std::nullopt);

  state.set_container_paused(org("o1"), true);
  EXPECT_EQ(state.get_container_status(org("o1")), (ContainerStatus{std::nullopt, true}));

  // The entry is created by the billing setter this time, so its pause flag has to come out as
  // false.
  state.set_container_billing_error(workspace("w1"), credit_error());
  EXPECT_EQ(state.get_container_status(workspace("w1")), (ContainerStatus{credit_error(), false}));
  EXPECT_EQ(state.get_billing_error(workspace("w1")), credit_error());

  // The organisation now holds both a pause and an error; clearing the errors must take only the
  // second and leave the pause.
  state.set_container_billing_error(org("o1"), credit_error());
  state.clear_billing_errors();
  EXPECT_EQ(state.get_container_status(org("o1")), (ContainerStatus{std::nullopt, true}));
  // The workspace entry survives with both fields at their defaults; it is not erased when its
  // last mark goes.
  EXPECT_EQ(state.get_container_status(workspace("w1")), (ContainerStatus{std::nullopt, false}));
  EXPECT_EQ(state.get_billing_error(workspace("w1")), std::nullopt);
}

TEST(ContainerStateTest, KindIsPartOfTheKey) {
  ContainerState state;
  // One id is used under three kinds, and only the workspace may show the pause; a key made of the
  // id alone would fail both checks below.
  state.set_container_paused(workspace("same"), true);
  EXPECT_TRUE(state.is_container_upload_blocked(ContainerKind::Workspace, "same"));
  EXPECT_FALSE(state.is_container_upload_blocked(ContainerKind::Share, "same"));
  EXPECT_EQ(state.get_container_status(org("same")), std::nullopt);
}

TEST_F(ContainerSeedTest, UploadsAndSyncAreBlockedThroughTheOrganisation) {
  create_orgs();
  create_workspaces();
  create_shares();
  // The rows cover each way to an organisation: w1 matches 'acme' and so gets o1, w3 has no
  // domain, w4 has a domain with no row in orgs, and s1 to s3 carry an id, NULL and an empty
  // string.
  sql("INSERT INTO orgs VALUES ('o1', 'acme', 0), ('o2', 'beta', 0);"
      "INSERT INTO workspaces VALUES ('w1', 'acme', NULL, 'joined'), "
      "('w2', 'beta', NULL, 'joined'), ('w3', NULL, NULL, 'joined'), "
      "('w4', 'unknown', NULL, 'joined');"
      "INSERT INTO shares VALUES ('s1', 'o1', NULL, 'joined'), ('s2', NULL, NULL, 'joined'), "
      "('s3', '', NULL, 'joined');");
  state_.seed_container_hierarchy(*conn_);
  EXPECT_EQ(state_.org_of(ContainerKind::Workspace, "w1"), "o1");
  EXPECT_EQ(state_.org_of(ContainerKind::Workspace, "w3"), std::nullopt);
  EXPECT_EQ(state_.org_of(ContainerKind::Workspace, "w4"), std::nullopt);
  EXPECT_EQ(state_.org_of(ContainerKind::Share, "s1"), "o1");
  EXPECT_EQ(state_.org_of(ContainerKind::Share, "s2"), std::nullopt);
  EXPECT_EQ(state_.org_of(ContainerKind::Share, "s3"), std::nullopt);  // empty names none

  state_.set_container_paused(org("o1"), true);
  // Pausing the empty id sets a trap for s3: if its empty parent were stored as an organisation,
  // the share would count as blocked.
  state_.set_container_paused(org(""), true);
  state_.set_container_billing_error(share("s2"), credit_error());

  struct Case {
    ContainerKind kind;
    std::string id;
    bool blocked;
  };
  // Expected results after the marks above, covering inherited blocks, own blocks and ids without
  // any entry.
  const Case cases[] = {
      {ContainerKind::Workspace, "w1", true},   // its organisation is paused, no own entry
      {ContainerKind::Workspace, "w2", false},  // other organisation
      {ContainerKind::Workspace, "w3", false},  // no organisation
      {ContainerKind::Share, "s1", true},       // parent organisation paused
      {ContainerKind::Share, "s2", true},       // own billing error, no organisation
      {ContainerKind::Share, "s3", false},      // empty organisation: none, not the paused ""
      {ContainerKind::Org, "o1", true},
      {ContainerKind::Org, "o2", false},
      {ContainerKind::Workspace, "never-seen", false},
  };
  // The sync gates exist for workspaces and shares only, and each must be the exact opposite of
  // the upload check for the same id.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(state_.is_container_upload_blocked(c.kind, c.id), c.blocked);
    if (c.kind == ContainerKind::Workspace) {
      EXPECT_EQ(state_.is_workspace_sync_allowed(c.id), !c.blocked);
    }
    if (c.kind == ContainerKind::Share) {
      EXPECT_EQ(state_.is_share_sync_allowed(c.id), !c.blocked);
    }
  }

  // The organisation's billing error blocks the same way as its pause.
  state_.set_container_paused(org("o1"), false);
  // Shows that the block is lifted with the pause, so the one seen next can come only from the
  // billing error.
  EXPECT_FALSE(state_.is_container_upload_blocked(ContainerKind::Workspace, "w1"));
  state_.set_container_billing_error(org("o1"), credit_error());
  EXPECT_TRUE(state_.is_container_upload_blocked(ContainerKind::Workspace, "w1"));
  EXPECT_FALSE(state_.is_share_sync_allowed("s1"));
}

TEST_F(ContainerSeedTest, SeedingReplacesTheMapsAndMarksPausedOrgs) {
  create_orgs();
  create_workspaces();
  create_shares();
  sql("INSERT INTO orgs VALUES ('o1', 'acme', 1), ('o2', 'beta', 0);"
      "INSERT INTO workspaces VALUES ('w1', 'acme', NULL, 'joined');"
      "INSERT INTO shares VALUES ('s1', 'o2', NULL, 'joined');");
  // Hierarchy and pause marks are seeded by separate calls, and neither replaces the other's
  // result.
  state_.seed_container_hierarchy(*conn_);
  state_.seed_paused_orgs(*conn_);
  EXPECT_EQ(state_.get_container_status(org("o1")), (ContainerStatus{std::nullopt, true}));
  // An organisation that is not paused gets no entry at all, rather than one with a false flag.
  EXPECT_EQ(state_.get_container_status(org("o2")), std::nullopt);

  // A second seeding drops containers that left the tables; a pause mark stays until cleared.
  sql("DELETE FROM workspaces; UPDATE orgs SET paused = 0;");
  // The mapping is rebuilt from the tables, so w1 disappears while s1, whose row is untouched,
  // still leads to o2.
  state_.seed_container_hierarchy(*conn_);
  state_.seed_paused_orgs(*conn_);
  EXPECT_EQ(state_.org_of(ContainerKind::Workspace, "w1"), std::nullopt);
  EXPECT_EQ(state_.org_of(ContainerKind::Share, "s1"), "o2");
  // The row now says 0, yet the mark remains: seeding adds pauses from the table and does not lift
  // existing ones.
  EXPECT_EQ(state_.get_container_status(org("o1")), (ContainerStatus{std::nullopt, true}));

  // Clearing drops both halves of the state, the status entries and the organisation mappings.
  state_.clear_container_state();
  EXPECT_EQ(state_.get_container_status(org("o1")), std::nullopt);
  EXPECT_EQ(state_.org_of(ContainerKind::Share, "s1"), std::nullopt);
}

TEST_F(ContainerSeedTest, FailingOrgQueryLeavesWorkspacesUnmappedAndSharesMapped) {
  // The capture starts before seeding so that the errors logged there are recorded. The orgs table
  // is deliberately not created, which makes its query fail.
  kestro::testing::LogCapture capture;
  create_workspaces();
  create_shares();
  sql("INSERT INTO workspaces VALUES ('w1', 'acme', NULL, 'joined');"
      "INSERT INTO shares VALUES ('s1', 'o1', NULL, 'joined');");
  state_.seed_container_hierarchy(*conn_);
  EXPECT_EQ(state_.org_of(ContainerKind::Workspace, "w1"), std::nullopt);
  // The share keeps its parent because the id comes straight from its own row, without a lookup in
  // orgs.
  EXPECT_EQ(state_.org_of(ContainerKind::Share, "s1"), "o1");
  auto event = capture.find(Level::Error, kTarget, "Failed to query orgs for hierarchy seeding");
  ASSERT_TRUE(event) << capture.dump();
  EXPECT_TRUE(kestro::testing::LogCapture::field(*event, "error"));

  // The pause query reads the same absent table and reports under its own message.
  state_.seed_paused_orgs(*conn_);
  EXPECT_TRUE(capture.contains(Level::Error, kTarget, "Failed to seed paused orgs"));
}

TEST_F(ContainerSeedTest, FailingWorkspaceAndShareQueriesEmptyTheirMaps) {
  kestro::testing::LogCapture capture;
  create_orgs();
  create_workspaces();
  create_shares();
  sql("INSERT INTO orgs VALUES ('o1', 'acme', 0);"
      "INSERT INTO workspaces VALUES ('w1', 'acme', NULL, 'joined');"
      "INSERT INTO shares VALUES ('s1', 'o1', NULL, 'joined');");
  state_.seed_container_hierarchy(*conn_);
  // Proves that the map was filled first; otherwise the empty results after the tables are dropped
  // would show nothing.
  ASSERT_EQ(state_.org_of(ContainerKind::Workspace, "w1"), "o1");

  sql("DROP TABLE workspaces; DROP TABLE shares;");
  // A failed query must not leave the earlier mapping in place, so w1 and s1 lose their
  // organisation although orgs can still be read.
  state_.seed_container_hierarchy(*conn_);
  EXPECT_EQ(state_.org_of(ContainerKind::Workspace, "w1"), std::nullopt);
  EXPECT_EQ(state_.org_of(ContainerKind::Share, "s1"), std::nullopt);
  // Exactly one error is expected, since the first seeding succeeded and only the second one
  // failed.
  EXPECT_EQ(
      capture.count(Level::Error, kTarget, "Failed to query workspaces for hierarchy seeding"), 1U);
  EXPECT_EQ(capture.count(Level::Error, kTarget, "Failed to query shares for hierarchy seeding"),
            1U);
}

}  // namespace
}  // namespace kestro::state
