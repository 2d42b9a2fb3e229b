// Organisations, workspaces and shares on a migrated file: refresh-safe upserts, local
// columns, stale sweeps and the membership filters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/sqlite/transaction.h"
#include "db/statements/share_nodes.h"
#include "db/statements/workspace_nodes.h"
#include "migrated_database.h"
#include "sample_records.h"

namespace kestro::db {
namespace {

using testing::full_org;
using testing::full_share;
using testing::full_workspace;
using testing::kStamp1;
using testing::kStamp2;
using testing::MigratedDatabase;
using testing::required_org;
using testing::required_share;
using testing::required_workspace;

class MirroredTables : public MigratedDatabase {};

TEST_F(MirroredTables, OrgRefreshKeepsLocalFlagsIdAndValuesTheServiceLeftOut) {
  EXPECT_EQ(run(upsert_org(full_org("o1"))), 1);
  // A new organisation starts visible and not paused.
  EXPECT_EQ(sql_row("SELECT id, visible, paused FROM orgs WHERE org_id = 'o1'"),
            (Row{std::int64_t{1}, std::int64_t{1}, std::int64_t{0}}));
  // Both flags are moved away from their starting values, so a refresh that reset them to the
  // defaults would show in the check below.
  EXPECT_EQ(run(update_org_visible(false, "o1")), 1);
  EXPECT_EQ(run(update_org_paused(true, "o1")), 1);

  // Carries only the required values plus a new plan, like an answer in which the service leaves
  // out the rest.
  OrgRecord refresh = required_org("o1", kStamp2);
  refresh.name = "Renamed";
  refresh.plan = "enterprise";
  EXPECT_EQ(run(upsert_org(refresh)), 1);

  // Name and plan take the new values, while the color and the storage, absent from the refresh,
  // keep the old ones. The id is still 1, so the row was updated in place; a delete and insert
  // would lose the local flags.
  EXPECT_EQ(sql_row("SELECT id, refreshed, name, plan, accent_color, storage, visible, paused "
                    "FROM orgs WHERE org_id = 'o1'"),
            (Row{std::int64_t{1}, std::string(kStamp2), std::string("Renamed"),
                 std::string("enterprise"), std::string("#123456"), std::int64_t{5'000'000'000'000},
                 std::int64_t{0}, std::int64_t{1}}));

  // A new organisation without optional values stores NULL there.
  EXPECT_EQ(run(upsert_org(required_org("o2"))), 1);
  EXPECT_EQ(sql_row("SELECT accent_color, storage, closed FROM orgs WHERE org_id = 'o2'"),
            (Row{nullptr, nullptr, nullptr}));
  // Three upserts for two organisations leave two rows.
  EXPECT_EQ(sql_row("SELECT COUNT(*) FROM orgs"), (Row{std::int64_t{2}}));
}

TEST_F(MirroredTables, OrgSweepDeletesRowsRefreshedBeforeTheCycleStart) {
  // Form A texts with different fraction lengths still compare in time order.
  run(upsert_org(required_org("whole-second", "2026-04-02T09:15:07+00:00")));
  run(upsert_org(required_org("at-cutoff", "2026-04-02T09:15:07.001+00:00")));
  // Text order works because "+" sorts before both "." and the digits. "07+" comes before
  // "07.001+", and "07.001+" before "07.001500+", where "+" meets "5".
  run(upsert_org(required_org("later", "2026-04-02T09:15:07.001500+00:00")));
  // The comparison is strict: the row refreshed exactly at the cutoff belongs to the current cycle
  // and stays.
  EXPECT_EQ(run(delete_stale_orgs("2026-04-02T09:15:07.001+00:00")), 1);
  EXPECT_EQ(texts(load(select_org_domains().order_by("org_id", Order::Asc))),
            (std::vector<std::string>{"at-cutoff.example", "later.example"}));
}

TEST_F(MirroredTables, OrgLookups) {
  run(upsert_org(full_org("o1")));
  run(upsert_org(required_org("o2")));
  run(update_org_paused(true, "o2"));
  // Organisations start unpaused, so only o2 is returned, although o1 exists too.
  EXPECT_EQ(texts(load(select_paused_org_ids())), (std::vector<std::string>{"o2"}));

  auto by_domain = first(select_org_by_domain("o1.example"));
  ASSERT_TRUE(by_domain.has_value());
  EXPECT_EQ(by_domain->size(), kOrgColumns.size());
  EXPECT_EQ(by_domain->at(1), SqlValue(std::string("o1")));

  // A missing row is an empty result here and not an error; first() would report an error as a
  // test failure.
  EXPECT_FALSE(first(select_org_by_id("missing")).has_value());
  auto name = first(select_org_name_by_domain("o2.example"));
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(*name, (Row{std::string("Org o2")}));
  // An id that no row holds changes nothing and is no error.
  EXPECT_EQ(run(update_org_paused(true, "missing")), 0);
}

TEST_F(MirroredTables, WorkspaceRefreshKeepsIdLastSyncActivityAndAbsentValues) {
  run(upsert_workspace(full_workspace("w1", "o1.example")));
  // This column is written by a statement of its own, and the refresh that follows must not clear
  // it.
  run(update_workspace_last_sync_activity("2026-04-02T09:15:07.123000Z", "w1"));

  WorkspaceRecord refresh = required_workspace("w1", kStamp2);
  refresh.intelligence = true;
  EXPECT_EQ(run(upsert_workspace(refresh)), 1);
  // Description and domain were absent from the refresh and survive, while intelligence was given
  // and is stored as 1.
  EXPECT_EQ(sql_row("SELECT id, refreshed, description, org_domain, intelligence, "
                    "last_sync_activity FROM workspaces WHERE workspace_id = 'w1'"),
            (Row{std::int64_t{1}, std::string(kStamp2), std::string("A workspace"),
                 std::string("o1.example"), std::int64_t{1},
                 std::string("2026-04-02T09:15:07.123000Z")}));

  run(upsert_workspace(required_workspace("w2")));
  EXPECT_EQ(sql_row("SELECT description, last_sync_activity FROM workspaces "
                    "WHERE workspace_id = 'w2'"),
            (Row{nullptr, nullptr}));
}

TEST_F(MirroredTables, MembershipFiltersCompareExactText) {
  // Four records that differ from one another only in status or domain, so each filter below can
  // be traced to the single value that excludes a row.
  WorkspaceRecord joined = full_workspace("joined", "o1.example");
  WorkspaceRecord capital = full_workspace("capital", "o1.example");
  capital.user_status = "Joined";
  WorkspaceRecord no_status = full_workspace("no-status", "o1.example");
  no_status.user_status = std::nullopt;
  WorkspaceRecord no_domain = full_workspace("no-domain", "o1.example");
  no_domain.org_domain = std::nullopt;
  for (const auto& w : {joined, capital, no_status, no_domain}) run(upsert_workspace(w));

  // The capitalised "Joined" and the missing status both fall out. A missing domain does not
  // matter to this filter, so no-domain stays.
  EXPECT_EQ(texts(load(select_workspace_ids_with_status().order_by("workspace_id", Order::Asc))),
            (std::vector<std::string>{"joined", "no-domain"}));
  // The domain has to match as well, and NULL equals nothing, so no-domain drops out and one row
  // is left.
  EXPECT_EQ(texts(load(select_org_workspaces_with_status("o1.example"))).size(), 1u);
  EXPECT_EQ(load(select_all_workspaces()).size(), 4u);
  // This select applies neither filter: it returns a row for every workspace, even the one whose
  // domain is NULL.
  EXPECT_EQ(load(select_workspace_org_domains()).size(), 4u);

  auto last_activity = load(select_workspace_last_sync_activity());
  // Two of the four workspaces are listed. Those that have never synced still appear, with NULL as
  // their time, so a reader must handle it.
  ASSERT_EQ(last_activity.size(), 2u);
  EXPECT_EQ(last_activity[0][1], SqlValue(nullptr));  // no successful node sync yet
}

TEST_F(MirroredTables, SingleWorkspaceLookupsReportAMissingRowAsNotFound) {
  run(upsert_workspace(full_workspace("w1", "o1.example")));
  auto found = load_one(db(), select_workspace_org_domain_and_name("w1"));
  ASSERT_TRUE(found) << found.error().chain();
  EXPECT_EQ(*found, (Row{std::string("o1.example"), std::string("Workspace w1")}));

  // Both lookups go through load_one, which turns an empty result into a RowNotFound cause. That
  // is the difference from load_first, where an absent row is an ordinary empty value.
  for (const Select& lookup :
       {select_workspace_by_id("missing"), select_workspace_org_domain_and_name("missing")}) {
    auto missing = load_one(db(), lookup);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find<RowNotFound>(), nullptr);
  }
}

TEST_F(MirroredTables, ShareRefreshNeverStoresThePasswordAndKeepsLocalAndAbsentValues) {
  run(upsert_share(full_share("s1")));
  run(update_share_last_sync_activity("2026-04-02T09:15:07.123000Z", "s1"));
  ShareRecord refresh = required_share("s1", kStamp2);
  refresh.title = "Renamed";
  EXPECT_EQ(run(upsert_share(refresh)), 1);
  // The password column is NULL after two upserts, while the expiry and the parent organisation
  // from the first one survive the second. The sync time set in between is kept too.
  EXPECT_EQ(sql_row("SELECT id, title, expires, parent_org, password, last_sync_activity, "
                    "download_enabled FROM shares WHERE share_id = 's1'"),
            (Row{std::int64_t{1}, std::string("Renamed"), std::string("2027-01-01T00:00:00Z"),
                 std::string("o1"), nullptr, std::string("2026-04-02T09:15:07.123000Z"),
                 std::int64_t{1}}));

  run(upsert_share(required_share("s2")));
  EXPECT_EQ(sql_row("SELECT expires, user_status FROM shares WHERE share_id = 's2'"),
            (Row{nullptr, nullptr}));
  // s2 has a NULL status, so the membership filter leaves it out.
  EXPECT_EQ(texts(load(select_share_ids_with_status())), (std::vector<std::string>{"s1"}));
  EXPECT_EQ(load(select_shares_with_status()).size(), 1u);
  auto parents = load(select_share_parent_orgs());
  // The parent lookup is not filtered by status, so s2 is counted here although the select above
  // skipped it.
  EXPECT_EQ(parents.size(), 2u);

  auto title = first(select_share_title_and_workspace("s1"));
  ASSERT_TRUE(title.has_value());
  EXPECT_EQ(*title, (Row{std::string("Renamed"), std::string("w1")}));
  EXPECT_FALSE(first(select_share_by_id("missing")).has_value());
}

TEST_F(MirroredTables, StaleWorkspaceSweepRemovesTheWorkspaceWithItsNodes) {
  // Both workspaces get a folder and a file, and only the refresh time tells them apart. Any row
  // lost from "kept" would mean that a delete reached too far.
  run(upsert_workspace(full_workspace("kept", "o1.example", kStamp2)));
  run(upsert_workspace(full_workspace("gone", "o1.example", kStamp1)));
  for (const std::string& ws : {std::string("kept"), std::string("gone")}) {
    run(upsert_workspace_folder(testing::folder_record("folder-" + ws, ws, ws)));
    run(upsert_workspace_file(testing::file_record("file-" + ws, ws, "folder-" + ws)));
  }

  // The ids are read first and handed to all three deletes, so nodes and workspaces are removed
  // for the same set. "kept" was refreshed exactly at the cutoff and is not stale.
  const std::vector<std::string> stale = texts(load(select_stale_workspace_ids(kStamp2)));
  ASSERT_EQ(stale, (std::vector<std::string>{"gone"}));
  {
    // One transaction makes the three deletes take effect together. If the block were left before
    // the commit, the destructor would roll back and the workspace would still have its nodes.
    auto tx = ImmediateTransaction::begin(db());
    ASSERT_TRUE(tx) << tx.error().chain();
    // Runs on the transaction's connection. Files go first, then folders, then the workspace, so
    // no step leaves nodes whose workspace has already been deleted.
    EXPECT_EQ(*execute(tx->connection(), delete_workspace_files_of_workspaces(stale)), 1);
    EXPECT_EQ(*execute(tx->connection(), delete_workspace_folders_of_workspaces(stale)), 1);
    EXPECT_EQ(*execute(tx->connection(), delete_workspaces_by_ids(stale)), 1);
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(texts(sql("SELECT workspace_id FROM workspaces")), (std::vector<std::string>{"kept"}));
  EXPECT_EQ(texts(sql("SELECT file_id FROM workspace_files")),
            (std::vector<std::string>{"file-kept"}));
  EXPECT_EQ(texts(sql("SELECT folder_id FROM workspace_folders")),
            (std::vector<std::string>{"folder-kept"}));
  // With nothing stale, the deletes with empty lists match no row.
  EXPECT_EQ(run(delete_workspaces_by_ids({})), 0);
}

TEST_F(MirroredTables, StaleShareSweepRemovesTheShareWithItsNodes) {
  run(upsert_share(full_share("kept", kStamp2)));
  run(upsert_share(full_share("gone", kStamp1)));
  run(upsert_share_folder(testing::folder_record("f-gone", "gone", "gone")));
  run(upsert_share_file(testing::file_record("x-gone", "gone", "f-gone")));
  // This file lies directly under its share, with the share's id as parent, and must survive the
  // sweep.
  run(upsert_share_file(testing::file_record("x-kept", "kept", "kept")));

  const std::vector<std::string> stale = texts(load(select_stale_share_ids(kStamp2)));
  ASSERT_EQ(stale, (std::vector<std::string>{"gone"}));
  // No transaction is opened here, so each delete commits by itself. The order is the same as for
  // workspaces: content first, the share last.
  EXPECT_EQ(run(delete_share_files_of_shares(stale)), 1);
  EXPECT_EQ(run(delete_share_folders_of_shares(stale)), 1);
  EXPECT_EQ(run(delete_shares_by_ids(stale)), 1);
  EXPECT_EQ(texts(sql("SELECT share_id FROM shares")), (std::vector<std::string>{"kept"}));
  EXPECT_EQ(texts(sql("SELECT file_id FROM share_files")), (std::vector<std::string>{"x-kept"}));
}

}  // namespace
}  // namespace kestro::db
