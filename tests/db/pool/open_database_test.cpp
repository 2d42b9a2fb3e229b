// Opening the user's database on real files: the clean-up of other generations' files, the
// folder, WAL and the busy timeout on every connection, migrations once, every error text,
// and the path of a user's database.
#include "db/pool/open_database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/error/causes.h"
#include "core/log/level.h"
#include "db/migrations/migrations.h"
#include "db/migrations/runner.h"
#include "db/pool/database_path.h"
#include "db/pool/old_database_files.h"
#include "db/pool/pool_test_support.h"
#include "support/files/temp_dir.h"
#include "support/log_capture/log_capture.h"

namespace kestro::db {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestro::testing::LogCapture;
using log::Level;

// The log target that the captures in these tests filter by, so messages from other parts of the
// program do not count.
constexpr std::string_view kTarget = "kestro_desktop_lib::db";

std::string single_text(Connection& connection, const std::string& sql) {
  auto rows = connection.query(sql, {}, false);
  EXPECT_TRUE(rows) << rows.error().chain();
  if (!rows || rows->empty()) return "<no row>";
  const SqlValue& v = rows->front().at(0);
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  return "<other>";
}

// A directory iterator has no defined order, so the names go into a set that can be compared
// directly. Subfolders are listed by name but not entered.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// The file is closed at the end of the statement. Its one-byte content is not a SQLite database,
// so this suits files that are to be deleted or left alone, not ones to be opened.
void touch(const fs::path& file) { std::ofstream(file) << "x"; }

// Used where an opening is meant to fail, so that the failure arrives after 300 ms. The pool size
// keeps its default.
PoolSettings quick_settings() {
  PoolSettings s;
  s.connection_timeout = 300ms;
  s.retry_backoff = 10ms;
  s.retry_backoff_max = 40ms;
  return s;
}

// The user folder is not created here, so opening db_file() begins with a missing folder unless
// the test creates it first.
class OpenDatabaseTest : public ::testing::Test {
 protected:
  fs::path user_dir() const { return dir_ / "user-1"; }
  fs::path db_file() const { return user_dir() / "sync_v1.db"; }

  kestro::testing::TempDir dir_;
};

TEST_F(OpenDatabaseTest, CleanUpRemovesExactlyTheFilesOfOtherGenerations) {
  fs::create_directories(user_dir());
  // The names kept include near misses: "sync_v" and "sync.d" stop short of a full match, and
  // "sync_v1.sqlite" has the wrong ending. The current file is kept together with its -wal and
  // -shm companions.
  const std::vector<std::string> kept = {"sync_v1.db",     "sync_v1.db-wal", "sync_v1.db-shm",
                                         "sync_v1.sqlite", "sync_",          "auth.json",
                                         "sync_v",         "sync.d"};
  // "sync_v10.db" begins with "sync_v1" but belongs to another generation, so the current version
  // must be matched together with its ".db". "sync_vX.dbx" shows that the version need not be a
  // number and that text may follow ".db".
  const std::vector<std::string> removed = {"sync_v0.db",  "sync_v2.db", "sync_v2.db-wal",
                                            "sync_v10.db", "sync.db",    "sync.db-wal",
                                            "sync.db-shm", "sync_vX.dbx"};
  for (const auto& name : kept) touch(user_dir() / name);
  for (const auto& name : removed) touch(user_dir() / name);
  // The kept sync_v1.db must still open: give it no content rather than "x".
  fs::resize_file(user_dir() / "sync_v1.db", 0);
  fs::remove(user_dir() / "sync_v1.db-wal");
  fs::remove(user_dir() / "sync_v1.db-shm");
  // This name starts with the full current file name, so it counts as a companion and must stay,
  // whatever comes after the hyphen.
  touch(user_dir() / "sync_v1.db-journal-note");

  LogCapture capture;
  remove_old_database_files(user_dir());

  std::set<std::string> expected_left(kept.begin(), kept.end());
  expected_left.erase("sync_v1.db-wal");
  expected_left.erase("sync_v1.db-shm");
  expected_left.insert("sync_v1.db-journal-note");
  EXPECT_EQ(names_in(user_dir()), expected_left);

  std::set<std::string> logged;
  for (const auto& event : capture.all(Level::Info, kTarget, "Removing old database file")) {
    logged.insert(*LogCapture::field(event, "file"));
  }
  // Each removed file has its own log entry, and no entry may name a file that was kept; comparing
  // the sets checks both.
  EXPECT_EQ(logged, std::set<std::string>(removed.begin(), removed.end()));
}

TEST_F(OpenDatabaseTest, OpeningKeepsTheCurrentFileAndItsCompanions) {
  {
    auto pool = open_database(db_file());
    ASSERT_TRUE(pool) << pool.error().chain();
    auto c = pool->get();
    ASSERT_TRUE(
        (*c)->execute_batch("CREATE TABLE marker (x INTEGER); INSERT INTO marker VALUES (7);"));
    // The old files are put in place after the first opening, so it is the second one that has to
    // remove them, while the first pool still has the current database open.
    touch(user_dir() / "sync_v2.db");
    touch(user_dir() / "sync.db-wal");
    // While the pool is open the -wal and -shm files exist.
    EXPECT_TRUE(fs::exists(user_dir() / "sync_v1.db-wal"));
    EXPECT_TRUE(fs::exists(user_dir() / "sync_v1.db-shm"));
    auto second = open_database(db_file());
    ASSERT_TRUE(second) << second.error().chain();
    EXPECT_TRUE(fs::exists(user_dir() / "sync_v1.db-wal"));
    EXPECT_TRUE(fs::exists(user_dir() / "sync_v1.db-shm"));
  }
  EXPECT_FALSE(fs::exists(user_dir() / "sync_v2.db"));
  EXPECT_FALSE(fs::exists(user_dir() / "sync.db-wal"));
  auto pool = open_database(db_file());
  ASSERT_TRUE(pool);
  auto c = pool->get();
  // The row written through the first pool is still there, so the later openings used the same
  // file and did not start a new one.
  EXPECT_EQ(single_text(**c, "SELECT x FROM marker"), "7");
}

TEST_F(OpenDatabaseTest, OldNameThatIsAFolderIsLoggedAndTheOpeningGoesOn) {
  // The folder is empty, so a general remove would succeed on it. The test requires that it stays
  // and that the failure is only a warning, because a leftover name must not keep the user from
  // opening the database.
  fs::create_directories(user_dir() / "sync_v2.db");
  LogCapture capture;
  auto pool = open_database(db_file());
  ASSERT_TRUE(pool) << pool.error().chain();
  auto warned = capture.find(Level::Warn, kTarget, "Failed to remove old database file");
  ASSERT_TRUE(warned) << capture.dump();
  EXPECT_EQ(LogCapture::field(*warned, "file"), "sync_v2.db");
  EXPECT_TRUE(LogCapture::field(*warned, "error").has_value());
  EXPECT_TRUE(fs::is_directory(user_dir() / "sync_v2.db"));
}

TEST_F(OpenDatabaseTest, NameThatIsNotUtf8IsLoggedWithReplacementCharacters) {
  fs::create_directories(user_dir());
  // The byte 0xFF cannot occur in valid UTF-8. The name still starts with "sync.db", so it falls
  // under the clean-up.
  touch(user_dir() / "sync.db\xff");
  LogCapture capture;
  remove_old_database_files(user_dir());
  auto removed = capture.find(Level::Info, kTarget, "Removing old database file");
  ASSERT_TRUE(removed) << capture.dump();
  // EF BF BD is the replacement character U+FFFD in UTF-8. It is used for the log text alone; the
  // removal must work with the original bytes, or the folder would not be empty on the next line.
  EXPECT_EQ(LogCapture::field(*removed, "file"), "sync.db\xEF\xBF\xBD");
  EXPECT_TRUE(names_in(user_dir()).empty());
}

TEST_F(OpenDatabaseTest, FirstOpeningLogsTheMissingFolderCreatesItOwnerOnlyAndMigrates) {
  const fs::path nested = dir_ / "container" / "user-2" / "sync_v1.db";
  LogCapture capture;
  auto pool = open_database(nested);
  ASSERT_TRUE(pool) << pool.error().chain();

  // The clean-up runs before the folder is created, so a first opening logs this warning as a
  // matter of course and then carries on.
  auto warned = capture.find(Level::Warn, kTarget, "Failed to read DB directory for cleanup");
  ASSERT_TRUE(warned) << capture.dump();
  EXPECT_EQ(LogCapture::field(*warned, "dir"), nested.parent_path().string());
  EXPECT_TRUE(LogCapture::field(*warned, "error").has_value());

  // Two levels were missing, and both must be private to the owner, not just the innermost one.
  // The mask 0777 strips the file type bits that stat puts into the same field.
  for (const fs::path& folder : {nested.parent_path(), nested.parent_path().parent_path()}) {
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
  }
  auto c = pool->get();
  auto versions = applied_migration_versions(**c);
  ASSERT_TRUE(versions);
  EXPECT_EQ(versions->size(), MIGRATIONS.size());

  // The query indexes come after the migrations, on the node tables' (container, parent,
  // name), and change no recorded version.
  auto indexes = (*c)->query(
      "SELECT tbl_name, name FROM sqlite_master WHERE type = 'index' AND name LIKE "
      "'%container_parent%' ORDER BY tbl_name",
      {}, false);
  ASSERT_TRUE(indexes) << indexes.error().chain();
  std::vector<std::string> tables;
  for (const Row& row : *indexes) {
    tables.push_back(std::get<std::string>(row[0]));
    EXPECT_TRUE(std::get<std::string>(row[1]).ends_with("_container_parent_name"))
        << std::get<std::string>(row[1]);
  }
  // The query sorts by table name, so the order is fixed, and the exact comparison also rules out
  // a second matching index on any of the four tables.
  EXPECT_EQ(tables, (std::vector<std::string>{"share_files", "share_folders", "workspace_files",
                                              "workspace_folders"}));
  // The children of a folder, and its child of one name, are each one index search.
  for (const char* query :
       {"SELECT * FROM workspace_files WHERE workspace_id = 'w' AND parent = 'p'",
        "SELECT * FROM workspace_files WHERE workspace_id = 'w' AND parent = 'p' AND name = 'n'"}) {
    auto plan = (*c)->query(std::string("EXPLAIN QUERY PLAN ") + query, {}, false);
    ASSERT_TRUE(plan);
    ASSERT_FALSE(plan->empty());
    // The last column of a query plan row is its description. It names the index SQLite picked, so
    // a full table scan would fail the next check.
    const std::string& step = std::get<std::string>(plan->back().back());
    EXPECT_NE(step.find("idx_workspace_files_container_parent_name"), std::string::npos)
        << query << ": " << step;
    // The second query also fixes the name. Seeing name=? in the plan means that the third index
    // column narrows the search too, instead of the name being compared row by row after a search
    // on two columns.
    if (std::string_view(query).ends_with("'n'")) {
      EXPECT_NE(step.find("name=?"), std::string::npos) << step;
    }
  }
}

// lstat reports on a link itself instead of its target, and the mask 07777 keeps the set-id and
// sticky bits, so an unexpected special bit fails the comparison. If the call fails, the zeroed
// struct gives 0, which does not match 0600 either.
mode_t mode_of(const fs::path& file) {
  struct stat info {};
  EXPECT_EQ(::lstat(file.c_str(), &info), 0) << file;
  return info.st_mode & 07777;
}

// The database and its companions hold the user's data: owner-only under the usual umask, and
// files an earlier build left wider are narrowed on the next opening.
TEST_F(OpenDatabaseTest, DatabaseAndItsWalAndShmFilesAreOwnerOnly) {
  // A umask of 022 takes away just the write bits of group and others, so a file created with 0644
  // stays readable by everyone. The 0600 expected below therefore has to come from the code that
  // opens the database.
  const mode_t saved_umask = ::umask(022);
  {
    auto pool = open_database(db_file());
    ASSERT_TRUE(pool) << pool.error().chain();
    auto c = pool->get();
    ASSERT_TRUE(
        (*c)->execute_batch("CREATE TABLE marker (x INTEGER); INSERT INTO marker VALUES (1);"));
    // The modes are checked while the pool is open, because SQLite normally deletes the -wal and
    // -shm files when the last connection closes.
    for (const char* name : {"sync_v1.db", "sync_v1.db-wal", "sync_v1.db-shm"}) {
      EXPECT_EQ(mode_of(user_dir() / name), 0600u) << name;
    }
  }
  // Companions as a crash of an older build leaves them: empty and readable by everyone.
  for (const char* name : {"sync_v1.db-wal", "sync_v1.db-shm"}) {
    // A companion that still exists is left as it is, since it may hold data; one that the clean
    // close deleted is created empty.
    if (!fs::exists(user_dir() / name)) std::ofstream(user_dir() / name).flush();
  }
  for (const char* name : {"sync_v1.db", "sync_v1.db-wal", "sync_v1.db-shm"}) {
    fs::permissions(user_dir() / name, fs::perms(0644));
  }
  {
    auto pool = open_database(db_file());
    ASSERT_TRUE(pool) << pool.error().chain();
    auto c = pool->get();
    // The row from the first opening must still be readable, so narrowing the modes may not
    // replace the database file.
    EXPECT_EQ(single_text(**c, "SELECT x FROM marker"), "1");
    for (const char* name : {"sync_v1.db", "sync_v1.db-wal", "sync_v1.db-shm"}) {
      EXPECT_EQ(mode_of(user_dir() / name), 0600u) << name;
    }
  }
  ::umask(saved_umask);
}

TEST_F(OpenDatabaseTest, JournalModeIsWalAndEveryPooledConnectionWaitsFiveSeconds) {
  auto pool = open_database(db_file());
  ASSERT_TRUE(pool) << pool.error().chain();
  // No settings were passed, so this is also the default pool size. All ten are held at once
  // below, to be sure that each connection is looked at.
  EXPECT_EQ(pool->state().connections, 10u);

  std::vector<PooledConnection> all;
  for (int i = 0; i < 10; ++i) {
    auto c = pool->get();
    ASSERT_TRUE(c) << c.error().chain();
    all.push_back(std::move(*c));
  }
  for (PooledConnection& c : all) {
    // The busy timeout belongs to a connection and has to be set on every one of them, while the
    // journal mode is stored in the database file.
    EXPECT_EQ(single_text(*c, "PRAGMA busy_timeout"), "5000");
    EXPECT_EQ(single_text(*c, "PRAGMA journal_mode"), "wal");
  }
  // The mode belongs to the file: a connection of another process sees it too.
  auto outside = Connection::open(db_file());
  ASSERT_TRUE(outside);
  EXPECT_EQ(single_text(*outside, "PRAGMA journal_mode"), "wal");
}

TEST_F(OpenDatabaseTest, OpeningAMigratedFileAgainAppliesNoMigration) {
  std::string schema_version;
  {
    auto pool = open_database(db_file());
    ASSERT_TRUE(pool) << pool.error().chain();
    auto c = pool->get();
    // SQLite raises schema_version with each schema change, so one number stands for the whole
    // schema. The comparison after the second opening also covers the index step, which must leave
    // existing indexes untouched.
    schema_version = single_text(**c, "PRAGMA schema_version");
  }
  auto again = open_database(db_file());
  ASSERT_TRUE(again) << again.error().chain();
  auto c = again->get();
  // Any migration would have changed the schema cookie.
  EXPECT_EQ(single_text(**c, "PRAGMA schema_version"), schema_version);
  EXPECT_EQ(applied_migration_versions(**c)->size(), MIGRATIONS.size());
}

TEST_F(OpenDatabaseTest, ADatabaseWithTheEarlierTwoColumnIndexesGetsTheNewOnesInstead) {
  {
    auto pool = open_database(db_file());
    ASSERT_TRUE(pool) << pool.error().chain();
    auto c = pool->get();
    // This turns one table of a migrated file back to the earlier state: the three-column index
    // goes and the one over workspace_id and parent takes its place. The recorded versions stay
    // the same, so the replacement cannot depend on a pending migration.
    ASSERT_TRUE((*c)->execute_batch(
        "DROP INDEX idx_workspace_files_container_parent_name;"
        "CREATE INDEX idx_workspace_files_container_parent ON workspace_files (workspace_id, "
        "parent);"));
  }
  auto again = open_database(db_file());
  ASSERT_TRUE(again) << again.error().chain();
  auto c = again->get();
  // group_concat joins the names it finds with commas, so an exact match shows both that the new
  // index exists and that the old one is gone.
  EXPECT_EQ(single_text(**c,
                        "SELECT group_concat(name) FROM sqlite_master WHERE type = 'index' AND "
                        "tbl_name = 'workspace_files' AND name LIKE '%container_parent%'"),
            "idx_workspace_files_container_parent_name");
}

TEST_F(OpenDatabaseTest, PathWithoutAFolderSkipsTheCleanUpAndTheFolder) {
  const fs::path previous = fs::current_path();
  // A bare file name is resolved against the working directory, so the test moves into its
  // temporary folder for the opening and puts "sync.db", an old-generation name, there as bait.
  fs::current_path(dir_.path());
  touch(dir_ / "sync.db");
  {
    LogCapture capture;
    auto pool = open_database("sync_v1.db");
    // EXPECT is used instead of ASSERT because an early return would skip the line that restores
    // the working directory, which the whole process shares.
    EXPECT_TRUE(pool) << pool.error().chain();
    EXPECT_FALSE(capture.contains_message("Failed to read DB directory for cleanup"));
  }
  fs::current_path(previous);
  // The old file survives, since a path without a parent folder gives the clean-up nothing to
  // scan.
  EXPECT_TRUE(fs::exists(dir_ / "sync.db"));
  EXPECT_TRUE(fs::exists(dir_ / "sync_v1.db"));
}

TEST_F(OpenDatabaseTest, FolderThatCannotBeCreatedGivesTheDirectoryError) {
  // A regular file in the middle of the path makes creating the folder below it fail, and the
  // system's own text for that must appear in the message.
  touch(dir_ / "plain-file");
  auto pool = open_database(dir_ / "plain-file" / "user" / "sync_v1.db");
  ASSERT_FALSE(pool);
  EXPECT_TRUE(pool.error().message().starts_with("Failed to create database directory: "))
      << pool.error().message();
  EXPECT_NE(pool.error().message().find("Not a directory"), std::string::npos)
      << pool.error().message();
}

TEST_F(OpenDatabaseTest, PoolThatCannotOpenGivesTheBuildErrorWithTheConnectionError) {
  fs::create_directories(db_file());  // a folder where the file should be
  auto pool = open_database(db_file(), quick_settings());
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().message(), "Failed to create database pool");
  ASSERT_NE(pool.error().source(), nullptr);
  // The error has three layers: the failed build, the time-out of the pool and, found by type on
  // the next line, the SQLite cause of the last attempt.
  EXPECT_EQ(pool.error().source()->message(), "Timed out waiting for a database connection");
  EXPECT_NE(pool.error().find<SqliteCause>(), nullptr) << pool.error().chain();
}

TEST_F(OpenDatabaseTest, FailedMigrationGivesTheRunnerErrorAndTheNextOpeningResumes) {
  fs::create_directories(user_dir());
  {
    auto c = Connection::open(db_file());
    ASSERT_TRUE(c);
    // A table named orgs is already there, so the first migration, which creates that table, fails
    // with SQLite's "already exists".
    ASSERT_TRUE(c->execute_batch("CREATE TABLE orgs (unrelated TEXT)"));
  }
  auto pool = open_database(db_file(), quick_settings());
  ASSERT_FALSE(pool);
  EXPECT_TRUE(pool.error().message().starts_with("Failed to run database migrations: Failed to "))
      << pool.error().message();
  EXPECT_NE(pool.error().message().find("already exists"), std::string::npos)
      << pool.error().message();
  EXPECT_NE(pool.error().find<SqliteCause>(), nullptr);

  {
    auto c = Connection::open(db_file());
    ASSERT_TRUE(c);
    // With the obstacle gone the same file must open. This works only if the failed migration was
    // not recorded as applied, so that the runner tries it again.
    ASSERT_TRUE(c->execute_batch("DROP TABLE orgs"));
  }
  auto reopened = open_database(db_file(), quick_settings());
  ASSERT_TRUE(reopened) << reopened.error().chain();
}

// Pools over the same file whose behaviour the test scripts, for the steps after the build.
class PreparedPoolTest : public OpenDatabaseTest {
 protected:
  // Builds a pool without going through open_database, so the folder is created here, and the
  // tests call enable_wal and run_database_migrations themselves. That lets them make one chosen
  // step fail.
  Result<DbPool> pool(std::shared_ptr<testing::ScriptedManager> manager,
                      std::shared_ptr<const ConnectionCustomizer> customizer = nullptr) {
    fs::create_directories(user_dir());
    PoolSettings settings = quick_settings();
    settings.max_size = 2;
    return DbPool::build(
        manager,
        PoolConfig{.settings = settings, .customizer = std::move(customizer), .error_handler = {}});
  }
};

TEST_F(PreparedPoolTest, CheckoutFailureBeforeWalGivesItsTextWithTheCheckoutErrorAsSource) {
  auto manager = std::make_shared<testing::ScriptedManager>(db_file());
  // Validation happens at checkout and not during the build, so the pool is built normally and the
  // first checkout, inside enable_wal, is the one that fails.
  manager->valid = [](int) { return false; };
  auto built = pool(manager);
  ASSERT_TRUE(built) << built.error().chain();
  Status wal = enable_wal(*built);
  ASSERT_FALSE(wal);
  EXPECT_EQ(wal.error().chain(),
            "Failed to get connection for WAL setup: Timed out waiting for a database connection: "
            "connection refused by the test");
}

TEST_F(PreparedPoolTest, WalStatementFailureGivesItsTextWithSqlitesMessage) {
  // A transaction left open by the set-up makes the switch to WAL fail.
  auto customizer = std::make_shared<testing::ScriptedCustomizer>("BEGIN");
  auto built = pool(std::make_shared<testing::ScriptedManager>(db_file()), customizer);
  ASSERT_TRUE(built) << built.error().chain();
  // An open transaction is rolled back when a connection is handed back, not when it is set up, so
  // the BEGIN from the customizer is still in effect on the connection that enable_wal takes.
  Status wal = enable_wal(*built);
  ASSERT_FALSE(wal);
  EXPECT_EQ(wal.error().message(),
            "Failed to enable WAL mode (required for File Provider extension): cannot change into "
            "wal mode from within a transaction");
  EXPECT_NE(wal.error().find<SqliteCause>(), nullptr);
}

TEST_F(PreparedPoolTest, CheckoutFailureBeforeMigrationsGivesItsText) {
  auto manager = std::make_shared<testing::ScriptedManager>(db_file());
  // The first check, made by the checkout in enable_wal, passes and every later one fails, so the
  // error arises exactly at the checkout for the migrations.
  manager->valid = [](int validation) { return validation == 1; };
  auto built = pool(manager);
  ASSERT_TRUE(built) << built.error().chain();
  ASSERT_TRUE(enable_wal(*built));
  Status migrated = run_database_migrations(*built);
  ASSERT_FALSE(migrated);
  // The message has its own wording, so a failed checkout can be told apart from a migration that
  // ran and failed; the time-out is attached as the source.
  EXPECT_EQ(migrated.error().message(), "Failed to get connection for migrations");
  ASSERT_NE(migrated.error().source(), nullptr);
  EXPECT_EQ(migrated.error().source()->message(), "Timed out waiting for a database connection");
}

TEST_F(PreparedPoolTest, ExtensionPoolUsesTheSameSetUpWithoutMigrations) {
  fs::create_directories(user_dir());
  auto built = build_database_pool(db_file(), quick_settings());
  ASSERT_TRUE(built) << built.error().chain();
  ASSERT_TRUE(enable_wal(*built));
  auto c = built->get();
  EXPECT_EQ(single_text(**c, "PRAGMA busy_timeout"), "5000");
  EXPECT_EQ(single_text(**c, "PRAGMA journal_mode"), "wal");
  // WAL and the busy timeout are in place but no version is recorded: building the pool and
  // switching to WAL must not migrate the file.
  EXPECT_TRUE(applied_migration_versions(**c)->empty());
}

TEST(DatabasePathTest, IsTheVersionedFileInTheUsersFolder) {
  EXPECT_EQ(database_file_name(), "sync_v1.db");
  // The folders in this path do not have to exist, since the path is only put together and not
  // looked up on disk.
  auto path = database_path("/c/Group", "u-123");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, fs::path("/c/Group/u-123/sync_v1.db"));
}

TEST(DatabasePathTest, RefusesUserIdsThatAreNotOneFolderName) {
  // The id becomes a single folder name, so separators, the two dot entries and an empty id are
  // refused. The last case gives its length explicitly; without it the view would end at the zero
  // byte and hold just "a", which is a valid id.
  for (std::string_view id : {std::string_view(""), std::string_view("."), std::string_view(".."),
                              std::string_view("a/b"), std::string_view("/abs"),
                              std::string_view("a\\b"), std::string_view("a\0b", 3)}) {
    auto path = database_path("/c", id);
    ASSERT_FALSE(path) << "accepted " << id;
    EXPECT_EQ(path.error().message(), "User id cannot be used as a database folder name");
  }
  // Only the exact names "." and ".." have a special meaning to the file system; three dots or a
  // leading dot make ordinary folder names and are accepted.
  EXPECT_TRUE(database_path("/c", "..."));
  EXPECT_TRUE(database_path("/c", ".hidden"));
}

TEST(OldDatabaseFileNameTest, FollowsTheGenerationRule) {
  struct Case {
    std::string_view name;
    bool old;
  };
  // The pairs mark the edges of the rule. "sync_v1.dbold" is kept because it starts with the
  // current file name, "sync_vtest.backup.db" is old although ".db" comes later in the name,
  // "Sync.db" shows that case matters, and "my_sync.db" that the match begins at the first
  // character.
  for (const Case& c :
       {Case{"sync_v0.db", true}, Case{"sync_v2.db-shm", true}, Case{"sync_v10.db", true},
        Case{"sync_vtest.backup.db", true}, Case{"sync.db", true}, Case{"sync.dbx", true},
        Case{"sync_v1.db", false}, Case{"sync_v1.db-wal", false}, Case{"sync_v1.dbold", false},
        Case{"sync_v2.sqlite", false}, Case{"sync_v", false}, Case{"sync.d", false},
        Case{"Sync.db", false}, Case{"my_sync.db", false}}) {
    EXPECT_EQ(is_old_database_file_name(c.name), c.old) << c.name;
  }
}

}  // namespace
}  // namespace kestro::db
