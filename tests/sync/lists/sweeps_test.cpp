/*
 * Exercises the sweeps that delete rows last refreshed before a cut-off, and the pass that turns
 * organisation visibility back on, against a real database. Container tests run once for
 * workspaces and once for shares: they ask for the stale identifiers first and hand that list to
 * the sweep as a second step. Organisation sweeps do both in one call. Rows go in and are read
 * back with plain SQL, while the captured log and the "deleted_identifiers" line file show what a
 * sweep reported. Failures are provoked inside SQLite, with triggers, an already open transaction
 * or a dropped table.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/time/format.h"
#include "state/container_state.h"
#include "sync/lists/container_sweep.h"
#include "sync/lists/lists_fixture.h"
#include "sync/lists/org_sweep.h"

namespace kestro::sync {
namespace {

using log::Level;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The half second puts the cut-off between the two row stamps. The order holds for the instants
// and also for the plain text: after "00:00:00", '+' sorts before '.', so kBefore comes first
// either way.
constexpr std::string_view kCutoff = "2026-01-01T00:00:00.5+00:00";
constexpr std::string_view kBefore = "2026-01-01T00:00:00+00:00";
constexpr std::string_view kAfter = "2026-01-01T00:00:01+00:00";

// One row per container kind: its table, the sweep's texts and the identifier prefix.
struct SweepCase {
  std::string name;
  const ContainerSweepKind* kind;
  std::string table;   // "workspace" or "share"
  std::string prefix;  // of the deleted item identifiers; empty: none are recorded
};

// The "deleted_identifiers" lines a committed sweep of `ids` leaves for the kind.
std::vector<std::string> recorded_lines(const SweepCase& c, std::vector<std::string> ids) {
  // Workspaces leave no lines, so the same expectation serves both kinds. For shares, "c1" becomes
  // "share:c1", in the order given.
  if (c.prefix.empty()) return {};
  for (std::string& id : ids) id = c.prefix + id;
  return ids;
}

class ContainerSweepTest : public testing::ListsFixture,
                           public ::testing::WithParamInterface<SweepCase> {
 protected:
  const ContainerSweepKind& kind() const { return *GetParam().kind; }
  const std::string& table() const { return GetParam().table; }

  // A container row with one folder and one file below it.
  void add_container(const std::string& id, std::string_view refreshed) {
    // Only the identifier and the refresh stamp matter to these tests; the other columns hold
    // filler values.
    if (table() == "workspace") {
      sql("INSERT INTO workspaces (workspace_id, refreshed, folder_name, name, perm_join, "
          "perm_member_manage, intelligence) VALUES (?, ?, 'f', 'n', 'm', 'a', 0)",
          {text(id), text(std::string(refreshed))});
    } else {
      sql("INSERT INTO shares (share_id, refreshed, title, custom_name, access_options, "
          "storage_mode, share_category, display_type, share_level, share_type, notify, closed, "
          "archived, is_orphaned, download_enabled, workspace_style, guest_chat_enabled, "
          "intelligence, background_image, capabilities, activity_tracking, comments, "
          "event_flow, filesystem, invite, member_visibility, multiplayer) VALUES (?, ?, 't', "
          "'c', 'a', 's', 'c', 'd', 'l', 't', 'n', 0, 0, 0, 0, 0, 0, 0, '0', '{}', '{}', '{}', "
          "'{}', '{}', '{}', '{}', '{}')",
          {text(id), text(std::string(refreshed))});
    }
    // The child identifiers are derived from the container's, as in "folder-c1", so several
    // containers can be added without their rows colliding.
    add_folder(table(), id, "folder-" + id);
    add_file(table(), id, "file-" + id);
  }

  // The suffix picks the table: for shares, "s" reads shares and "_folders" reads share_folders,
  // in both cases the share_id column, sorted.
  std::vector<std::string> ids(const std::string& suffix) {
    return column("SELECT " + table() + "_id FROM " + table() + suffix + " ORDER BY 1");
  }
  // Relies on add_container putting exactly one row per container in each of the three tables. A
  // second file in c1 would list "c1" twice and break the comparison.
  void expect_all_kinds_hold(const std::vector<std::string>& expected) {
    EXPECT_EQ(ids("s"), expected);
    EXPECT_EQ(ids("_folders"), expected);
    EXPECT_EQ(ids("_files"), expected);
  }
};

TEST_P(ContainerSweepTest, StaleContainersGoWithEverythingBelowThemAndAreRecorded) {
  add_container("c1", kBefore);
  add_container("c2", kAfter);
  add_container("c3", kBefore);
  add_container("c4", kBefore);

  // The query promises no order here, so the result is compared unordered and then sorted. The
  // line file is compared line by line, and its expected lines are in sorted order.
  std::vector<std::string> stale = query_stale_container_ids(kind(), db(), kCutoff);
  EXPECT_THAT(stale, ::testing::UnorderedElementsAre("c1", "c3", "c4"));
  std::sort(stale.begin(), stale.end());
  sweep_stale_containers(kind(), db(), stale);

  expect_all_kinds_hold({"c2"});
  auto swept = log_.find(Level::Info, kind().log_target, kind().swept_message);
  ASSERT_TRUE(swept) << log_.dump();
  // The count is of containers, not of deleted rows: c1, c3 and c4 give 3, although their folders
  // and files went too.
  EXPECT_EQ(log_.field(*swept, "count"), "3");
  EXPECT_EQ(line_file("deleted_identifiers"), recorded_lines(GetParam(), {"c1", "c3", "c4"}));
}

TEST_P(ContainerSweepTest, KeptIdentifiersAreNotStale) {
  add_container("c1", kBefore);
  add_container("c2", kBefore);
  // Both containers carry a stale stamp, so only the keep list can be what holds c2 back.
  const std::vector<std::string> keep = {"c2"};
  EXPECT_THAT(query_stale_container_ids(kind(), db(), kCutoff, keep), ElementsAre("c1"));
}

TEST_P(ContainerSweepTest, NothingStaleMeansNoTransactionNoLineNoRecord) {
  add_container("c1", kAfter);
  std::vector<std::string> stale = query_stale_container_ids(kind(), db(), kCutoff);
  EXPECT_THAT(stale, IsEmpty());
  // SQLite refuses a BEGIN inside an open transaction. Had the sweep tried one, it would have
  // failed and logged an error, which the check for an empty log would catch.
  sql("BEGIN IMMEDIATE");  // an empty sweep does not even try to begin
  sweep_stale_containers(kind(), db(), stale);
  sql("ROLLBACK");
  EXPECT_TRUE(log_.events().empty()) << log_.dump();
  EXPECT_THAT(line_file("deleted_identifiers"), IsEmpty());
}

TEST_P(ContainerSweepTest, RowsRemovedMeanwhileCommitWithoutCountButAreRecorded) {
  // These identifiers were never inserted, which stands for rows deleted between the query and the
  // sweep. The deletes match nothing and the commit succeeds, so neither the swept line nor the
  // failure line appears.
  const std::vector<std::string> gone = {"x1", "x2"};
  sweep_stale_containers(kind(), db(), gone);
  EXPECT_FALSE(log_.contains(Level::Info, kind().log_target, kind().swept_message));
  EXPECT_FALSE(log_.contains(Level::Error, kind().log_target, kind().sweep_failed_message));
  EXPECT_EQ(line_file("deleted_identifiers"), recorded_lines(GetParam(), {"x1", "x2"}));
}

// Whatever step fails (a delete, the begin, the commit), everything stays and nothing is
// recorded for the extension.
TEST_P(ContainerSweepTest, AFailedSweepRollsBackAndRecordsNothing) {
  struct Case {
    std::string name;
    std::vector<std::string> arrange;  // before the sweep
    std::vector<std::string> undo;     // after it
    std::string error_start;           // of the logged error
    std::string error_part;            // found in the logged error
  };
  const std::string containers = table() + "s";
  const Case cases[] = {
      // The files and folders go first, then the container delete fails.
      {"failing delete",
       {"CREATE TRIGGER refuse_delete BEFORE DELETE ON " + containers +
        " BEGIN SELECT RAISE(ABORT, 'refused by test'); END"},
       {"DROP TRIGGER refuse_delete"},
       "",
       "refused by test"},
      {"transaction that cannot begin",
       {"BEGIN"},
       {"ROLLBACK"},
       "Failed to begin transaction: ",
       ""},
      // A deferred foreign key broken by the delete: only the COMMIT fails.
      {"failing commit",
       {"PRAGMA foreign_keys = ON", "CREATE TABLE test_parent (id TEXT PRIMARY KEY)",
        "CREATE TABLE test_child (parent_id TEXT REFERENCES test_parent (id) DEFERRABLE "
        "INITIALLY DEFERRED)",
        "CREATE TRIGGER break_commit AFTER DELETE ON " + containers +
            " BEGIN INSERT INTO test_child VALUES ('missing'); END"},
       {"DROP TRIGGER break_commit", "DROP TABLE test_child", "DROP TABLE test_parent",
        "PRAGMA foreign_keys = OFF"},
       "Failed to commit transaction: ",
       ""},
  };
  // Added once for all cases: each failed sweep must leave both containers in place, and each case
  // must undo its own set-up, or the next one starts from a different state.
  add_container("c1", kBefore);
  add_container("c2", kBefore);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the search below could find the error logged by an earlier case.
    log_.clear();
    for (const std::string& statement : c.arrange) sql(statement);
    sweep_stale_containers(kind(), db(), std::vector<std::string>{"c1", "c2"});
    for (const std::string& statement : c.undo) sql(statement);

    // SQLite keeps a transaction open when a deferred foreign key refuses its COMMIT. This same
    // connection would then still see the rows as deleted, so finding them here shows that the
    // sweep rolled back.
    expect_all_kinds_hold({"c1", "c2"});
    auto failed = log_.find(Level::Error, kind().log_target, kind().sweep_failed_message);
    ASSERT_TRUE(failed) << log_.dump();
    EXPECT_THAT(*log_.field(*failed, "error"), StartsWith(c.error_start));
    EXPECT_THAT(*log_.field(*failed, "error"), ::testing::HasSubstr(c.error_part));
    EXPECT_THAT(line_file("deleted_identifiers"), IsEmpty());
  }
}

TEST_P(ContainerSweepTest, FailingQueryGivesNoIdentifiers) {
  // A failed query returns the same empty list as one that found nothing stale; only the logged
  // error tells them apart.
  sql("DROP TABLE " + table() + "s");
  EXPECT_THAT(query_stale_container_ids(kind(), db(), kCutoff), IsEmpty());
  EXPECT_TRUE(log_.contains(Level::Error, kind().log_target, kind().query_failed_message))
      << log_.dump();
}

// Each case points at its kind rather than copying it, so the kind must outlive the tests. The
// last argument turns the case name into the test's suffix, which has to be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ContainerSweepTest,
    ::testing::Values(SweepCase{"workspaces", &kWorkspaceSweep, "workspace", ""},
                      SweepCase{"shares", &kShareSweep, "share", "share:"}),
    [](const ::testing::TestParamInfo<SweepCase>& param_info) { return param_info.param.name; });

// The parameterised tests compare the log with the kind's own texts and would pass whatever those
// say. The literals here pin some of them down.
TEST(ContainerSweepKinds, NamedEntryPointsUseTheirKind) {
  EXPECT_EQ(kWorkspaceSweep.log_target, "kestro_desktop_lib::sync::workspace");
  EXPECT_EQ(kWorkspaceSweep.swept_message, "Swept stale workspaces (with cascade)");
  EXPECT_EQ(kShareSweep.log_target, "kestro_desktop_lib::sync::share");
  EXPECT_EQ(kShareSweep.sweep_failed_message, "Failed to sweep stale shares");
}

class OrgSweepTest : public testing::ListsFixture {
 protected:
  // The domain follows from the identifier, "o1" giving "o1.example", which lets a workspace row
  // name its organisation.
  void add_org(const std::string& org_id, std::string_view refreshed, bool visible = true) {
    sql("INSERT INTO orgs (org_id, refreshed, domain, name, visible) VALUES (?, ?, ?, 'n', ?)",
        {text(org_id), text(std::string(refreshed)), text(org_id + ".example"),
         db::BindValue(std::int32_t{visible ? 1 : 0})});
  }
};

TEST_F(OrgSweepTest, StaleOrgsGoAndTheirContainersStay) {
  add_org("o1", kBefore);
  add_org("o2", kAfter);
  add_org("o3", kBefore);
  // The workspace belongs to the swept o1 and is itself older than the cut-off, yet an
  // organisation sweep must leave it alone.
  sql("INSERT INTO workspaces (workspace_id, refreshed, folder_name, name, perm_join, "
      "perm_member_manage, intelligence, org_domain) VALUES ('w1', ?, 'f', 'n', 'm', 'a', 0, "
      "'o1.example')",
      {text(std::string(kBefore))});

  sweep_stale_orgs(db(), kCutoff);

  EXPECT_THAT(column("SELECT org_id FROM orgs"), ElementsAre("o2"));
  EXPECT_THAT(column("SELECT workspace_id FROM workspaces"), ElementsAre("w1"));
  auto swept = log_.find(Level::Info, "kestro_desktop_lib::sync::org", "Swept stale orgs");
  ASSERT_TRUE(swept) << log_.dump();
  EXPECT_EQ(log_.field(*swept, "count"), "2");
}

// o1 is stale but kept and o2 is fresh, so nothing is left to delete and not even a count of zero
// may be logged.
TEST_F(OrgSweepTest, KeptOrgsStayAndNothingStaleLogsNothing) {
  add_org("o1", kBefore);
  add_org("o2", kAfter);
  const std::vector<std::string> keep = {"o1"};
  sweep_stale_orgs(db(), kCutoff, keep);
  EXPECT_THAT(column("SELECT org_id FROM orgs ORDER BY org_id"), ElementsAre("o1", "o2"));
  EXPECT_TRUE(log_.events().empty()) << log_.dump();
}

TEST_F(OrgSweepTest, FailedSweepIsLogged) {
  add_org("o1", kBefore);
  // The trigger aborts the DELETE, so o1 survives and the failure shows only in the log.
  refuse_deletes("orgs");
  sweep_stale_orgs(db(), kCutoff);
  EXPECT_THAT(column("SELECT org_id FROM orgs"), ElementsAre("o1"));
  EXPECT_TRUE(
      log_.contains(Level::Error, "kestro_desktop_lib::sync::org", "Failed to sweep stale orgs"));
}

TEST_F(OrgSweepTest, VisibilityIsTurnedBackOnWhereItIsOff) {
  add_org("o1", kAfter, /*visible=*/false);
  add_org("o2", kAfter, /*visible=*/true);
  add_org("o3", kAfter, /*visible=*/false);
  state::ContainerState container_state;
  // Pausing o3 checks that a pause does not count as hidden: its row is turned visible like that
  // of o1.
  container_state.set_container_paused({state::ContainerKind::Org, "o3"}, true);

  reconcile_org_visibility(container_state, db());

  EXPECT_THAT(column("SELECT visible FROM orgs ORDER BY org_id"), ElementsAre("1", "1", "1"));
  auto lines = log_.all(Level::Info, "kestro_desktop_lib::sync::org", "Reconciling org visibility");
  // o2 was already visible and gets no line, so three organisations give two lines, o1 before o3.
  ASSERT_EQ(lines.size(), 2U) << log_.dump();
  EXPECT_EQ(log_.field(lines[0], "org_id"), "o1");
  EXPECT_EQ(log_.field(lines[0], "visible"), "true");
  EXPECT_EQ(log_.field(lines[1], "org_id"), "o3");
  // A paused organisation is not hidden.
  EXPECT_TRUE(is_org_visible(container_state, "o3"));
}

TEST_F(OrgSweepTest, VisibilityFailuresAreLoggedPerRow) {
  add_org("o1", kAfter, /*visible=*/false);
  add_org("o2", kAfter, /*visible=*/false);
  // ABORT undoes just the statement that met it. That o2 still changes shows that each row has its
  // own UPDATE; a single one for both would leave "o2:0".
  sql("CREATE TRIGGER refuse_visible BEFORE UPDATE ON orgs WHEN NEW.org_id = 'o1' BEGIN SELECT "
      "RAISE(ABORT, 'refused by test'); END");

  reconcile_org_visibility(state::ContainerState{}, db());

  EXPECT_THAT(column("SELECT org_id || ':' || visible FROM orgs ORDER BY org_id"),
              ElementsAre("o1:0", "o2:1"));
  auto failed = log_.find(Level::Error, "kestro_desktop_lib::sync::org",
                          "Failed to reconcile org visibility");
  ASSERT_TRUE(failed) << log_.dump();
  EXPECT_EQ(log_.field(*failed, "org_id"), "o1");
}

TEST_F(OrgSweepTest, UnreadableOrgsEndTheReconciliation) {
  // With no table to read, the pass must stop at loading and log that, a different message from
  // the one for a failed row.
  sql("DROP TABLE orgs");
  reconcile_org_visibility(state::ContainerState{}, db());
  EXPECT_TRUE(log_.contains(Level::Error, "kestro_desktop_lib::sync::org",
                            "Failed to load orgs for visibility reconciliation"));
}

}  // namespace
}  // namespace kestro::sync
