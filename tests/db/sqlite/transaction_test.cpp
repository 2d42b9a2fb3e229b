/*
 * Runs ImmediateTransaction against a real SQLite file and checks how it ends: by commit,
 * rollback, destruction, move or a failed commit. Before each test the fixture opens a connection
 * on a file in its own temporary directory and creates the table t, whose row count shows which
 * writes survived. Tests that need an outside view or a rival for the write lock open a second
 * connection on the same file. A begun transaction leaves its connection in a transaction until it
 * ends, so a test must end one before it begins the next there.
 */
#include "db/sqlite/transaction.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/error/causes.h"
#include "db/sqlite/connection.h"
#include "support/files/temp_dir.h"

namespace kestro::db {
namespace {

namespace fs = std::filesystem;

class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    connection_ = open_db();
    ASSERT_TRUE(connection().execute_batch("CREATE TABLE t (k INTEGER)"));
  }
  void TearDown() override { connection_.reset(); }

  std::optional<Connection> open_db() {
    auto c = Connection::open(dir_ / "tx.db");
    EXPECT_TRUE(c) << c.error().chain();
    // EXPECT_TRUE records the failure but does not leave the function, so the empty result has to
    // be returned by hand before c is used.
    if (!c) return std::nullopt;
    // Lock conflicts fail at once instead of waiting.
    EXPECT_TRUE(c->execute_batch("PRAGMA busy_timeout = 0"));
    return std::move(*c);
  }

  Connection& connection() { return *connection_; }

  // ASSERT_TRUE needs a function returning void, and when it fails it leaves only this helper; the
  // calling test goes on.
  static void insert(Connection& c, std::int32_t k) {
    const BindValue binds[] = {k};
    auto done = c.execute("INSERT INTO t (k) VALUES (?)", binds, true);
    ASSERT_TRUE(done) << done.error().chain();
  }

  std::int64_t count(Connection& c) {
    auto row = c.query_first("SELECT count(*) FROM t", {}, false);
    EXPECT_TRUE(row);
    // No real count is negative, so -1 makes the caller's comparison fail as well when the query
    // gives no row.
    return row && *row ? std::get<std::int64_t>((**row)[0]) : -1;
  }

  kestro::testing::TempDir temp_;
  // Initialised from temp_, so it must stay declared after it. Members are destroyed in reverse
  // order, so connection_ goes before the directory.
  const fs::path dir_ = temp_.path();
  std::optional<Connection> connection_;
};

TEST_F(TransactionTest, CommitKeepsTheWrites) {
  auto tx = ImmediateTransaction::begin(connection());
  ASSERT_TRUE(tx) << tx.error().chain();
  EXPECT_TRUE(connection().in_transaction());
  insert(tx->connection(), 1);
  insert(tx->connection(), 2);
  ASSERT_TRUE(tx->commit());
  EXPECT_FALSE(tx->active());
  EXPECT_FALSE(connection().in_transaction());

  // A separate connection sees only committed data, so a count of 2 here proves that the writes
  // left the first connection.
  auto other = open_db();
  ASSERT_TRUE(other);
  EXPECT_EQ(count(*other), 2);

  auto again = tx->commit();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "the transaction has already ended");
}

TEST_F(TransactionTest, DestructionWithoutCommitRollsBack) {
  insert(connection(), 1);
  {
    auto tx = ImmediateTransaction::begin(connection());
    ASSERT_TRUE(tx);
    insert(tx->connection(), 2);
    // The connection sees its own uncommitted row: 1 stored before the transaction plus 1 inside
    // it.
    EXPECT_EQ(count(connection()), 2);
  }
  EXPECT_FALSE(connection().in_transaction());
  EXPECT_EQ(count(connection()), 1);

  auto tx = ImmediateTransaction::begin(connection());
  ASSERT_TRUE(tx);
  insert(connection(), 3);
  ASSERT_TRUE(tx->rollback());
  EXPECT_FALSE(tx->active());
  EXPECT_EQ(count(connection()), 1);
  // The rollback above already ended the transaction, so a second one is reported as an error.
  EXPECT_FALSE(tx->rollback());
}

TEST_F(TransactionTest, MovedTransactionEndsOnce) {
  auto begun = ImmediateTransaction::begin(connection());
  ASSERT_TRUE(begun);
  ImmediateTransaction tx = std::move(*begun);
  // The move empties the transaction inside begun, not begun itself, so it can still be asked
  // whether it is active.
  EXPECT_FALSE(begun->active());  // NOLINT(bugprone-use-after-move)
  insert(connection(), 1);
  ASSERT_TRUE(tx.commit());
  EXPECT_EQ(count(connection()), 1);

  {
    auto second = ImmediateTransaction::begin(connection());
    ASSERT_TRUE(second);
    insert(connection(), 2);
    // The block's end destroys second. Had it kept ownership, its destructor would roll back here
    // and the in_transaction check below would fail.
    tx = std::move(*second);  // tx had ended; now owns the open one
  }
  EXPECT_TRUE(connection().in_transaction());
  EXPECT_TRUE(tx.rollback());
  EXPECT_EQ(count(connection()), 1);
}

TEST_F(TransactionTest, BeginTakesTheWriteLockUpFront) {
  auto other = open_db();
  ASSERT_TRUE(other);
  auto tx = ImmediateTransaction::begin(connection());
  ASSERT_TRUE(tx);

  // The first transaction has written nothing yet, so this conflict comes from its begin alone.
  // With the busy timeout at 0 the error arrives at once.
  auto competing = ImmediateTransaction::begin(*other);
  ASSERT_FALSE(competing);
  const SqliteCause* cause = competing.error().find<SqliteCause>();
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->code, SQLITE_BUSY);
  EXPECT_EQ(competing.error().message(), "database is locked");
  EXPECT_FALSE(other->in_transaction());

  // SQLite does not nest BEGIN on one connection. The failed attempt must leave the outer
  // transaction active.
  auto nested = ImmediateTransaction::begin(connection());
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message(), "cannot start a transaction within a transaction");
  EXPECT_TRUE(tx->active());
}

// A deferred foreign key is checked at COMMIT: the commit fails, the transaction stays open, and
// the object still rolls it back.
TEST_F(TransactionTest, FailedCommitIsAnErrorAndRollsBackOnDestruction) {
  ASSERT_TRUE(connection().execute_batch(
      "PRAGMA foreign_keys = ON;"
      "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
      "CREATE TABLE child (p INTEGER REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED)"));
  {
    auto tx = ImmediateTransaction::begin(connection());
    ASSERT_TRUE(tx);
    insert(connection(), 1);
    // No parent row has id 42, yet the insert succeeds because the deferred check waits for the
    // commit.
    ASSERT_TRUE(connection().execute("INSERT INTO child (p) VALUES (42)", {}, false));
    auto committed = tx->commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().message(), "FOREIGN KEY constraint failed");
    const SqliteCause* cause = committed.error().find<SqliteCause>();
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->extended_code, SQLITE_CONSTRAINT_FOREIGNKEY);
    EXPECT_TRUE(tx->active());
    EXPECT_TRUE(connection().in_transaction());
  }
  EXPECT_FALSE(connection().in_transaction());
  // The valid row in t goes too: the rollback undoes the whole transaction, not just the row that
  // broke the constraint.
  EXPECT_EQ(count(connection()), 0);
  auto children = connection().query("SELECT p FROM child", {}, false);
  ASSERT_TRUE(children);
  EXPECT_TRUE(children->empty());
}

}  // namespace
}  // namespace kestro::db
