// A statement kept by its caller: many runs of one prepared statement, each with its own
// values; nothing of a run (its texts, its lock) outlives it; refused binds and texts come
// back as errors before anything runs.
#include "db/sqlite/statement.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error/causes.h"
#include "support/files/temp_dir.h"

namespace kestro::db {
namespace {

using ::testing::HasSubstr;

class StatementTest : public ::testing::Test {
 protected:
  Connection open_db() {
    auto connection = Connection::open(temp_.path() / "test.db");
    EXPECT_TRUE(connection) << connection.error().chain();
    return std::move(*connection);
  }

  static std::vector<Row> rows(Connection& c, std::string_view sql) {
    auto read = c.query(sql, {}, false);
    EXPECT_TRUE(read) << read.error().chain();
    return read.value_or(std::vector<Row>{});
  }

  kestro::testing::TempDir temp_;
};

TEST_F(StatementTest, EachRunWritesItsOwnValuesAndAnUnboundPositionIsNull) {
  Connection c = open_db();
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t (k INTEGER PRIMARY KEY, a, b, f)"));
  auto upsert = Statement::prepare(
      c,
      "INSERT INTO t (k, a, b, f) VALUES (?1, ?2, ?3, ?4) ON CONFLICT (k) DO UPDATE SET "
      "a = excluded.a, b = coalesce(excluded.b, t.b), f = excluded.f");
  ASSERT_TRUE(upsert) << upsert.error().chain();
  for (std::int64_t k = 1; k <= 3; ++k) {
    // Texts that end before the next run: the statement must not hold on to them.
    std::string a = "a" + std::to_string(k) + std::string(40, 'x');
    const std::optional<std::string> b = k == 2 ? std::optional<std::string>("b2") : std::nullopt;
    upsert->bind_int64(1, k);
    upsert->bind_text(2, a);
    upsert->bind_optional_text(3, b);
    upsert->bind_bool(4, k % 2 == 1);
    auto changed = upsert->run();
    ASSERT_TRUE(changed) << changed.error().chain();
    EXPECT_EQ(*changed, 1);
    a.assign(a.size(), '?');
  }
  // A run that binds only the key: every other position is NULL, not the last run's value.
  upsert->bind_int64(1, 2);
  upsert->bind_optional_bool(4, std::nullopt);
  ASSERT_TRUE(upsert->run());

  const std::vector<Row> read = rows(c, "SELECT k, a, b, f FROM t ORDER BY k");
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0], (Row{std::int64_t{1}, "a1" + std::string(40, 'x'), nullptr, std::int64_t{1}}));
  EXPECT_EQ(read[1], (Row{std::int64_t{2}, nullptr, std::string("b2"), nullptr}));
  EXPECT_EQ(read[2], (Row{std::int64_t{3}, "a3" + std::string(40, 'x'), nullptr, std::int64_t{1}}));
}

TEST_F(StatementTest, HoldsNoLockBetweenRunsAndSeesTheSchemaChange) {
  Connection c = open_db();
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t (v)"));
  auto count = Statement::prepare(c, "INSERT INTO t (v) SELECT count(*) FROM t");
  ASSERT_TRUE(count);
  ASSERT_TRUE(count->run());
  // Another connection writes between two runs, and changes the schema.
  Connection other = open_db();
  ASSERT_TRUE(other.execute_batch("INSERT INTO t (v) VALUES (9); ALTER TABLE t ADD COLUMN w"));
  auto changed = count->run();
  ASSERT_TRUE(changed) << changed.error().chain();
  EXPECT_EQ(rows(c, "SELECT v FROM t ORDER BY rowid"),
            (std::vector<Row>{{std::int64_t{0}}, {std::int64_t{9}}, {std::int64_t{2}}}));
}

TEST_F(StatementTest, RefusalsComeBackAsErrorsAndNothingRuns) {
  Connection c = open_db();
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t (v)"));
  EXPECT_FALSE(Statement::prepare(c, "INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)"));
  EXPECT_FALSE(Statement::prepare(c, std::string("INSERT INTO t VALUES (1)\0x", 26)));
  auto bad = Statement::prepare(c, "INSERT INTO nowhere VALUES (1)");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("no such table"));
  ASSERT_NE(bad.error().find<SqliteCause>(), nullptr);

  auto insert = Statement::prepare(c, "INSERT INTO t (v) VALUES (?1)");
  ASSERT_TRUE(insert);
  insert->bind_int32(1, 1);
  insert->bind_int32(2, 2);  // no such position
  auto refused = insert->run();
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().find<SqliteCause>(), nullptr);
  EXPECT_EQ(refused.error().find<SqliteCause>()->code, SQLITE_RANGE);
  EXPECT_TRUE(rows(c, "SELECT v FROM t").empty());
  // The refusal is the last run's only: the next one goes through.
  insert->bind_int32(1, 3);
  ASSERT_TRUE(insert->run());
  EXPECT_EQ(rows(c, "SELECT v FROM t"), (std::vector<Row>{{std::int64_t{3}}}));

  // A statement whose connection was closed runs nothing (the close itself waits for the
  // statement to go).
  (void)c.close();
  EXPECT_FALSE(insert->run());
}

}  // namespace
}  // namespace kestro::db
