// The schema that MIGRATIONS builds on a fresh database, checked column by column.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <string>
#include <vector>

#include "core/error/causes.h"
#include "db/migrations/migrations.h"
#include "db/migrations/runner.h"
#include "migrations_fixture.h"

namespace kestro::db {
namespace {

using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAreArray;

// "name TYPE[ NOT NULL][ DEFAULT x][ PK]" per column, in table order.
const std::map<std::string, std::vector<std::string>>& expected_tables() {
  // The map is built on the first call and kept for the whole run, so handing out a reference is
  // sound. Keys sort by table name, while each column list stays in table order, because the test
  // compares it position by position. SQLite's ADD COLUMN appends, so a column added to an
  // existing table belongs at the end of its list here.
  static const std::map<std::string, std::vector<std::string>> tables = {
      {"orgs",
       {"id INTEGER NOT NULL PK",
        "org_id VARCHAR NOT NULL",
        "refreshed VARCHAR NOT NULL",
        "domain VARCHAR NOT NULL",
        "name VARCHAR NOT NULL",
        "accent_color VARCHAR",
        "background_color VARCHAR",
        "background_mode VARCHAR",
        "background VARCHAR",
        "billing_email VARCHAR",
        "closed BOOLEAN",
        "created VARCHAR",
        "description VARCHAR",
        "facebook VARCHAR",
        "homepage VARCHAR",
        "instagram VARCHAR",
        "locked BOOLEAN",
        "logo VARCHAR",
        "owner_defined VARCHAR",
        "parent VARCHAR",
        "perm_member_manage VARCHAR",
        "plan VARCHAR",
        "storage BIGINT",
        "subscriber_cancel BOOLEAN",
        "subscriber BOOLEAN",
        "subscriber_trial_credits BIGINT",
        "subscriber_trial_until BIGINT",
        "suspended BOOLEAN",
        "updated VARCHAR",
        "use_background BOOLEAN",
        "user_permission VARCHAR",
        "user_status VARCHAR",
        "visible BOOLEAN NOT NULL DEFAULT 1",
        "paused BOOLEAN NOT NULL DEFAULT 0"}},
      {"workspaces",
       {"id INTEGER NOT NULL PK",
        "workspace_id VARCHAR NOT NULL",
        "refreshed VARCHAR NOT NULL",
        "accent_color VARCHAR",
        "closed BOOLEAN",
        "archived BOOLEAN",
        "description VARCHAR",
        "folder_name VARCHAR NOT NULL",
        "locked BOOLEAN",
        "logo VARCHAR",
        "name VARCHAR NOT NULL",
        "perm_join VARCHAR NOT NULL",
        "perm_member_manage VARCHAR NOT NULL",
        "platform BIGINT",
        "storage BIGINT",
        "intelligence BOOLEAN NOT NULL",
        "suspended BOOLEAN",
        "user_status VARCHAR",
        "owner_defined VARCHAR",
        "created VARCHAR",
        "updated VARCHAR",
        "org_domain VARCHAR",
        "last_sync_activity TEXT"}},
      {"shares",
       {"id INTEGER NOT NULL PK",
        "share_id VARCHAR NOT NULL",
        "refreshed VARCHAR NOT NULL",
        "title VARCHAR NOT NULL",
        "custom_name VARCHAR NOT NULL",
        "access_options VARCHAR NOT NULL",
        "storage_mode VARCHAR NOT NULL",
        "share_category VARCHAR NOT NULL",
        "display_type VARCHAR NOT NULL",
        "share_level VARCHAR NOT NULL",
        "share_type VARCHAR NOT NULL",
        "notify VARCHAR NOT NULL",
        "parent_type VARCHAR",
        "parent_workspace VARCHAR",
        "parent_user VARCHAR",
        "parent_org VARCHAR",
        "creator VARCHAR",
        "closed BOOLEAN NOT NULL",
        "archived BOOLEAN NOT NULL",
        "locked BOOLEAN",
        "suspended BOOLEAN",
        "is_orphaned BOOLEAN NOT NULL",
        "download_enabled BOOLEAN NOT NULL",
        "workspace_style BOOLEAN NOT NULL",
        "guest_chat_enabled BOOLEAN NOT NULL",
        "intelligence BOOLEAN NOT NULL",
        "share_link VARCHAR",
        "custom_url VARCHAR",
        "link_1 VARCHAR",
        "link_2 VARCHAR",
        "link_3 VARCHAR",
        "logo VARCHAR",
        "background VARCHAR",
        "accent_color VARCHAR",
        "background_image VARCHAR NOT NULL",
        "platform BIGINT",
        "storage BIGINT",
        "capabilities VARCHAR NOT NULL",
        "activity_tracking VARCHAR NOT NULL",
        "comments VARCHAR NOT NULL",
        "event_flow VARCHAR NOT NULL",
        "filesystem VARCHAR NOT NULL",
        "invite VARCHAR NOT NULL",
        "member_visibility VARCHAR NOT NULL",
        "multiplayer VARCHAR NOT NULL",
        "background_color1 VARCHAR",
        "background_color2 VARCHAR",
        "created VARCHAR",
        "updated VARCHAR",
        "expires VARCHAR",
        "deleted VARCHAR",
        "description VARCHAR",
        "password VARCHAR",
        "user_status VARCHAR",
        "folder_node_id VARCHAR",
        "last_sync_activity TEXT"}},
      {"upload_jobs",
       {"id INTEGER NOT NULL PK", "file_name TEXT NOT NULL", "temp_file_path TEXT NOT NULL",
        "file_size BIGINT NOT NULL DEFAULT 0", "file_hash TEXT NOT NULL DEFAULT ''",
        "target_json TEXT NOT NULL", "api_session_id TEXT",
        "state_json TEXT NOT NULL DEFAULT '\"Pending\"'",
        "status_category TEXT NOT NULL DEFAULT 'active'", "retry_count INTEGER NOT NULL DEFAULT 0",
        "max_retries INTEGER NOT NULL DEFAULT 5", "total_chunks INTEGER NOT NULL DEFAULT 0",
        "next_chunk_order INTEGER NOT NULL DEFAULT 1", "created_at TEXT NOT NULL",
        "updated_at TEXT NOT NULL", "rename_suffix INTEGER NOT NULL DEFAULT 0"}},
      {"mutation_jobs",
       {"id INTEGER NOT NULL PK", "mutation_type TEXT NOT NULL", "container_type TEXT NOT NULL",
        "container_id TEXT NOT NULL", "node_type TEXT NOT NULL", "node_id TEXT NOT NULL",
        "payload_json TEXT NOT NULL", "state_json TEXT NOT NULL DEFAULT '\"Pending\"'",
        "status_category TEXT NOT NULL DEFAULT 'active'", "retry_count INTEGER NOT NULL DEFAULT 0",
        "max_retries INTEGER NOT NULL DEFAULT 5", "error_message TEXT", "created_at TEXT NOT NULL",
        "updated_at TEXT NOT NULL"}},
      {"activity_events",
       {"id INTEGER NOT NULL PK", "event_id TEXT NOT NULL", "name TEXT NOT NULL",
        "description TEXT", "created TEXT", "acknowledged INTEGER", "category TEXT",
        "subcategory TEXT", "object_id TEXT", "calling_user_id TEXT", "calling_user_name TEXT",
        "org_id TEXT", "workspace_id TEXT", "share_id TEXT", "user_id TEXT", "filename TEXT",
        "file_size BIGINT", "fetched_at TEXT NOT NULL"}},
      {"transfer_history",
       {"id INTEGER NOT NULL PK", "direction TEXT NOT NULL", "status TEXT NOT NULL",
        "file_name TEXT NOT NULL", "file_size BIGINT NOT NULL DEFAULT 0", "workspace_id TEXT",
        "share_id TEXT", "error_message TEXT", "created_at TEXT NOT NULL",
        "updated_at TEXT NOT NULL", "operation_type TEXT", "old_file_name TEXT"}},
  };
  return tables;
}

// The node tables differ only in the container column(s).
std::vector<std::string> file_columns(const std::string& container) {
  // The container name becomes the third column: file_columns("share_id") yields "share_id VARCHAR
  // NOT NULL" right after file_id. Position matters, since the result is compared in order with
  // what the database reports. The list has 21 entries, the number the test also expects for both
  // file tables.
  return {"id INTEGER NOT NULL PK",
          "file_id VARCHAR NOT NULL",
          container + " VARCHAR NOT NULL",
          "refreshed VARCHAR NOT NULL",
          "name VARCHAR NOT NULL",
          "parent VARCHAR NOT NULL",
          "version VARCHAR NOT NULL",
          "created VARCHAR NOT NULL",
          "modified VARCHAR NOT NULL",
          "size BIGINT NOT NULL",
          "hash VARCHAR NOT NULL",
          "hash_algo VARCHAR NOT NULL",
          "mimetype VARCHAR NOT NULL",
          "mimecategory VARCHAR NOT NULL",
          "restricted BOOLEAN NOT NULL",
          "dmca BOOLEAN NOT NULL",
          "locked BOOLEAN NOT NULL",
          "lock_info VARCHAR",
          "metadata VARCHAR",
          "node_type TEXT NOT NULL DEFAULT 'file'",
          "zero_since TEXT"};
}

// Both column names are parameters because a table cannot hold two columns of one name.
// workspace_folders takes workspace_id as container and share_id as link; share_folders already
// uses share_id as its container, so its link column is called share_id_field.
std::vector<std::string> folder_columns(const std::string& container,
                                        const std::string& linked_share) {
  // The entries read row by row, left to right, and that is the order in the table: the container
  // comes third and the nullable linked share fourteenth of 15. A new column must go in at its
  // real position, not wherever the layout has room.
  return {
      "id INTEGER NOT NULL PK",      "folder_id VARCHAR NOT NULL", container + " VARCHAR NOT NULL",
      "refreshed VARCHAR NOT NULL",  "name VARCHAR NOT NULL",      "parent VARCHAR NOT NULL",
      "version VARCHAR NOT NULL",    "created VARCHAR NOT NULL",   "modified VARCHAR NOT NULL",
      "restricted BOOLEAN NOT NULL", "dmca BOOLEAN NOT NULL",      "locked BOOLEAN NOT NULL",
      "is_share_root BOOLEAN",       linked_share + " VARCHAR",    "lock_info VARCHAR"};
}

// GoogleTest constructs a new fixture object for each test, so no test relies on another having
// migrated the database: each one calls run_pending_migrations itself before it touches a table.
// The query helpers used below come with the fixture header.
class SchemaTest : public MigrationsFixture {};

// The versions a migrated file records, in the order they are applied: databases written by
// earlier releases hold these texts, so they are part of the file format.
const std::vector<std::string> kRecordedVersions = {
    "202601272237460000",  // create_orgs
    "202601291455260000",  // create_workspaces
    "202601291713070000",  // create_shares
    "202601292035550000",  // create_workspace_nodes
    "202601292140450000",  // create_share_nodes
    "202602120000000000",  // create_upload_jobs
    "202602230000000000",  // create_sync_changelog
    "202602250000000000",  // create_mutation_jobs
    "202603030000000000",  // add_sync_activity
    "20260312000001",      // drop_sync_changelog
    "20260312000002",      // create_activity_events
    "20260319000000",      // create_transfer_history
    "20260325000000",      // add_org_visible
    "20260326000000",      // add_org_paused
    "20260331000000",      // add_rename_tracking
    "20260401000000",      // add_node_type_to_files
    "20260402000000",      // add_zero_since
};

// One run of the full migration list is checked from several sides: the versions the runner
// returns, the versions stored in the database, the set of tables, the columns of each table, the
// named indices and the runner's own version table.
TEST_F(SchemaTest, FreshDatabaseEndsWithAllVersionsTablesAndIndices) {
  // The assertion has to come before the dereference below, since a failed result holds an error
  // instead of a version list. On failure the whole error chain is printed, which includes the
  // underlying causes.
  auto applied = run_pending_migrations(db(), MIGRATIONS);
  ASSERT_TRUE(applied) << applied.error().chain();
  // This matcher is ordered, so a swapped pair of migrations fails here even if the resulting
  // schema is the same.
  EXPECT_THAT(*applied, ElementsAreArray(kRecordedVersions));
  // SQLite can roll back schema changes such as CREATE TABLE, so a migration that runs in a
  // transaction can be undone as a whole when one of its statements fails. A new entry that opts
  // out of the transaction is reported here by its id.
  for (const Migration& m : MIGRATIONS) {
    EXPECT_TRUE(m.run_in_transaction) << m.id;
  }
  // The list is now read back from the database. The value returned above shows what the runner
  // says it did; this one shows what the next opening of the file will find.
  auto recorded = applied_migration_versions(db());
  ASSERT_TRUE(recorded);
  // The expected texts mix 18 and 14 digits, yet they ascend when compared as text:
  // "20260312000001" follows "202603030000000000" because the seventh character, 1, is greater
  // than 0. Compared as numbers, the shorter one would come first, so versions must be kept and
  // ordered as text.
  EXPECT_THAT(*recorded, ElementsAreArray(kRecordedVersions));

  // The auto makes a copy, so the four node tables can be added without changing the shared
  // constant map.
  auto tables = expected_tables();
  tables["workspace_files"] = file_columns("workspace_id");
  tables["share_files"] = file_columns("share_id");
  tables["workspace_folders"] = folder_columns("workspace_id", "share_id");
  // The second argument differs from the line above because share_id is already taken by the
  // container column of this table.
  tables["share_folders"] = folder_columns("share_id", "share_id_field");
  // Seven literal tables and four node tables make 11. Assigning through operator[] would silently
  // replace an entry of the same name, and the size check would then show 10 or fewer.
  ASSERT_EQ(tables.size(), 11u);

  std::vector<std::string> names;
  for (const auto& [name, columns] : tables) names.push_back(name);
  // The runner's version table is not part of the expected map but does exist in the file. With it
  // and sqlite_sequence, 11 tables become 13 expected names.
  names.push_back(std::string(kMigrationVersionTable));
  names.push_back("sqlite_sequence");  // AUTOINCREMENT's own bookkeeping
  // The comparison works in both directions: a missing table fails, and so does an unexpected one,
  // for example a table that a later migration was meant to drop. The order in which the names are
  // listed does not matter.
  EXPECT_THAT(table_names(), UnorderedElementsAreArray(names));

  // The sizes are written out a second time, apart from the column lists. A column lost from both
  // a migration and its list would still match in the ordered comparison, but it would miss the
  // count here, such as 34 for orgs.
  const std::map<std::string, std::size_t> column_counts = {{"orgs", 34},
                                                            {"workspaces", 23},
                                                            {"shares", 56},
                                                            {"workspace_files", 21},
                                                            {"share_files", 21},
                                                            {"workspace_folders", 15},
                                                            {"share_folders", 15},
                                                            {"upload_jobs", 16},
                                                            {"mutation_jobs", 14},
                                                            {"activity_events", 18},
                                                            {"transfer_history", 12}};
  for (const auto& [name, columns] : tables) {
    // The matcher prints columns but not the table they belong to, so the trace adds the table
    // name to each failure inside the loop.
    SCOPED_TRACE(name);
    EXPECT_THAT(column_definitions(name), ElementsAreArray(columns));
    // at() throws when a table has no entry in column_counts, so a new table has to be added there
    // as well as to the expected map.
    EXPECT_EQ(columns.size(), column_counts.at(name));
  }

  // These are the indices the migrations create by name. The ones SQLite builds by itself for
  // unique keys are not in this list; the next test covers those keys. The container and parent
  // indexes on the node tables are absent too, because they are made after the migrations when a
  // database is opened.
  EXPECT_THAT(named_indices(),
              UnorderedElementsAreArray(std::vector<std::string>{
                  "idx_upload_jobs_status ON upload_jobs (status_category)",
                  "idx_mutation_jobs_status ON mutation_jobs (status_category)",
                  "idx_mutation_jobs_node ON mutation_jobs (node_id)",
                  "idx_activity_events_created ON activity_events (created)",
                  "idx_transfer_history_created_at ON transfer_history (created_at)",
                  "idx_transfer_history_status ON transfer_history (status)"}));

  // The version table is checked on its own since it was left out of the map. Its primary key is
  // the version text itself rather than an integer id, and run_on fills itself in, so recording a
  // migration needs no more than its version.
  EXPECT_THAT(column_definitions(std::string(kMigrationVersionTable)),
              ElementsAreArray(
                  std::vector<std::string>{"version VARCHAR(50) NOT NULL PK",
                                           "run_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP"}));
}

// The natural keys are unique over the whole table (not per container), and back the upserts.
TEST_F(SchemaTest, NaturalKeysAreUniqueOverTheWholeTable) {
  ASSERT_TRUE(run_pending_migrations(db(), MIGRATIONS));
  // Tables that are missing here, such as upload_jobs and transfer_history, accept repeated values
  // in every column but id. The id columns do not appear because SQLite uses an INTEGER PRIMARY
  // KEY as the row number and needs no separate index, whereas the text key of the version table
  // gets one.
  EXPECT_THAT(unique_keys(), UnorderedElementsAreArray(std::vector<std::string>{
                                 "orgs (org_id)", "workspaces (workspace_id)", "shares (share_id)",
                                 "workspace_files (file_id)", "share_files (file_id)",
                                 "workspace_folders (folder_id)", "share_folders (folder_id)",
                                 "activity_events (event_id)",
                                 std::string(kMigrationVersionTable) + " (version)"}));

  // The two inserts of a case agree on the natural key and differ in at least one other column, so
  // a refusal of the second can be put down to the key alone.
  struct Case {
    std::string table;
    std::string insert_first;
    std::string insert_second;
  };
  // The file case is the telling one: f1 is inserted for w1 and then for w2. With a key over
  // container and file together both rows would fit; with the key over file_id the second must
  // fail, even though its workspace is different.
  const std::vector<Case> cases = {
      {"workspace_files", insert_workspace_file("f1", "w1"), insert_workspace_file("f1", "w2")},
      {"orgs", "INSERT INTO orgs (org_id, refreshed, domain, name) VALUES ('o1', 't', 'd', 'n')",
       "INSERT INTO orgs (org_id, refreshed, domain, name) VALUES ('o1', 't', 'd2', 'n2')"},
      {"activity_events",
       "INSERT INTO activity_events (event_id, name, fetched_at) VALUES ('e1', 'n', 't')",
       "INSERT INTO activity_events (event_id, name, fetched_at) VALUES ('e1', 'm', 't')"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.table);
    // The first insert has to succeed, otherwise a failing second insert would prove nothing about
    // uniqueness.
    ASSERT_TRUE(db().execute_batch(test.insert_first));
    auto second = db().execute_batch(test.insert_second);
    ASSERT_FALSE(second);
    // SQLite puts the table and column after this prefix, for example orgs.org_id. Matching the
    // prefix is enough here, as the table is already in the trace.
    EXPECT_THAT(second.error().message(), ::testing::StartsWith("UNIQUE constraint failed: "));
    // The SQLite code travels as a cause inside the error and is looked up by type. The pointer is
    // null if there is no such cause, so it is asserted before it is read.
    const SqliteCause* cause = second.error().find<SqliteCause>();
    ASSERT_NE(cause, nullptr);
    // The extended code is needed to tell the constraints apart. The plain code 19 covers every
    // constraint failure, while 2067, which is 19 + 8 * 256, stands for UNIQUE and 1299, which is
    // 19 + 5 * 256, for NOT NULL.
    EXPECT_EQ(cause->extended_code, SQLITE_CONSTRAINT_UNIQUE);
  }
}

TEST_F(SchemaTest, JobRowsGetTheirDefaults) {
  ASSERT_TRUE(run_pending_migrations(db(), MIGRATIONS));
  // The inserts name exactly the columns that are NOT NULL and have no default: five for
  // upload_jobs and eight for mutation_jobs. If a migration adds another required column without a
  // default, this statement fails, as would any insert written before that migration.
  ASSERT_TRUE(db().execute_batch(
      "INSERT INTO upload_jobs (file_name, temp_file_path, target_json, created_at, updated_at)"
      " VALUES ('a.txt', '/tmp/a', '{}', 't1', 't2');"
      "INSERT INTO mutation_jobs (mutation_type, container_type, container_id, node_type,"
      " node_id, payload_json, created_at, updated_at)"
      " VALUES ('m', 'c', 'cid', 'n', 'nid', '{}', 't1', 't2');"));
  // Values are compared together with their type, so 0 must come back as an integer and file_hash
  // as an empty text, which is different from NULL. The state is a JSON string, so its double
  // quotes are part of the stored value. Chunk numbering starts at 1 although the total starts at
  // 0.
  EXPECT_EQ(first_row("SELECT file_size, file_hash, api_session_id, state_json, status_category,"
                      " retry_count, max_retries, total_chunks, next_chunk_order, rename_suffix"
                      " FROM upload_jobs"),
            (Row{std::int64_t{0}, std::string(), nullptr, std::string("\"Pending\""),
                 std::string("active"), std::int64_t{0}, std::int64_t{5}, std::int64_t{0},
                 std::int64_t{1}, std::int64_t{0}}));
  // error_message is nullable and has no default, so a new job reads back NULL there, not an empty
  // text.
  EXPECT_EQ(first_row("SELECT state_json, status_category, retry_count, max_retries,"
                      " error_message FROM mutation_jobs"),
            (Row{std::string("\"Pending\""), std::string("active"), std::int64_t{0},
                 std::int64_t{5}, nullptr}));
}

// This pins down AUTOINCREMENT. A plain INTEGER PRIMARY KEY takes the highest existing id plus
// one, so it would hand out the id of a deleted last row again, and a reference kept elsewhere
// could then point at the wrong row.
TEST_F(SchemaTest, RowNumbersAreNeverGivenOutTwice) {
  ASSERT_TRUE(run_pending_migrations(db(), MIGRATIONS));
  const std::string insert =
      "INSERT INTO transfer_history (direction, status, file_name, created_at, updated_at)"
      " VALUES ('upload', 'done', 'a', 't', 't')";
  // On the empty table the two inserts get the ids 1 and 2.
  ASSERT_TRUE(db().execute_batch(insert + ";" + insert));
  // Removing the highest id is what makes the difference visible: without AUTOINCREMENT the next
  // insert would be given 2 again, with it the next id is 3.
  ASSERT_TRUE(db().execute_batch("DELETE FROM transfer_history WHERE id = 2"));
  ASSERT_TRUE(db().execute_batch(insert));
  EXPECT_EQ(db().last_insert_rowid(), 3);
  // Emptying the table is the harder case. A plain key would start over at 1, but sqlite_sequence
  // still remembers 3, so the next row gets 4.
  ASSERT_TRUE(db().execute_batch("DELETE FROM transfer_history"));
  ASSERT_TRUE(db().execute_batch(insert));
  EXPECT_EQ(db().last_insert_rowid(), 4);
}

}  // namespace
}  // namespace kestro::db
