/*
 * Exercises Connection directly with SQL text, bound values and a final flag that says whether the
 * prepared statement may be kept for reuse. Database files live in the fixture's temporary folder;
 * open_db opens one there, run sets up the schema, and the tests then look at rows, change counts,
 * error causes and the number of cached statements. Calling open_db again in the same test gives
 * another connection to the same file, which the lock and move tests rely on. Failures are
 * returned as values, so a result is tested before its content is read.
 */
#include "db/sqlite/connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "core/error/causes.h"
#include "support/files/temp_dir.h"

namespace kestro::db {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A fresh folder per test, removed afterwards.
class ConnectionTest : public ::testing::Test {
 protected:
  fs::path file(const std::string& name = "test.db") const { return dir_ / name; }

  // The file name is fixed, so a second call in one test reaches the same data. With default
  // options a missing file is created.
  Connection open_db(const OpenOptions& options = {}) {
    auto connection = Connection::open(file(), options);
    EXPECT_TRUE(connection) << connection.error().chain();
    return std::move(*connection);
  }

  // For setup SQL that may hold several statements. A failed ASSERT leaves this helper only, not
  // the test that called it.
  static void run(Connection& c, std::string_view sql) {
    auto done = c.execute_batch(sql);
    ASSERT_TRUE(done) << done.error().chain();
  }

  kestro::testing::TempDir temp_;
  // Initialised from temp_, which therefore has to be declared first.
  const fs::path dir_ = temp_.path();
};

// Gives null when the error has no SQLite cause, so tests check the pointer before reading its
// codes.
const SqliteCause* cause_of(const Error& error) { return error.find<SqliteCause>(); }

TEST_F(ConnectionTest, BindsOfEachKindRoundTripWithTheirStorageClass) {
  Connection c = open_db();
  // A column without a type has no affinity, so SQLite stores the value as it was bound and
  // typeof(v) shows which kind of bind was made.
  run(c, "CREATE TABLE t (v)");
  struct Case {
    BindValue bound;
    SqlValue read;
    std::string storage_class;
  };
  // Each case pairs the value bound with the value expected back. SQLite has a single integer
  // class, so 32-bit binds return as 64-bit. The text with an inner NUL is built with an explicit
  // length of 3; without it the string would end after "a" and the case would prove nothing.
  const std::vector<Case> cases = {
      {nullptr, nullptr, "null"},
      {std::int32_t{0}, std::int64_t{0}, "integer"},
      {std::numeric_limits<std::int32_t>::min(), std::int64_t{-2147483648LL}, "integer"},
      {std::numeric_limits<std::int32_t>::max(), std::int64_t{2147483647}, "integer"},
      {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min(),
       "integer"},
      {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(),
       "integer"},
      {std::string(), std::string(), "text"},
      {std::string("it's \"quoted\""), std::string("it's \"quoted\""), "text"},
      {std::string("Zürich 東京 🙂"), std::string("Zürich 東京 🙂"), "text"},
      {std::string("a\0b", 3), std::string("a\0b", 3), "text"},
      // Text stays text even when it looks like a number (the column has no affinity).
      {std::string("42"), std::string("42"), "text"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(to_debug_string(test.bound));
    // Leaves the next insert as the only row, so LIMIT 1 reads the value of this case.
    run(c, "DELETE FROM t");
    const BindValue binds[] = {test.bound};
    auto changed = c.execute("INSERT INTO t (v) VALUES (?)", binds, true);
    ASSERT_TRUE(changed) << changed.error().chain();
    EXPECT_EQ(*changed, 1);
    auto row = c.query_first("SELECT v, typeof(v) FROM t LIMIT 1", {}, true);
    ASSERT_TRUE(row) << row.error().chain();
    ASSERT_TRUE(row->has_value());
    EXPECT_EQ((**row)[0], test.read);
    EXPECT_EQ((**row)[1], SqlValue(test.storage_class));
  }
}

TEST_F(ConnectionTest, ReadsRealAndBlobColumnsByStorageClass) {
  Connection c = open_db();
  // The values come from literals rather than binds, which covers the real and blob classes. The
  // empty blob has to come back as an empty Blob, distinct from the NULL beside it.
  auto row = c.query_first("SELECT 1.5, x'00ff10', x'', NULL, 7, 'x'", {}, false);
  ASSERT_TRUE(row) << row.error().chain();
  ASSERT_TRUE(row->has_value());
  const Row expected = {1.5,     Blob{{0x00, 0xff, 0x10}}, Blob{},
                        nullptr, std::int64_t{7},          std::string("x")};
  EXPECT_EQ(**row, expected);
}

TEST_F(ConnectionTest, DeclaredTypeAffinityDecidesTheStorageClass) {
  Connection c = open_db();
  run(c, "CREATE TABLE t (i INTEGER, b BIGINT, v VARCHAR, f BOOLEAN)");
  // Affinity follows the declared type name. INTEGER and BIGINT contain "INT", so the texts "12"
  // and "13" become integers; VARCHAR contains "CHAR", so 14 becomes the text "14"; BOOLEAN falls
  // to numeric affinity and keeps 1 as an integer.
  const BindValue binds[] = {std::string("12"), std::string("13"), std::int32_t{14},
                             std::int32_t{1}};
  ASSERT_TRUE(c.execute("INSERT INTO t (i, b, v, f) VALUES (?, ?, ?, ?)", binds, false));
  auto rows = c.query("SELECT i, b, v, f FROM t", {}, false);
  ASSERT_TRUE(rows) << rows.error().chain();
  ASSERT_EQ(rows->size(), 1u);
  const Row expected = {std::int64_t{12}, std::int64_t{13}, std::string("14"), std::int64_t{1}};
  EXPECT_EQ(rows->front(), expected);
}

TEST_F(ConnectionTest, QueryReturnsRowsInOrderAndQueryFirstNoneWhenEmpty) {
  Connection c = open_db();
  run(c, "CREATE TABLE t (k INTEGER, v TEXT); INSERT INTO t VALUES (2, 'b'), (1, 'a'), (3, 'c')");
  // The comparison is strict, so k = 1 drops out and 3 comes before 2 in descending order.
  const BindValue above[] = {std::int32_t{1}};
  auto rows = c.query("SELECT k, v FROM t WHERE k > ? ORDER BY k DESC", above, true);
  ASSERT_TRUE(rows) << rows.error().chain();
  const std::vector<Row> expected = {{std::int64_t{3}, std::string("c")},
                                     {std::int64_t{2}, std::string("b")}};
  EXPECT_EQ(*rows, expected);

  // No k exceeds 9. Finding nothing is a success in both calls: query gives an empty vector,
  // query_first an empty optional.
  const BindValue none[] = {std::int32_t{9}};
  auto empty = c.query("SELECT k, v FROM t WHERE k > ? ORDER BY k DESC", none, true);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto first = c.query_first("SELECT k FROM t WHERE k > ? LIMIT 1", none, true);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->has_value());
}

TEST_F(ConnectionTest, QueryEachHandsRowsInOrderAndStopsAtTheFirstFailure) {
  Connection c = open_db();
  run(c, "CREATE TABLE t (k INTEGER, v TEXT); INSERT INTO t VALUES (2, 'b'), (1, 'a'), (3, 'c')");
  std::vector<std::string> seen;
  // The row arrives by non-const reference, so the callback may move the text out of it. It
  // records the value before deciding to fail, which is why the row that stops the run still
  // appears in seen.
  const auto take = [&](Row& row) -> Status {
    seen.push_back(std::move(std::get<std::string>(row[1])));
    if (seen.back() == "b") return fail("stop at b");
    return ok();
  };
  // The filter removes "b", so the callback has no reason to fail and the run reaches its end.
  Status all = c.query_each("SELECT k, v FROM t WHERE v <> 'b' ORDER BY k", {}, true, take);
  ASSERT_TRUE(all) << all.error().chain();
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "c"}));

  seen.clear();
  // Without the filter, "a" is accepted and "b" fails, so "c" is not handed over. The callback's
  // own error comes back with its message unchanged.
  Status stopped = c.query_each("SELECT k, v FROM t ORDER BY k", {}, true, take);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "stop at b");
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  // The statement was reset: the same text runs again from its first row.
  seen.clear();
  EXPECT_FALSE(c.query_each("SELECT k, v FROM t ORDER BY k", {}, true, take));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

TEST_F(ConnectionTest, ExecuteCountsChangedRowsOfThisStatementOnly) {
  Connection c = open_db();
  run(c, "CREATE TABLE t (k INTEGER); INSERT INTO t VALUES (1), (2), (3)");
  const BindValue at_least_two[] = {std::int32_t{2}};
  // Matches 2 and 3, which become 12 and 13; the 1 stays as it is.
  auto updated = c.execute("UPDATE t SET k = k + 10 WHERE k >= ?", at_least_two, true);
  ASSERT_TRUE(updated);
  EXPECT_EQ(*updated, 2);
  // Statements that change no row report 0, not the count of the UPDATE before them.
  auto selected = c.execute("SELECT k FROM t", {}, false);
  ASSERT_TRUE(selected);
  EXPECT_EQ(*selected, 0);
  auto created = c.execute("CREATE TABLE u (x)", {}, false);
  ASSERT_TRUE(created);
  EXPECT_EQ(*created, 0);
  const BindValue missing[] = {std::int32_t{100}};
  auto deleted = c.execute("DELETE FROM t WHERE k = ?", missing, true);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 0);
}

TEST_F(ConnectionTest, LastInsertRowidIsTheConnectionsLastInsert) {
  Connection c = open_db();
  run(c, "CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT)");
  const BindValue binds[] = {std::string("a")};
  ASSERT_TRUE(c.execute("INSERT INTO t (v) VALUES (?)", binds, true));
  ASSERT_TRUE(c.execute("INSERT INTO t (v) VALUES (?)", binds, true));
  // The accessor and the SQL function below have to agree: the second insert into a new table has
  // id 2.
  EXPECT_EQ(c.last_insert_rowid(), 2);
  auto row = c.query_first("SELECT last_insert_rowid()", {}, false);
  ASSERT_TRUE(row);
  EXPECT_EQ((**row)[0], SqlValue(std::int64_t{2}));
}

TEST_F(ConnectionTest, OnlyReusableStatementsEnterTheCacheOncePerExactText) {
  Connection c = open_db();
  run(c, "CREATE TABLE t (k INTEGER)");
  EXPECT_EQ(c.cached_statement_count(), 0u);

  // The flag is false here, so running one text three times leaves the cache empty.
  for (std::int32_t k = 1; k <= 3; ++k) {
    const BindValue binds[] = {k};
    ASSERT_TRUE(c.execute("INSERT INTO t (k) VALUES (?)", binds, false));
  }
  ASSERT_TRUE(c.query("SELECT k FROM t", {}, false));
  EXPECT_EQ(c.cached_statement_count(), 0u);

  // The same text again, now marked reusable: three runs share one entry.
  for (std::int32_t k = 4; k <= 6; ++k) {
    const BindValue binds[] = {k};
    ASSERT_TRUE(c.execute("INSERT INTO t (k) VALUES (?)", binds, true));
  }
  EXPECT_EQ(c.cached_statement_count(), 1u);
  // A different text (even by one space) is a separate entry.
  const BindValue seven[] = {std::int32_t{7}};
  ASSERT_TRUE(c.execute("INSERT INTO t (k)  VALUES (?)", seven, true));
  EXPECT_EQ(c.cached_statement_count(), 2u);

  // A reused statement sees its new binds, not the ones of its earlier run.
  for (std::int32_t k = 1; k <= 7; ++k) {
    const BindValue binds[] = {k};
    // The earlier inserts stored each k from 1 to 7 exactly once, so every lookup counts 1. This
    // text becomes the third cache entry.
    auto row = c.query_first("SELECT count(*) FROM t WHERE k = ?", binds, true);
    ASSERT_TRUE(row);
    EXPECT_EQ((**row)[0], SqlValue(std::int64_t{1})) << k;
  }
  EXPECT_EQ(c.cached_statement_count(), 3u);
  // Statements run as a batch do not go into the cache.
  ASSERT_TRUE(c.execute_batch("SELECT 1; SELECT 2"));
  EXPECT_EQ(c.cached_statement_count(), 3u);
}

TEST_F(ConnectionTest, ReusedStatementSeesSchemaChangesAndReprepares) {
  Connection c = open_db();
  run(c, "CREATE TABLE t (a); INSERT INTO t VALUES (1)");
  // Puts the statement into the cache while the table has one column, so that the query after
  // ALTER TABLE reuses it.
  auto before = c.query("SELECT * FROM t", {}, true);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->front().size(), 1u);
  run(c, "ALTER TABLE t ADD COLUMN b DEFAULT 2");
  // SQLite prepares a stale statement again while stepping it, so a column count taken before the
  // first step would still be 1. The existing row must now show two values, its own 1 and the new
  // column's default 2, and the cache entry is renewed rather than doubled.
  auto after = c.query("SELECT * FROM t", {}, true);
  ASSERT_TRUE(after) << after.error().chain();
  const Row expected = {std::int64_t{1}, std::int64_t{2}};
  EXPECT_EQ(after->front(), expected);
  EXPECT_EQ(c.cached_statement_count(), 1u);
}

TEST_F(ConnectionTest, FullCacheDropsTheLeastRecentlyUsedStatement) {
  OpenOptions options;
  options.statement_cache_capacity = 2;
  Connection c = open_db(options);
  ASSERT_TRUE(c.query("SELECT 1", {}, true));
  ASSERT_TRUE(c.query("SELECT 2", {}, true));
  // A hit counts as a use: it makes "SELECT 1" more recent than "SELECT 2", so the next new text
  // pushes out "SELECT 2" although it was added later.
  ASSERT_TRUE(c.query("SELECT 1", {}, true));
  ASSERT_TRUE(c.query("SELECT 3", {}, true));  // drops "SELECT 2"
  EXPECT_EQ(c.cached_statement_count(), 2u);
  // Runs the newest entry again, to show that the statement kept after the eviction still works.
  auto three = c.query_first("SELECT 3", {}, true);
  ASSERT_TRUE(three);
  EXPECT_EQ((**three)[0], SqlValue(std::int64_t{3}));
  EXPECT_EQ(c.cached_statement_count(), 2u);

  // Capacity 0 turns caching off: a statement marked reusable still runs but is not kept.
  options.statement_cache_capacity = 0;
  auto uncached = Connection::open(file("other.db"), options);
  ASSERT_TRUE(uncached);
  ASSERT_TRUE(uncached->query("SELECT 1", {}, true));
  EXPECT_EQ(uncached->cached_statement_count(), 0u);
}

// A cached statement left mid-step would keep a read lock on the file and block every writer;
// released statements are reset.
TEST_F(ConnectionTest, CachedStatementHoldsNoLockAfterItsRun) {
  Connection reader = open_db();
  run(reader, "CREATE TABLE t (k INTEGER); INSERT INTO t VALUES (1), (2), (3)");
  // Three rows qualify but only the first is read, so the statement stops before its end. This is
  // the case where a missing reset would leave the read lock in place.
  auto first = reader.query_first("SELECT k FROM t ORDER BY k LIMIT 3", {}, true);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->has_value());
  const BindValue bad[] = {std::string("x"), std::string("y")};
  ASSERT_FALSE(reader.query("SELECT k FROM t WHERE k = ?", bad, true));  // a failed run too
  EXPECT_FALSE(reader.in_transaction());

  Connection writer = open_db();
  // With no busy timeout, a lock still held by the reader makes the insert fail at once instead of
  // waiting for it to clear.
  run(writer, "PRAGMA busy_timeout = 0");
  auto inserted = writer.execute("INSERT INTO t VALUES (4)", {}, false);
  EXPECT_TRUE(inserted) << inserted.error().chain();
}

TEST_F(ConnectionTest, SqliteFailuresCarryMessageAndExtendedCode) {
  Connection c = open_db();
  // Each constraint here can be broken on its own: a repeated k, a NULL k, or a negative n. The
  // single starting row is the one that "a" collides with.
  run(c,
      "CREATE TABLE t (k TEXT NOT NULL UNIQUE, n INTEGER CHECK (n >= 0));"
      "INSERT INTO t VALUES ('a', 1)");
  struct Case {
    std::string sql;
    std::vector<BindValue> binds;
    int code;
    int extended;
    std::string message;
  };
  // The three constraint failures share the primary code SQLITE_CONSTRAINT, and only the extended
  // code tells them apart. A syntax error and a missing table have no finer code, so both fields
  // hold SQLITE_ERROR.
  const std::vector<Case> cases = {
      {"INSERT INTO t (k, n) VALUES (?, ?)",
       {std::string("a"), std::int32_t{2}},
       SQLITE_CONSTRAINT,
       SQLITE_CONSTRAINT_UNIQUE,
       "UNIQUE constraint failed: t.k"},
      {"INSERT INTO t (k, n) VALUES (?, ?)",
       {nullptr, std::int32_t{2}},
       SQLITE_CONSTRAINT,
       SQLITE_CONSTRAINT_NOTNULL,
       "NOT NULL constraint failed: t.k"},
      {"INSERT INTO t (k, n) VALUES (?, ?)",
       {std::string("b"), std::int32_t{-1}},
       SQLITE_CONSTRAINT,
       SQLITE_CONSTRAINT_CHECK,
       "CHECK constraint failed: n >= 0"},
      {"SELEC k FROM t", {}, SQLITE_ERROR, SQLITE_ERROR, "near \"SELEC\": syntax error"},
      {"SELECT k FROM missing", {}, SQLITE_ERROR, SQLITE_ERROR, "no such table: missing"},
  };
  for (const Case& test : cases) {
    // Runs each case with and without the cache, since both ways must report the same message and
    // codes.
    for (bool reusable : {false, true}) {
      SCOPED_TRACE(test.sql + (reusable ? " (reusable)" : ""));
      auto result = c.execute(test.sql, test.binds, reusable);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), test.message);
      const SqliteCause* cause = cause_of(result.error());
      ASSERT_NE(cause, nullptr);
      EXPECT_EQ(cause->code, test.code);
      EXPECT_EQ(cause->extended_code, test.extended);
    }
  }
  // Nothing failed half-way: the table still holds its one row.
  auto count = c.query_first("SELECT count(*) FROM t", {}, false);
  ASSERT_TRUE(count);
  EXPECT_EQ((**count)[0], SqlValue(std::int64_t{1}));

  // The first statement of the batch is valid and the second repeats "a"; the error returned must
  // be that of the statement that failed.
  auto batch = c.execute_batch("INSERT INTO t VALUES ('c', 1); INSERT INTO t VALUES ('a', 1)");
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().message(), "UNIQUE constraint failed: t.k");
  ASSERT_NE(cause_of(batch.error()), nullptr);
  EXPECT_EQ(cause_of(batch.error())->extended_code, SQLITE_CONSTRAINT_UNIQUE);
}

TEST_F(ConnectionTest, RefusesMisuseThatSqliteWouldAcceptSilently) {
  Connection c = open_db();
  run(c, "CREATE TABLE t (a, b)");
  struct Case {
    std::string name;
    std::string sql;
    std::vector<BindValue> binds;
    std::string message;
  };
  // SQLite alone would read an unbound parameter as NULL, compile only the first of two
  // statements, and give no statement for a text of comments. The wrapper reports these as
  // SQLITE_MISUSE instead. The NUL case needs its length spelled out, 27 characters, the NUL and
  // 15 more making 43, or the std::string would end at the NUL.
  const std::vector<Case> cases = {
      {"too few binds",
       "INSERT INTO t VALUES (?, ?)",
       {std::int32_t{1}},
       "statement has 2 parameters but 1 values were bound"},
      {"too many binds",
       "INSERT INTO t VALUES (?, ?)",
       {std::int32_t{1}, std::int32_t{2}, std::int32_t{3}},
       "statement has 2 parameters but 3 values were bound"},
      {"second statement",
       "INSERT INTO t VALUES (1, 2); DELETE FROM t",
       {},
       "SQL text holds more than one statement; use execute_batch"},
      {"NUL in text",
       std::string("INSERT INTO t VALUES (1, 2)\0; DELETE FROM t", 43),
       {},
       "SQL text contains a NUL character"},
      {"empty", "  -- nothing\n", {}, "SQL text holds no statement"},
  };
  for (const Case& test : cases) {
    for (bool reusable : {false, true}) {
      SCOPED_TRACE(test.name + (reusable ? " (reusable)" : ""));
      auto result = c.execute(test.sql, test.binds, reusable);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), test.message);
      ASSERT_NE(cause_of(result.error()), nullptr);
      EXPECT_EQ(cause_of(result.error())->code, SQLITE_MISUSE);
    }
  }
  // Refused statements are not kept even when marked reusable. That includes the two-parameter
  // INSERT, whose text is valid and which was refused only for its number of binds.
  EXPECT_EQ(c.cached_statement_count(), 0u);
  auto rows = c.query("SELECT * FROM t", {}, false);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  // A trailing semicolon or comment is not a second statement.
  EXPECT_TRUE(c.execute("INSERT INTO t VALUES (1, 2); -- done", {}, false));
  // Length 27 is 13 characters, the NUL and 13 more. The batch is refused before any of it runs:
  // the DELETE in front of the NUL would have removed the row that the next query still finds.
  EXPECT_FALSE(c.execute_batch(std::string("DELETE FROM t\0 DROP TABLE t", 27)));
  auto kept = c.query("SELECT * FROM t", {}, false);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 1u);
}

TEST_F(ConnectionTest, OpenModes) {
  // Opening read-only does not create a file, so a missing one is an error with SQLite's own code.
  auto missing_read_only =
      Connection::open(file("missing.db"), {.mode = OpenOptions::Mode::ReadOnly});
  ASSERT_FALSE(missing_read_only);
  ASSERT_NE(cause_of(missing_read_only.error()), nullptr);
  EXPECT_EQ(cause_of(missing_read_only.error())->code, SQLITE_CANTOPEN);
  EXPECT_EQ(missing_read_only.error().message(), "unable to open database file");
  EXPECT_FALSE(Connection::open(file("missing.db"), {.mode = OpenOptions::Mode::ReadWrite}));
  // Neither failed open may leave an empty file behind; only the default mode creates one.
  EXPECT_FALSE(fs::exists(file("missing.db")));

  {
    // The inner scope closes this connection, so the read-only open below starts from a finished
    // file.
    Connection created = open_db();
    run(created, "CREATE TABLE t (a); INSERT INTO t VALUES (1)");
  }
  EXPECT_TRUE(fs::exists(file()));

  auto read_only = Connection::open(file(), {.mode = OpenOptions::Mode::ReadOnly});
  ASSERT_TRUE(read_only) << read_only.error().chain();
  auto rows = read_only->query("SELECT a FROM t", {}, false);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 1u);
  // The open itself succeeds and reads work; the mode shows only when a statement tries to write.
  auto write = read_only->execute("INSERT INTO t VALUES (2)", {}, false);
  ASSERT_FALSE(write);
  ASSERT_NE(cause_of(write.error()), nullptr);
  EXPECT_EQ(cause_of(write.error())->code, SQLITE_READONLY);

  // The explicit length of 7 keeps the part after the NUL. Passed on as a C string, the path would
  // end at "/a" and name a different file.
  auto with_nul = Connection::open(dir_.string() + std::string("/a\0b.db", 7));
  ASSERT_FALSE(with_nul);
  EXPECT_EQ(with_nul.error().message(), "the database path contains a NUL character");

  // Opening may create the file but not the folders above it.
  auto no_folder = Connection::open(dir_ / "no" / "such" / "folder.db");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(cause_of(no_folder.error())->code, SQLITE_CANTOPEN);
}

// The path names a file, whatever its text looks like: no URI options sneak in.
TEST_F(ConnectionTest, PathThatLooksLikeAUriStaysAFileName) {
  const fs::path previous = fs::current_path();
  // SQLite takes a name as a URI only if it starts with "file:", which an absolute path cannot do.
  // Working inside the temporary folder lets the test pass such a name as a relative path.
  fs::current_path(dir_);
  {
    auto c = Connection::open("file:data.db?mode=ro");
    ASSERT_TRUE(c) << c.error().chain();
    // Read as a URI, the name would open data.db read-only and this write would fail.
    EXPECT_TRUE(c->execute_batch("CREATE TABLE t (a)"));
  }
  // The current folder belongs to the whole process, so it is put back before other tests run.
  fs::current_path(previous);
  EXPECT_TRUE(fs::exists(dir_ / "file:data.db?mode=ro"));

  // A question mark in an absolute path is also part of the file name, not the start of options.
  auto absolute = Connection::open(dir_ / "a?mode=ro.db");
  ASSERT_TRUE(absolute);
  EXPECT_TRUE(absolute->execute_batch("CREATE TABLE t (a)"));
  EXPECT_TRUE(fs::exists(dir_ / "a?mode=ro.db"));
}

TEST_F(ConnectionTest, MovedAndClosedConnections) {
  Connection first = open_db();
  run(first, "CREATE TABLE t (a)");
  // Fills the cache before the move, so the check on second can show that the cached statement
  // went along with the handle.
  ASSERT_TRUE(first.query("SELECT a FROM t", {}, true));
  Connection second = std::move(first);
  EXPECT_FALSE(
      first.is_open());  // NOLINT(bugprone-use-after-move): the moved-from state is defined
  EXPECT_TRUE(second.is_open());
  EXPECT_EQ(second.cached_statement_count(), 1u);
  EXPECT_TRUE(second.query("SELECT a FROM t", {}, true));

  // A moved-from connection acts like a closed one: calls on it return an error.
  auto on_moved = first.execute("SELECT 1", {}, false);  // NOLINT(bugprone-use-after-move)
  ASSERT_FALSE(on_moved);
  EXPECT_EQ(on_moved.error().message(), "the database connection is closed");

  // Closing also empties the cache, since SQLite cannot fully close a handle while prepared
  // statements on it remain.
  EXPECT_TRUE(second.close());
  EXPECT_FALSE(second.is_open());
  EXPECT_EQ(second.cached_statement_count(), 0u);
  EXPECT_EQ(second.handle(), nullptr);
  EXPECT_FALSE(second.execute_batch("SELECT 1"));
  EXPECT_FALSE(second.query_first("SELECT 1", {}, true));
  EXPECT_TRUE(second.close());  // closing twice is harmless

  // Opens the same file again, so the table created through first is still there for the last
  // query.
  Connection third = open_db();
  ASSERT_TRUE(third.query("SELECT 1", {}, true));
  // The old connection had one cached statement; a count of 0 shows that it was dropped with the
  // old handle and not carried over to the new one.
  third = open_db();  // the replaced handle is closed, its statements finalised
  EXPECT_EQ(third.cached_statement_count(), 0u);
  EXPECT_TRUE(third.query("SELECT a FROM t", {}, false));
}

// The output follows SQL literals: a quote inside text is doubled and blob bytes are written as
// two hex digits each, so 0x00 keeps its leading zero. Shifting 1 by 40 gives 1099511627776, too
// large for 32 bits, which would expose a narrowing conversion.
TEST(ValueTest, DebugStrings) {
  EXPECT_EQ(to_debug_string(BindValue(nullptr)), "NULL");
  EXPECT_EQ(to_debug_string(BindValue(std::int32_t{-3})), "-3");
  EXPECT_EQ(to_debug_string(BindValue(std::int64_t{1} << 40)), "1099511627776");
  EXPECT_EQ(to_debug_string(BindValue(std::string("it's"))), "'it''s'");
  EXPECT_EQ(to_debug_string(SqlValue(1.5)), "1.5");
  EXPECT_EQ(to_debug_string(SqlValue(Blob{{0x00, 0xab}})), "x'00ab'");
}

}  // namespace
}  // namespace kestro::db
