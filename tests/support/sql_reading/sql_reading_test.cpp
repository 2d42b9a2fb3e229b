// The readers over a real migrated database: every storage class as text, empty selects, the
// inserted rows landing in the columns their names say.
#include "support/sql_reading/sql_reading.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/files/temp_dir.h"
#include "support/sql_reading/container_rows.h"
#include "support/sql_reading/job_rows.h"
#include "support/sql_reading/user_database.h"

namespace kestro::testing {
namespace {

using ::testing::ElementsAre;

// A fatal failure check cannot reach the fixture, so this one opens a database of its own.
void insert_into_missing_table() {
  // Declared before the database so that it is destroyed after it: the database goes first, then
  // the directory its file lies in.
  TempDir dir;
  UserDatabase database;
  // A fatal failure inside `open` would only return from `open`. This check stops here too, before
  // a connection that was not opened is used.
  ASSERT_NO_FATAL_FAILURE(database.open(dir / "sync_v1.db"));
  sql(database.connection(), "INSERT INTO no_such_table VALUES (1)");
}

class SqlReadingTest : public ::testing::Test {
 protected:
  // When this fails in SetUp, gtest skips the test body, so no test runs on an unopened database.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(database_.open(dir_ / "user" / "sync_v1.db")); }

  db::Connection& db() { return database_.connection(); }

  // Members are destroyed in reverse order, so the directory has to stay above the database that
  // uses it.
  TempDir dir_;
  UserDatabase database_;
};

// Selects each literal without a table, so the value keeps the storage class it is written in and
// no column affinity converts it. The empty text must read as "", distinct from "NULL", and the
// blob starts with a zero byte to show that it does not end the text.
TEST_F(SqlReadingTest, EveryStorageClassReadsAsText) {
  const struct {
    const char* expression;
    std::string text;
  } cases[] = {
      {"'abc'", "abc"},    {"''", ""},       {"42", "42"},           {"-7", "-7"},
      {"1.5", "1.500000"}, {"NULL", "NULL"}, {"x'00ff'", "x'00ff'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value(db(), std::string("SELECT ") + c.expression), c.text) << c.expression;
  }
}

TEST_F(SqlReadingTest, RowsColumnsAndMissingRows) {
  sql(db(), "CREATE TABLE t (a TEXT, b INTEGER)");
  // One statement inserts two rows: the bound "x" with 1, and 'y' with a null.
  sql(db(), "INSERT INTO t VALUES (?, 1), ('y', NULL)", {text("x")});

  // SQL promises no row order without ORDER BY, and ElementsAre compares in order.
  EXPECT_THAT(column(db(), "SELECT a FROM t ORDER BY a"), ElementsAre("x", "y"));
  EXPECT_THAT(column(db(), "SELECT b FROM t WHERE a = ?", {text("y")}), ElementsAre("NULL"));
  EXPECT_THAT(rows(db(), "SELECT a, b FROM t ORDER BY a"),
              ElementsAre(ElementsAre("x", "1"), ElementsAre("y", "NULL")));
  // Selects b before a, the reverse of the table, to show that values follow the select's order.
  EXPECT_THAT(row(db(), "SELECT b, a FROM t WHERE a = 'x'"),
              ::testing::Optional(ElementsAre("1", "x")));

  // The same empty select through three readers: `row` answers nullopt, `value` its marker text
  // and `column` an empty list.
  EXPECT_EQ(row(db(), "SELECT a FROM t WHERE a = 'z'"), std::nullopt);
  EXPECT_EQ(value(db(), "SELECT a FROM t WHERE a = 'z'"), "<no row>");
  EXPECT_TRUE(column(db(), "SELECT a FROM t WHERE a = 'z'").empty());
}

TEST_F(SqlReadingTest, AFailingStatementFailsTheTestAndReadsNothing) {
  // Passes only if the call produces a fatal failure whose message contains the given text, which
  // here comes from the statement that `sql` puts in its message.
  EXPECT_FATAL_FAILURE(insert_into_missing_table(), "no_such_table");
  std::string answer;
  // The readers fail without ending the caller, so the assignment still takes place and the answer
  // can be checked afterwards.
  EXPECT_NONFATAL_FAILURE(answer = value(db(), "SELECT nope FROM orgs"), "nope");
  EXPECT_EQ(answer, "<no row>");
  // Starts out filled, so the emptiness check below proves that `rows` returned an empty list and
  // replaced the old contents.
  std::vector<std::vector<std::string>> all{{"stale"}};
  EXPECT_NONFATAL_FAILURE(all = rows(db(), "SELECT FROM"), "SELECT FROM");
  EXPECT_TRUE(all.empty());
}

TEST_F(SqlReadingTest, ContainerAndQueueRowsLandInTheirColumns) {
  insert_workspace(db(), "ws1");
  // Passes a status of its own, while the workspace above relies on the default "joined".
  insert_share(db(), "sh1", "left");
  EXPECT_THAT(rows(db(), "SELECT workspace_id, name, folder_name, user_status FROM workspaces"),
              ElementsAre(ElementsAre("ws1", "ws1", "ws1", "joined")));
  EXPECT_THAT(rows(db(), "SELECT share_id, title, user_status FROM shares"),
              ElementsAre(ElementsAre("sh1", "sh1", "left")));

  // Both kinds can reuse the ids c1, d1 and f1 because each has its own folder and file tables.
  for (const std::string kind : {"workspace", "share"}) {
    // The parent equals the container id, which puts the folder at the top level. The fields left
    // out take their defaults, and the select below expects exactly those.
    insert_folder(db(), {.kind = kind, .container_id = "c1", .folder_id = "d1", .parent = "c1"});
    // Designated initializers must follow the order in which `FileRow` declares its fields;
    // `created` and `modified` are left at their defaults.
    insert_file(db(), {.kind = kind,
                       .container_id = "c1",
                       .file_id = "f1",
                       .parent = "d1",
                       .name = "a.txt",
                       .refreshed = "r1",
                       .version = "v2",
                       .size = 7,
                       .zero_since = "z"});
    EXPECT_THAT(rows(db(), "SELECT folder_id, " + kind +
                               "_id, parent, name, refreshed, version, created, modified FROM " +
                               kind + "_folders"),
                ElementsAre(ElementsAre("d1", "c1", "c1", "f", "r0", "v0", "c0", "m0")))
        << kind;
    EXPECT_THAT(rows(db(), "SELECT file_id, " + kind +
                               "_id, parent, name, refreshed, version, size, zero_since FROM " +
                               kind + "_files"),
                ElementsAre(ElementsAre("f1", "c1", "d1", "a.txt", "r1", "v2", "7", "z")))
        << kind;
  }

  // Only the two fields without a default are given, so the select below also pins the defaults of
  // `JobRow`. Looking the row up by the returned number shows that it is the row's `id`.
  const std::int32_t job = insert_job(db(), {.node_id = "n1", .payload_json = "{}"});
  const std::int32_t upload = insert_upload(db(), "{\"t\":1}");
  EXPECT_THAT(rows(db(),
                   "SELECT mutation_type, container_type, container_id, node_type, node_id, "
                   "payload_json, state_json, status_category FROM mutation_jobs WHERE id = ?",
                   {std::int64_t{job}}),
              ElementsAre(ElementsAre("rename", "workspace", "ws1", "folder", "n1", "{}",
                                      "\"Pending\"", "active")));
  // The id is widened to 64 bits, the integer type the binds take. The JSON is compared as text,
  // so it must come back character for character.
  EXPECT_EQ(value(db(), "SELECT target_json FROM upload_jobs WHERE id = ?", {std::int64_t{upload}}),
            "{\"t\":1}");
}

}  // namespace
}  // namespace kestro::testing
