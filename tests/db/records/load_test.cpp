// Load-all and load-first over real statements: order, the failing row, no rows, not found,
// and SQLite's own errors.
#include "db/records/load.h"

#include <gtest/gtest.h>

#include "core/error/causes.h"
#include "db/records/node_rows.h"
#include "db/records/projections.h"
#include "db/records/records_fixture.h"
#include "db/records/workspace_row.h"
#include "db/sql/run.h"
#include "db/statements/workspace_nodes.h"
#include "db/statements/workspaces.h"

namespace kestro::db {
namespace {

// Runs the loaders against a real database and checks both the records they return and the errors
// they report. Tests insert rows through the fixture's `sql` or through `add_workspace`, then pair
// a statement with a decoder. The decoder decides whether a null is acceptable, while the loader
// decides what a missing row or a failing one means for the whole call.
class LoadTest : public testing::RecordsFixture {
 protected:
  // `org_domain` is pasted in as raw SQL, so callers pass the quotes themselves: "'d1'" gives a
  // text and "NULL" a real null. The other columns get fixed fillers.
  void add_workspace(int n, const std::string& org_domain) {
    sql("INSERT INTO workspaces (workspace_id, refreshed, folder_name, name, perm_join,"
        " perm_member_manage, intelligence, org_domain) VALUES ('w" +
        std::to_string(n) + "', 'r', 'f', 'n', 'j', 'm', 0, " + org_domain + ")");
  }
};

TEST_F(LoadTest, LoadAllReturnsEveryRowInStatementOrder) {
  for (int n = 1; n <= 5; ++n) add_workspace(n, "'d" + std::to_string(n) + "'");
  auto pairs = load_all_records(db(), select_workspace_org_domains(), decode_text_pair_row);
  ASSERT_TRUE(pairs) << pairs.error().chain();
  ASSERT_EQ(pairs->size(), 5u);
  for (int n = 1; n <= 5; ++n) {
    EXPECT_EQ((*pairs)[static_cast<std::size_t>(n - 1)],
              TextPairRow("w" + std::to_string(n), "d" + std::to_string(n)));
  }
}

TEST_F(LoadTest, OneFailingRowFailsTheWholeLoad) {
  for (int n = 1; n <= 5; ++n) add_workspace(n, n == 3 ? "NULL" : "'d'");
  // The projection of this statement needs org_domain; the third row has none.
  auto pairs = load_all_records(db(), select_workspace_org_domains(), decode_text_pair_row);
  // Rows 1 and 2 decode before row 3 fails, yet no partial list comes back.
  ASSERT_FALSE(pairs);
  EXPECT_EQ(pairs.error().message(), "Unexpected null for non-null column");
  // With the projection that allows it, the same rows load.
  auto optional =
      load_all_records(db(), select_workspace_org_domains(), decode_text_and_optional_text_row);
  ASSERT_TRUE(optional);
  // Index 2 is the third row, the one inserted with NULL.
  EXPECT_EQ((*optional)[2].second, std::nullopt);
}

TEST_F(LoadTest, NoRowsIsAnEmptyListForLoadAllAndRecordNotFoundForLoadFirst) {
  auto all = load_all_records(db(), select_all_workspaces(), decode_workspace_row);
  ASSERT_TRUE(all) << all.error().chain();
  EXPECT_TRUE(all->empty());

  // The same empty table is an error here, because a single record was asked for. The typed cause
  // lets callers recognise it without comparing message text.
  auto first = load_first_record(db(), select_workspace_by_id("missing"), decode_workspace_row);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "Record not found");
  EXPECT_NE(first.error().find<RowNotFound>(), nullptr);
}

TEST_F(LoadTest, LoadFirstDecodesTheMatchingRow) {
  add_workspace(1, "'d1'");
  // The wanted row is the second one, so a loader that ignored the condition and took the table's
  // first row would fail.
  add_workspace(2, "'d2'");
  auto first = load_first_record(db(), select_workspace_by_id("w2"), decode_workspace_row);
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_EQ(first->workspace_id, "w2");
  EXPECT_EQ(first->org_domain, "d2");
}

TEST_F(LoadTest, ATakingDecoderGivesTheRecordsTheCopyingOneGives) {
  // The id has 29 characters and the name 42, too long for the usual in-place string buffers, so
  // taking them moves heap storage.
  sql("INSERT INTO workspace_files (file_id, workspace_id, refreshed, name, parent, version, "
      "created, modified, size, hash, hash_algo, mimetype, mimecategory, restricted, dmca, "
      "locked, lock_info, node_type) VALUES ('a-file-with-a-long-identifier', 'w', 'r', "
      "'a name longer than the short-string buffer', 'p', 'v', 'c', 'm', 7, 'h', 's', 't', 'k', "
      "0, 1, 0, '{\"k\":1}', 'file')");
  const Select select = select_workspace_child_files("w", "p");
  auto copied = load_all_records(db(), select, decode_workspace_file_row);
  auto taken = load_all_taken_records(db(), select, take_workspace_file_row);
  ASSERT_TRUE(copied) << copied.error().chain();
  ASSERT_TRUE(taken) << taken.error().chain();
  ASSERT_EQ(taken->size(), 1u);
  EXPECT_EQ(*taken, *copied);
  // Literal values catch the case where both decoders are wrong in the same way.
  EXPECT_EQ((*taken)[0].name, "a name longer than the short-string buffer");
  EXPECT_EQ((*taken)[0].lock_info, R"({"k":1})");
}

TEST_F(LoadTest, DatabaseErrorsComeBackAsSqliteErrors) {
  sql("DROP TABLE workspaces");
  auto all = load_all_records(db(), select_all_workspaces(), decode_workspace_row);
  ASSERT_FALSE(all);
  EXPECT_NE(all.error().find<SqliteCause>(), nullptr);
  EXPECT_NE(all.error().message().find("no such table"), std::string::npos);
  // A broken statement must not look like a missing record, so load-first has to report SQLite's
  // cause too.
  auto first = load_first_record(db(), select_workspace_by_id("w"), decode_workspace_row);
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().find<SqliteCause>(), nullptr);
}

}  // namespace
}  // namespace kestro::db
