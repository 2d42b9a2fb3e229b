/*
 * Fills a user database through the fixture's helpers and raw SQL, then checks which rows the org,
 * workspace, share and node lookups give back. Listing goes by the stored flag or status, while a
 * lookup by identifier also answers rows the listing leaves out. A listing without rows succeeds
 * with an empty result, but a lookup that finds nothing is an error. The last test reads through a
 * second pooled connection to show when a new row becomes visible outside its transaction.
 */
#include "extension/data/containers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/helpers/container_lookups.h"
#include "db/sql/run.h"
#include "db/sqlite/transaction.h"
#include "extension/data/data_fixture.h"
#include "extension/data/nodes.h"

namespace kestro::extension::testing {
namespace {

class ContainersTest : public DataFixture {};

std::vector<std::string> org_ids(const std::vector<db::OrgRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.org_id);
  return out;
}

TEST_F(ContainersTest, VisibleOrgsLeaveOutHiddenOnesAndAnEmptyTableIsNoError) {
  auto none = visible_orgs(conn());
  ASSERT_TRUE(none) << none.error().chain();
  EXPECT_TRUE(none->empty());

  org("o1");
  org("o2", false);
  // The org() helper can store only 0 or 1, so the row with 2 is written by hand.
  sql(conn(),
      "INSERT INTO orgs (org_id, refreshed, domain, name, visible) "
      "VALUES ('o3', 'r', 'd3', 'n', 2)");
  auto rows = visible_orgs(conn());
  ASSERT_TRUE(rows) << rows.error().chain();
  // The filter compares with the stored 1, while decoding reads any non-zero flag as set.
  EXPECT_THAT(org_ids(*rows), ::testing::UnorderedElementsAre("o1"));
  auto o3 = from_org_id(conn(), "o3");
  ASSERT_TRUE(o3);
  EXPECT_TRUE(o3->visible);
}

TEST_F(ContainersTest, OrgLookupsAnswerHiddenRowsAndVisibilityIsFalseForUnknownOrgs) {
  org("o1", false);
  auto hidden = from_org_id(conn(), "o1");
  ASSERT_TRUE(hidden) << hidden.error().chain();
  EXPECT_FALSE(hidden->visible);
  // False covers both a hidden org and an unknown one; a caller that must tell them apart needs
  // from_org_id, which answers the first and fails for the second.
  EXPECT_FALSE(org_is_visible(conn(), "o1"));
  EXPECT_FALSE(org_is_visible(conn(), "nobody"));

  auto missing = from_org_id(conn(), "nobody");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find<db::RowNotFound>(), nullptr);
  EXPECT_EQ(missing.error().message(), "Record not found");

  org("o2");
  EXPECT_TRUE(org_is_visible(conn(), "o2"));
  auto by_domain = org_from_domain(conn(), "dom-o2");
  ASSERT_TRUE(by_domain);
  EXPECT_EQ(by_domain->org_id, "o2");
}

TEST_F(ContainersTest, VisibilityOfABrokenTableIsFalseNotAnError) {
  sql(conn(), "DROP TABLE orgs");
  // With the table gone, the visibility check still answers false, while the listing passes its
  // failure on to the caller.
  EXPECT_FALSE(org_is_visible(conn(), "o1"));
  EXPECT_FALSE(visible_orgs(conn()));
}

// Orgs and workspaces meet by domain, "dom-o1" here. Only w1 passes both conditions: w2 is merely
// invited, w3 carries another domain, w4 has a NULL status and w5 has no domain.
TEST_F(ContainersTest, WorkspacesAreTheJoinedOnesOfTheOrgsDomain) {
  org("o1");
  workspace("w1", "o1");
  workspace("w2", "o1", "invited");
  workspace("w3", "o2");
  workspace("w4", "o1");
  sql(conn(), "UPDATE workspaces SET user_status = NULL WHERE workspace_id = 'w4'");
  kestro::testing::insert_workspace(conn(), "w5");  // no org domain
  auto o1 = from_org_id(conn(), "o1");
  ASSERT_TRUE(o1);
  auto rows = get_workspaces(*o1, conn());
  ASSERT_TRUE(rows) << rows.error().chain();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].workspace_id, "w1");

  auto w5 = db::load_workspace_by_id(conn(), "w5");
  ASSERT_TRUE(w5);
  // A workspace without a domain gets its own message, so it can be told from an org that was
  // looked for and not found.
  auto org_of_w5 = db::load_org_for_workspace(*w5, conn());
  ASSERT_FALSE(org_of_w5);
  EXPECT_EQ(org_of_w5.error().message(), "No org domain on workspace");
}

TEST_F(ContainersTest, SharesAreTheJoinedOnesWhateverTheirOrg) {
  org("o1", false);
  share("s1", "o1");
  share("s2");
  kestro::testing::insert_share(conn(), "s3", "left");
  // s1 counts although its org is hidden, and s2 although it names none; s3 drops out for its
  // status alone, yet from_share_id still finds it.
  auto rows = external_shares(conn());
  ASSERT_TRUE(rows) << rows.error().chain();
  std::vector<std::string> ids;
  for (const auto& r : *rows) ids.push_back(r.share_id);
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre("s1", "s2"));
  EXPECT_TRUE(from_share_id(conn(), "s3"));
  auto missing = from_share_id(conn(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find<db::RowNotFound>(), nullptr);
}

TEST_F(ContainersTest, NodeLookupsGoByTableAndBindTheIdentifierUnchanged) {
  folder("workspace", "ws1", "f1", "ws1", "Docs");
  file("share", "s1", "temp_1234", "s1", "a.txt");
  // NULL in these columns must decode as an absent value and not fail the whole row.
  sql(conn(), "UPDATE share_files SET lock_info = NULL, metadata = NULL, zero_since = NULL");

  auto f1 = workspace_folder_from_external_id(conn(), "f1");
  ASSERT_TRUE(f1) << f1.error().chain();
  EXPECT_EQ(f1->name, "Docs");
  EXPECT_FALSE(share_folder_from_external_id(conn(), "f1"));
  // The leading space makes this another identifier: nothing trims it before the comparison.
  EXPECT_FALSE(workspace_folder_from_external_id(conn(), " f1"));

  auto temp = find_share_file(conn(), "temp_1234");
  ASSERT_TRUE(temp) << temp.error().chain();
  EXPECT_FALSE(temp->lock_info);
  EXPECT_FALSE(temp->metadata);
  EXPECT_FALSE(temp->zero_since);
  auto wrong = find_workspace_file(conn(), "temp_1234");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "Record not found");
}

TEST_F(ContainersTest, ALookupInsideATransactionSeesItsOwnRowOthersDoNot) {
  auto tx = db::ImmediateTransaction::begin(conn());
  ASSERT_TRUE(tx);
  folder("workspace", "ws1", "fx", "ws1", "New");
  EXPECT_TRUE(workspace_folder_from_external_id(conn(), "fx"));
  // A second connection is needed because the one that opened the transaction sees its own
  // uncommitted row.
  auto other = db_.pool().get();
  ASSERT_TRUE(other);
  EXPECT_FALSE(workspace_folder_from_external_id(other->get(), "fx"));
  ASSERT_TRUE(tx->commit());
  EXPECT_TRUE(workspace_folder_from_external_id(other->get(), "fx"));
}

}  // namespace
}  // namespace kestro::extension::testing
