/*
 * Runs the migration runner against real SQLite files, with the application's own list and with
 * small lists made to fail or to arrive out of order. A migration's version comes from its id, the
 * runner records it in a table once the migration has run, and a later run applies just the
 * versions that are not recorded. Reverting takes the last recorded version and undoes it with the
 * script from the list. The tests compare the recorded versions with the schema in the file, since
 * the two must agree after success, failure, upgrade and revert. Migration positions and counts
 * are written out as numbers, so a change to the application's list touches several tests.
 */
#include "db/migrations/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "core/error/causes.h"
#include "db/migrations/migrations.h"
#include "migrations_fixture.h"

namespace kestro::db {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Keeps the order of the list and does not sort, so comparing a run's result with it also checks
// that the list is in ascending order.
std::vector<std::string> versions_of(std::span<const Migration> migrations) {
  std::vector<std::string> versions;
  for (const Migration& m : migrations) versions.push_back(migration_version(m.id));
  return versions;
}

TEST(MigrationVersionTest, IdentifierPartBeforeTheFirstUnderscoreWithoutHyphens) {
  struct Case {
    std::string id;
    std::string version;
  };
  // The id is cut at the first underscore and the hyphens are removed:
  // "2026-03-12-000001_drop_sync_changelog" becomes "2026-03-12-000001" and then "20260312000001".
  // Later underscores do not matter, an id without one is used whole, and a leading one leaves an
  // empty version.
  const std::vector<Case> cases = {
      {"2026-01-27-223746-0000_create_orgs", "202601272237460000"},
      {"2026-03-12-000001_drop_sync_changelog", "20260312000001"},
      {"2026-04-02-000000_add_zero_since_more_words", "20260402000000"},
      {"20260101", "20260101"},
      {"_leading", ""},
      {"", ""},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(migration_version(test.id), test.version) << test.id;
  }
}

class RunnerTest : public MigrationsFixture {};

TEST_F(RunnerTest, SecondRunAppliesNothingAndChangesNothing) {
  ASSERT_TRUE(run_pending_migrations(db(), MIGRATIONS));
  const auto schema_before = schema();
  // run_on is compared as well as the version, so that a record written anew with another time
  // would show up.
  const auto recorded_before = rows("SELECT version, run_on FROM kestro_schema_migrations");
  ASSERT_EQ(recorded_before.size(), 17u);

  // A new connection shows that the runner relies on what is stored in the file and not on
  // anything kept in memory.
  auto reopened = reopen();
  ASSERT_TRUE(reopened);
  auto again = run_pending_migrations(*reopened, MIGRATIONS);
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_THAT(*again, IsEmpty());
  EXPECT_EQ(schema(), schema_before);
  EXPECT_EQ(rows("SELECT version, run_on FROM kestro_schema_migrations"), recorded_before);
}

TEST_F(RunnerTest, RecordsWhenEachMigrationRan) {
  // One migration gives one record, which is what first_row() requires.
  ASSERT_TRUE(run_pending_migrations(db(), std::span(MIGRATIONS).first(1)));
  // CURRENT_TIMESTAMP's form, in UTC: "YYYY-MM-DD HH:MM:SS".
  const Row row = first_row(
      "SELECT version, run_on GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] "
      "[0-9][0-9]:[0-9][0-9]:[0-9][0-9]', abs(julianday(run_on) - julianday('now')) < 1"
      " FROM kestro_schema_migrations");
  // The two ones are SQLite's form of true: the time has the expected pattern, and it lies less
  // than one day from now, as julianday counts in days.
  EXPECT_EQ(row, (Row{std::string("202601272237460000"), std::int64_t{1}, std::int64_t{1}}));
}

TEST_F(RunnerTest, ReportingVersionsDoesNotCreateTheTable) {
  auto none = applied_migration_versions(db());
  ASSERT_TRUE(none) << none.error().chain();
  EXPECT_THAT(*none, IsEmpty());
  // Asking for the versions of an untouched database answers with an empty list and must stay a
  // pure read. The table is left for a run to create.
  EXPECT_FALSE(has_table(std::string(kMigrationVersionTable)));
}

// A database that stopped at version 9 (still holding sync_changelog) moves to the final schema,
// and the rows it holds get the added columns' defaults.
TEST_F(RunnerTest, UpgradeFromVersionNineThroughTenToSeventeen) {
  const auto first_nine = std::span(MIGRATIONS).first(9);
  auto applied = run_pending_migrations(db(), first_nine);
  ASSERT_TRUE(applied) << applied.error().chain();
  EXPECT_EQ(applied->size(), 9u);
  ASSERT_TRUE(has_table("sync_changelog"));
  EXPECT_FALSE(has_table("activity_events"));
  EXPECT_THAT(column_definitions("orgs"), ::testing::SizeIs(32));

  // These rows go in while the old schema is in force, so the later steps have existing data to
  // carry over. The change log gets a row too, to show that its drop works on a table that is not
  // empty.
  ASSERT_TRUE(db().execute_batch(
      "INSERT INTO orgs (org_id, refreshed, domain, name) VALUES ('o1', 't', 'd', 'n');"
      "INSERT INTO workspaces (workspace_id, refreshed, folder_name, name, perm_join,"
      " perm_member_manage, intelligence, last_sync_activity)"
      " VALUES ('w1', 't', 'f', 'n', 'j', 'm', 0, '2026-03-04T10:00:00.000000Z');"
      "INSERT INTO share_files (file_id, share_id, refreshed, name, parent, version, created,"
      " modified, size, hash, hash_algo, mimetype, mimecategory, restricted, dmca, locked)"
      " VALUES ('sf1', 's1', 't', 'n', 'p', 'v', 'c', 'm', 5, 'h', 'a', 'mt', 'mc', 0, 0, 0);"
      "INSERT INTO sync_changelog (detected_at, change_type, node_type, container_type,"
      " container_id, container_name, container_slug, node_id, node_name, parent_id)"
      " VALUES ('t', 'c', 'n', 'w', 'w1', 'n', 's', 'x', 'y', 'z');"));
  ASSERT_TRUE(db().execute_batch(insert_workspace_file("wf1", "w1")));

  applied = run_pending_migrations(db(), MIGRATIONS);
  ASSERT_TRUE(applied) << applied.error().chain();
  // Positions 9 to 16 of the list, eight migrations, are the ones still missing after the first
  // nine.
  EXPECT_THAT(*applied, ElementsAreArray(versions_of(std::span(MIGRATIONS).subspan(9))));
  EXPECT_FALSE(has_table("sync_changelog"));
  EXPECT_THAT(named_indices(), ::testing::Each(::testing::Not(::testing::StartsWith("idx_sync"))));
  EXPECT_EQ(first_row("SELECT org_id, visible, paused FROM orgs"),
            (Row{std::string("o1"), std::int64_t{1}, std::int64_t{0}}));
  // The existing row takes 'file' for the added node_type, while zero_since has no default and
  // stays NULL.
  EXPECT_EQ(first_row("SELECT file_id, node_type, zero_since FROM workspace_files"),
            (Row{std::string("wf1"), std::string("file"), nullptr}));
  EXPECT_EQ(first_row("SELECT file_id, size, node_type, zero_since FROM share_files"),
            (Row{std::string("sf1"), std::int64_t{5}, std::string("file"), nullptr}));
  EXPECT_EQ(first_row("SELECT last_sync_activity FROM workspaces"),
            (Row{std::string("2026-03-04T10:00:00.000000Z")}));

  // The upgraded schema is the one a fresh database gets.
  const auto upgraded = schema();
  auto recorded = applied_migration_versions(db());
  ASSERT_TRUE(recorded);
  EXPECT_THAT(*recorded, ElementsAreArray(versions_of(MIGRATIONS)));
  ASSERT_TRUE(
      db().execute_batch("DELETE FROM orgs; DELETE FROM workspaces; DELETE FROM workspace_files;"
                         "DELETE FROM share_files; DELETE FROM sqlite_sequence;"));
  // SQLite does not allow its own tables to be dropped, and sqlite_sequence was in the upgraded
  // schema anyway. The version table stays and is only emptied, so both schemas being compared
  // contain it.
  for (const Row& row : rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT"
                             " LIKE 'sqlite_%' AND name != 'kestro_schema_migrations'")) {
    ASSERT_TRUE(db().execute_batch("DROP TABLE " + text(row[0])));
  }
  // With no versions recorded every migration counts as pending again, although the file is not
  // new.
  ASSERT_TRUE(db().execute_batch("DELETE FROM kestro_schema_migrations"));
  ASSERT_TRUE(run_pending_migrations(db(), MIGRATIONS));
  EXPECT_EQ(schema(), upgraded);
}

// Three test migrations: the middle one creates a table and then fails.
struct FailingList {
  // The second script has two effects before it fails, a new table and a row in the table of the
  // first migration. A complete rollback has to undo both.
  std::vector<Migration> migrations = {
      {"2000-01-01-000000_first", "CREATE TABLE first (a);", "DROP TABLE first;"},
      {"2000-01-02-000000_second",
       "CREATE TABLE second (a); INSERT INTO first VALUES (1); INSERT INTO nowhere VALUES (1);",
       "DROP TABLE second;"},
      {"2000-01-03-000000_third", "CREATE TABLE third (a);", "DROP TABLE third;"},
  };
};

TEST_F(RunnerTest, FailingMigrationKeepsEarlierOnesAndRollsBackItsOwn) {
  FailingList list;
  auto failed = run_pending_migrations(db(), list.migrations);
  ASSERT_FALSE(failed);
  // The message names the migration by its full id, not its version, followed by SQLite's own
  // text.
  EXPECT_EQ(failed.error().message(),
            "Failed to apply migration 2000-01-02-000000_second: no such table: nowhere");
  const SqliteCause* cause = failed.error().find<SqliteCause>();
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->code, SQLITE_ERROR);
  // An open transaction left behind would make the next run on this connection fail at its BEGIN.
  EXPECT_FALSE(db().in_transaction());

  auto recorded = applied_migration_versions(db());
  ASSERT_TRUE(recorded);
  // The first migration was committed on its own, so the failure of the second does not take it
  // back.
  EXPECT_THAT(*recorded, ElementsAre("20000101000000"));
  EXPECT_TRUE(has_table("first"));
  EXPECT_FALSE(has_table("second"));
  EXPECT_FALSE(has_table("third"));
  // The table belongs to the first migration and stays, but the row that the second one put into
  // it is gone.
  EXPECT_THAT(rows("SELECT a FROM first"), IsEmpty());

  // Once fixed, the next run resumes with the failed one.
  list.migrations[1].up = "CREATE TABLE second (a);";
  // Creating "second" again succeeds only because the first attempt's table was rolled back. The
  // first migration is recorded and is not run again.
  auto resumed = run_pending_migrations(db(), list.migrations);
  ASSERT_TRUE(resumed) << resumed.error().chain();
  EXPECT_THAT(*resumed, ElementsAre("20000102000000", "20000103000000"));
  EXPECT_TRUE(has_table("second"));
  EXPECT_TRUE(has_table("third"));
}

TEST_F(RunnerTest, PendingMigrationsRunInAscendingVersionOrderWhateverTheListOrder) {
  // Each migration fails unless the one before it has run.
  const std::vector<Migration> shuffled = {
      {"2000-01-03_c", "CREATE TABLE c AS SELECT * FROM b;", ""},
      {"2000-01-01_a", "CREATE TABLE a (x);", ""},
      {"2000-01-02_b", "CREATE TABLE b AS SELECT * FROM a;", ""},
  };
  // The scripts depend on each other: "b" selects from "a", and "c" from "b". Running them in list
  // order would fail at once with "c".
  auto applied = run_pending_migrations(db(), shuffled);
  ASSERT_TRUE(applied) << applied.error().chain();
  EXPECT_THAT(*applied, ElementsAre("20000101", "20000102", "20000103"));

  // A recorded version is skipped even when it comes later in the list than a new one.
  const std::vector<Migration> extended = {
      {"2000-01-01_a", "CREATE TABLE a (x);", ""},
      {"1999-12-31_older", "CREATE TABLE older (x);", ""},
  };
  // What counts is whether a version is recorded, not whether it is later than the last one:
  // 19991231 is older than all three recorded versions and still runs. Recorded versions that this
  // list lacks do not stop the run.
  applied = run_pending_migrations(db(), extended);
  ASSERT_TRUE(applied) << applied.error().chain();
  EXPECT_THAT(*applied, ElementsAre("19991231"));
  auto recorded = applied_migration_versions(db());
  ASSERT_TRUE(recorded);
  EXPECT_THAT(*recorded, ElementsAre("19991231", "20000101", "20000102", "20000103"));
}

TEST_F(RunnerTest, ListsWhoseVersionsDoNotIdentifyMigrationsAreRefusedBeforeRunning) {
  struct Case {
    std::string name;
    std::vector<Migration> migrations;
    std::string message;
  };
  // The ids "2000-01-01_a" and "20000101_b" differ, but without hyphens both give 20000101, and
  // the record of one would hide the other. The id "_a" gives an empty version.
  const std::vector<Case> cases = {
      {"duplicate",
       {{"2000-01-01_a", "CREATE TABLE a (x);", ""}, {"20000101_b", "CREATE TABLE b (x);", ""}},
       "Migrations 2000-01-01_a and 20000101_b have the same version 20000101"},
      {"no version", {{"_a", "CREATE TABLE a (x);", ""}}, "Migration _a has no version"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    auto result = run_pending_migrations(db(), test.migrations);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), test.message);
    // Not even the version table exists, so the whole list is checked before the first write. This
    // also lets the cases share one database.
    EXPECT_THAT(table_names(), IsEmpty());
  }
}

TEST_F(RunnerTest, MigrationWithoutTransactionIsRecordedAfterItsScript) {
  // The last field, false here, makes the runner execute the script without a transaction around
  // it.
  const std::vector<Migration> migrations = {
      {"2000-01-01_plain", "CREATE TABLE a (x); INSERT INTO a VALUES (1);", "", false},
      {"2000-01-02_broken", "CREATE TABLE b (x); INSERT INTO nowhere VALUES (1);", "", false},
  };
  auto result = run_pending_migrations(db(), migrations);
  ASSERT_FALSE(result);
  auto recorded = applied_migration_versions(db());
  ASSERT_TRUE(recorded);
  // The version is recorded only after the script has succeeded, so the broken one stays pending
  // even though its first statement took effect.
  EXPECT_THAT(*recorded, ElementsAre("20000101"));
  // Without a transaction nothing undoes the part of the script that ran.
  EXPECT_TRUE(has_table("b"));
}

TEST_F(RunnerTest, RevertingEveryMigrationLeavesOnlyTheVersionTableAndReappliesCleanly) {
  // The change log as its own create made it, for the revert of its drop to match.
  const char* changelog_query =
      "SELECT type, name, sql FROM sqlite_master WHERE tbl_name = 'sync_changelog' ORDER BY name";
  // Stops while the change log still has the form its own migration gave it, so that its stored
  // SQL can be kept for comparison.
  ASSERT_TRUE(run_pending_migrations(db(), std::span(MIGRATIONS).first(7)));
  const std::vector<Row> created_changelog = rows(changelog_query);
  ASSERT_EQ(created_changelog.size(), 2u);  // the table and its index
  ASSERT_TRUE(run_pending_migrations(db(), MIGRATIONS));
  const auto migrated = schema();

  std::vector<std::string> reverted;
  for (;;) {
    auto last = revert_last_migration(db(), MIGRATIONS);
    ASSERT_TRUE(last) << last.error().chain();
    // A successful result without a version means that nothing is recorded any more, and that ends
    // the loop. An error fails the test one line earlier.
    if (!*last) break;
    reverted.push_back(**last);
    // Reverting the drop of the change log brings it back, until its own create is reverted.
    if (**last == migration_version(MIGRATIONS[9].id)) {
      EXPECT_TRUE(has_table("sync_changelog"));
      EXPECT_EQ(rows(changelog_query), created_changelog);  // word for word
      EXPECT_THAT(named_indices(),
                  ::testing::Contains("idx_sync_changelog_detected_at ON sync_changelog "
                                      "(detected_at)"));
    }
  }
  std::vector<std::string> expected = versions_of(MIGRATIONS);
  // Reverting goes from the newest version to the oldest, so the result is the list backwards.
  std::reverse(expected.begin(), expected.end());
  EXPECT_EQ(reverted, expected);
  // sqlite_sequence stays because SQLite keeps it once an AUTOINCREMENT table has existed. The
  // version table stays too, now empty.
  EXPECT_THAT(table_names(),
              ::testing::UnorderedElementsAre("kestro_schema_migrations", "sqlite_sequence"));
  EXPECT_THAT(named_indices(), IsEmpty());

  auto again = run_pending_migrations(db(), MIGRATIONS);
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ(again->size(), 17u);
  // Equal schemas after a full round trip show that the down scripts left nothing behind that
  // changes what the up scripts build.
  EXPECT_EQ(schema(), migrated);
}

TEST_F(RunnerTest, RevertDropsAddedColumnsAndKeepsTheRows) {
  ASSERT_TRUE(run_pending_migrations(db(), MIGRATIONS));
  ASSERT_TRUE(db().execute_batch(insert_workspace_file("f1", "w1")));
  // A single call undoes a single migration and answers with its version.
  auto last = revert_last_migration(db(), MIGRATIONS);
  ASSERT_TRUE(last) << last.error().chain();
  EXPECT_EQ(*last, migration_version(MIGRATIONS.back().id));
  // The last migration adds zero_since to both tables, so its revert leaves twenty columns in
  // each. node_type comes from an earlier migration and keeps its value.
  EXPECT_THAT(column_definitions("workspace_files"), ::testing::SizeIs(20));
  EXPECT_THAT(column_definitions("share_files"), ::testing::SizeIs(20));
  EXPECT_EQ(first_row("SELECT file_id, node_type FROM workspace_files"),
            (Row{std::string("f1"), std::string("file")}));

  // Reapplying adds the column back to the kept row as NULL.
  auto applied = run_pending_migrations(db(), MIGRATIONS);
  ASSERT_TRUE(applied);
  EXPECT_THAT(*applied, ElementsAre(migration_version(MIGRATIONS.back().id)));
  EXPECT_EQ(first_row("SELECT zero_since FROM workspace_files"), (Row{nullptr}));
}

TEST_F(RunnerTest, RevertRefusesAVersionMissingFromTheList) {
  ASSERT_TRUE(run_pending_migrations(db(), std::span(MIGRATIONS).first(2)));
  // Two migrations are applied but the list holds only the first, so there is no script to undo
  // the second. The runner refuses and does not fall back to reverting the one it knows.
  auto result = revert_last_migration(db(), std::span(MIGRATIONS).first(1));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "The applied migration version 202601291455260000 is not in the migration list");
  EXPECT_TRUE(has_table("workspaces"));
  EXPECT_FALSE(db().in_transaction());

  // An empty list is refused in the same way while versions are recorded. It does not count as
  // having nothing to revert.
  auto none = revert_last_migration(db(), {});
  ASSERT_FALSE(none);
  auto still_recorded = applied_migration_versions(db());
  ASSERT_TRUE(still_recorded);
  EXPECT_EQ(still_recorded->size(), 2u);
}

TEST_F(RunnerTest, BusyDatabaseFailsTheRunWithoutRecordingAnything) {
  // SQLite's locks work between connections, so the lock has to be held by a second one.
  auto other = reopen();
  ASSERT_TRUE(other);
  // With a timeout of zero the run fails at once, without waiting for a lock that this test
  // releases only later.
  ASSERT_TRUE(db().execute_batch("PRAGMA busy_timeout = 0"));
  // BEGIN IMMEDIATE takes the write lock straight away, before anything is written, so every write
  // by db() is refused with SQLITE_BUSY.
  ASSERT_TRUE(other->execute_batch("BEGIN IMMEDIATE"));
  auto result = run_pending_migrations(db(), MIGRATIONS);
  ASSERT_FALSE(result);
  const SqliteCause* cause = result.error().find<SqliteCause>();
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->code, SQLITE_BUSY);
  // Releases the lock first, so that the check below reads the recorded versions without meeting
  // it.
  ASSERT_TRUE(other->execute_batch("ROLLBACK"));
  auto recorded = applied_migration_versions(db());
  ASSERT_TRUE(recorded);
  EXPECT_THAT(*recorded, IsEmpty());
}

}  // namespace
}  // namespace kestro::db
