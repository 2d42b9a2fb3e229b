// The run modes over a real SQLite file: rows changed, all rows, first row, COUNT(*), the
// not-found read, and which texts enter the connection's statement cache.
#include "db/sql/run.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error/causes.h"
#include "db/sql/bind.h"
#include "db/sql/table.h"
#include "support/files/temp_dir.h"

namespace kestro::db {
namespace {

namespace fs = std::filesystem;

// Exercises the path from a built statement to its result, against a database file that SetUp
// creates anew for each test. Table and ValueList build the statements, the free functions run
// them on the fixture's connection, and the outcome comes back as a value that must be tested
// before it is dereferenced. The tests share no rows, so the literal ids and counts they expect
// depend only on the inserts made inside the same test.
constexpr Table kItemsTable{"items"};

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Connection::open(dir_ / "run.db");
    ASSERT_TRUE(c) << c.error().chain();
    db_.emplace(std::move(*c));
    // The UNIQUE on name carries several tests: it is the conflict target the upserts name, and
    // the constraint that a duplicate insert trips. AUTOINCREMENT on a new table makes the first
    // id 1.
    auto created = db_->execute_batch(
        "CREATE TABLE items (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,"
        " name TEXT NOT NULL UNIQUE, size BIGINT, note TEXT DEFAULT 'none')");
    ASSERT_TRUE(created) << created.error().chain();
  }
  // Closes the connection while the folder that holds its file still exists.
  void TearDown() override { db_.reset(); }

  Connection& db() { return *db_; }

  // Inserts one row and checks that exactly one was counted. A failed ASSERT returns from this
  // helper only, so the calling test would carry on.
  void add(std::string_view name, std::int64_t size) {
    ValueList v;
    v.text("name", name).int64("size", size);
    auto changed = execute(db(), kItemsTable.insert(std::move(v)));
    ASSERT_TRUE(changed) << changed.error().chain();
    EXPECT_EQ(*changed, 1);
  }

 private:
  // Declared before dir_, which is initialised from it, and before db_, so that the connection is
  // destroyed first.
  kestro::testing::TempDir temp_;
  const fs::path dir_ = temp_.path();
  // Empty until SetUp has opened the database, because opening can fail; db() may be used only
  // between SetUp and TearDown.
  std::optional<Connection> db_;
};

TEST_F(RunTest, ExecuteReportsRowsChangedAndSelectsReturnRowsInSelectOrder) {
  add("a", 1);
  add("b", 2);
  add("c", 3);

  // Of the sizes 1, 2 and 3, those of at least 2 match, so b becomes 12 and c becomes 13 while a
  // keeps 1. The later checks build on these values.
  auto changed = execute(db(), kItemsTable.update()
                                   .increment("size", bind::int64(10))
                                   .where(kItemsTable.ge("size", bind::int64(2))));
  ASSERT_TRUE(changed) << changed.error().chain();
  EXPECT_EQ(*changed, 2);

  auto rows = load_all(db(), kItemsTable.select({"size", "name"}).order_by("id", Order::Desc));
  ASSERT_TRUE(rows) << rows.error().chain();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0], (Row{std::int64_t{13}, std::string("c")}));
  EXPECT_EQ((*rows)[2], (Row{std::int64_t{1}, std::string("a")}));

  auto first = load_first(
      db(), kItemsTable.select({"name"}).where(kItemsTable.eq("size", bind::int64(12))).limit(1));
  ASSERT_TRUE(first) << first.error().chain();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(**first, (Row{std::string("b")}));

  // No size is 99. For load_first a missing row is a success holding an empty optional, whereas
  // load_one makes it an error.
  auto none = load_first(
      db(), kItemsTable.select({"name"}).where(kItemsTable.eq("size", bind::int64(99))).limit(1));
  ASSERT_TRUE(none) << none.error().chain();
  EXPECT_FALSE(none->has_value());

  // The bound is strict: 1 and 12 count, 13 does not.
  auto count = load_count(db(), kItemsTable.count_where(kItemsTable.lt("size", bind::int64(13))));
  ASSERT_TRUE(count) << count.error().chain();
  EXPECT_EQ(*count, 2);
}

TEST_F(RunTest, LoadOneReportsAMissingRowAsNotFound) {
  add("a", 1);
  auto found =
      load_one(db(), kItemsTable.select({"size"}).where(kItemsTable.eq("name", bind::text("a"))));
  ASSERT_TRUE(found) << found.error().chain();
  EXPECT_EQ(*found, (Row{std::int64_t{1}}));

  // The error must carry RowNotFound as a typed cause, so callers can tell a missing row from a
  // failed query without comparing message text.
  auto missing = load_one(
      db(), kItemsTable.select({"size"}).where(kItemsTable.eq("name", bind::text("zz"))).limit(1));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find<RowNotFound>(), nullptr);
  EXPECT_EQ(missing.error().message(), "Record not found");
}

TEST_F(RunTest, EmptyListsMatchNothingOrExcludeNothing) {
  add("a", 1);
  add("b", 2);
  // An empty IN list must not turn into a missing filter: here that would delete both rows instead
  // of none.
  auto none = execute(db(), kItemsTable.delete_where(kItemsTable.in("name", {})));
  ASSERT_TRUE(none) << none.error().chain();
  EXPECT_EQ(*none, 0);

  auto all = load_all(db(), kItemsTable.select({"name"}).where(kItemsTable.not_in("name", {})));
  ASSERT_TRUE(all) << all.error().chain();
  EXPECT_EQ(all->size(), 2u);

  const std::vector<std::string> names = {"a", "zz"};
  // Only "a" has a row; the unmatched "zz" is no error and adds nothing to the count.
  auto some = execute(db(), kItemsTable.delete_where(kItemsTable.in("name", bind::texts(names))));
  ASSERT_TRUE(some) << some.error().chain();
  EXPECT_EQ(*some, 1);
}

TEST_F(RunTest, OnlyReusableTextsEnterTheStatementCache) {
  // Later counts are relative to this one, so whatever SetUp may have cached does not matter.
  const std::size_t before = db().cached_statement_count();
  add("a", 1);  // a plain insert is reusable
  add("b", 2);  // same text: the same cache entry
  EXPECT_EQ(db().cached_statement_count(), before + 1);

  ValueList v;
  v.text("name", "a").int64("size", 5);
  // The upsert, the IN list with a value and LastInsertRowid all run without adding a cache entry,
  // so the count stays at before + 1.
  ASSERT_TRUE(execute(db(), kItemsTable.upsert(std::move(v), "name")));
  const std::vector<std::string> names = {"a"};
  ASSERT_TRUE(
      load_all(db(), kItemsTable.select({"id"}).where(kItemsTable.in("name", bind::texts(names)))));
  ASSERT_TRUE(load_first(db(), LastInsertRowid{}));
  EXPECT_EQ(db().cached_statement_count(), before + 1);

  // An empty list has a fixed text, so it is cached like any other reusable statement.
  ASSERT_TRUE(load_all(db(), kItemsTable.select({"id"}).where(kItemsTable.in("name", {}))));
  EXPECT_EQ(db().cached_statement_count(), before + 2);
}

TEST_F(RunTest, UpsertOverwritesListedColumnsAndKeepsTheOthers) {
  ValueList first;
  first.text("name", "a").int64("size", 1).optional_text("note", std::string("kept"));
  ASSERT_TRUE(execute(db(), kItemsTable.upsert(std::move(first), "name")));

  // The name "a" already exists, so this updates the first row instead of adding one: id stays 1,
  // size goes from 1 to 2, and the nullopt note leaves "kept" in place.
  ValueList second;
  second.text("name", "a").int64("size", 2).optional_text("note", std::nullopt);
  auto changed = execute(db(), kItemsTable.upsert(std::move(second), "name"));
  ASSERT_TRUE(changed) << changed.error().chain();
  EXPECT_EQ(*changed, 1);

  auto rows = load_all(db(), kItemsTable.select({"id", "size", "note"}));
  ASSERT_TRUE(rows) << rows.error().chain();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0], (Row{std::int64_t{1}, std::int64_t{2}, std::string("kept")}));
}

TEST_F(RunTest, SqliteErrorsComeBackWithTheirCause) {
  add("a", 1);
  ValueList again;
  // Leaving out size is allowed because the column is nullable, so the repeated name is the one
  // constraint broken.
  again.text("name", "a");
  auto duplicate = execute(db(), kItemsTable.insert(std::move(again)));
  ASSERT_FALSE(duplicate);
  EXPECT_NE(duplicate.error().find<SqliteCause>(), nullptr);
  EXPECT_NE(duplicate.error().chain().find("UNIQUE constraint failed: items.name"),
            std::string::npos);

  // INSERT OR IGNORE skips the row without an error and counts nothing.
  ValueList ignored;
  ignored.text("name", "a");
  auto skipped = execute(db(), kItemsTable.insert_or_ignore(std::move(ignored)));
  ASSERT_TRUE(skipped) << skipped.error().chain();
  EXPECT_EQ(*skipped, 0);
}

TEST_F(RunTest, LastInsertRowidIsTheInsertOfThisConnection) {
  add("a", 1);
  add("b", 2);
  // SQLite keeps the last rowid per connection, so it has to be read through the same db() that
  // made the inserts.
  auto row = load_first(db(), LastInsertRowid{});
  ASSERT_TRUE(row) << row.error().chain();
  ASSERT_TRUE(row->has_value());
  EXPECT_EQ(**row, (Row{std::int64_t{2}}));
}

TEST_F(RunTest, QuotedNamesWithBackticksRunAsWritten) {
  // Inside backticks SQL writes a backtick as two, so this creates table we`ird with columns c`1
  // and n`. The builder below is given the plain names and has to do the doubling itself.
  ASSERT_TRUE(db().execute_batch("CREATE TABLE `we``ird` (`c``1` TEXT UNIQUE, `n``` INTEGER)"));
  constexpr Table odd{"we`ird"};
  ValueList v;
  v.text("c`1", "x").int32("n`", 1);
  ASSERT_TRUE(execute(db(), odd.upsert(v, "c`1")));
  ASSERT_TRUE(execute(
      db(), odd.update().increment("n`", bind::int32(4)).where(odd.eq("c`1", bind::text("x")))));
  // The inserted 1 plus the increment of 4 gives 5, read back as a 64-bit integer although both
  // were bound as 32-bit.
  auto row = load_one(db(), odd.select({"n`"}).where(odd.eq("c`1", bind::text("x"))));
  ASSERT_TRUE(row) << row.error().chain();
  EXPECT_EQ(*row, (Row{std::int64_t{5}}));
}

}  // namespace
}  // namespace kestro::db
