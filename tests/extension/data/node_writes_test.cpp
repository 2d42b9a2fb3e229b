// The extension's row writes on a real database: renames and moves of rows, file deletes, the
// folder tree delete in post-order (and its guard against a cycle of parent links), and the
// closing of a download's history row.
#include "extension/data/node_writes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/time/manual_clock.h"
#include "db/sqlite/transaction.h"
#include "extension/data/data_fixture.h"
#include "extension/data/nodes.h"
#include "extension/data/transfer_status.h"

namespace kestro::extension::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

class NodeWritesTest : public DataFixture {
 protected:
  std::vector<std::string> ids(const std::string& table, const std::string& key) {
    return kestro::testing::column(conn(), "SELECT " + key + " FROM " + table + " ORDER BY " + key);
  }
};

TEST_F(NodeWritesTest, UpdatesNameAndParentOfTheRowInItsContainerOnly) {
  file("workspace", "ws1", "f1", "ws1", "a.txt");
  file("workspace", "ws2", "f2", "ws2", "b.txt");
  folder("share", "sh1", "d1", "sh1", "D");
  ASSERT_TRUE(update_workspace_file_name_parent(conn(), "ws1", "f1", "renamed.txt", "d9"));
  // Another container's id matches nothing and is no error.
  ASSERT_TRUE(update_workspace_file_name_parent(conn(), "ws1", "f2", "x", "y"));
  ASSERT_TRUE(update_share_folder_name_parent(conn(), "sh1", "d1", "D2", "sh1"));
  EXPECT_EQ(kestro::testing::value(conn(),
                                   "SELECT name || '|' || parent || '|' || version FROM "
                                   "workspace_files WHERE file_id = 'f1'"),
            "renamed.txt|d9|v0");
  EXPECT_EQ(kestro::testing::value(conn(), "SELECT name FROM workspace_files WHERE file_id = 'f2'"),
            "b.txt");
  EXPECT_EQ(kestro::testing::value(conn(), "SELECT name FROM share_folders WHERE folder_id = 'd1'"),
            "D2");
}

TEST_F(NodeWritesTest, DeletesAFolderTreeAndNothingElse) {
  folder("workspace", "ws1", "top", "ws1", "Top");
  folder("workspace", "ws1", "mid", "top", "Mid");
  folder("workspace", "ws1", "leaf", "mid", "Leaf");
  folder("workspace", "ws1", "other", "ws1", "Other");
  file("workspace", "ws1", "f-top", "top", "1");
  file("workspace", "ws1", "f-leaf", "leaf", "2");
  file("workspace", "ws1", "f-other", "other", "3");
  // The same ids in the share tables are another kind of node.
  folder("share", "sh1", "mid", "sh1", "Share mid");
  file("share", "sh1", "f-leaf", "mid", "share file");
  auto top = workspace_folder_from_external_id(conn(), "top");
  ASSERT_TRUE(top);
  ASSERT_TRUE(delete_workspace_folder_tree(conn(), *top));
  EXPECT_THAT(ids("workspace_folders", "folder_id"), ElementsAre("other"));
  EXPECT_THAT(ids("workspace_files", "file_id"), ElementsAre("f-other"));
  EXPECT_THAT(ids("share_folders", "folder_id"), ElementsAre("mid"));
  EXPECT_THAT(ids("share_files", "file_id"), ElementsAre("f-leaf"));
  // A folder whose row is gone: the lookup's not-found error, nothing deleted.
  auto again = delete_workspace_folder_tree(conn(), *top);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Record not found");
}

TEST_F(NodeWritesTest, ACycleOfParentLinksEndsTheTreeDeleteWithAnErrorAndRollsBack) {
  // b and c name each other as parent (a damaged database); the walk from c meets c again.
  folder("share", "sh1", "b", "c", "B");
  folder("share", "sh1", "c", "b", "C");
  file("share", "sh1", "f", "b", "f.txt");
  auto c = share_folder_from_external_id(conn(), "c");
  ASSERT_TRUE(c);
  auto transaction = db::ImmediateTransaction::begin(conn());
  ASSERT_TRUE(transaction);
  auto deleted = delete_share_folder_tree(conn(), *c);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message(), "Folder c is its own ancestor");
  ASSERT_TRUE(transaction->rollback());
  EXPECT_THAT(ids("share_folders", "folder_id"), ElementsAre("b", "c"));
  EXPECT_THAT(ids("share_files", "file_id"), ElementsAre("f"));
}

TEST_F(NodeWritesTest, FileDeletesUseTheRowsOwnContainer) {
  file("workspace", "ws1", "f1", "ws1", "a");
  file("share", "sh1", "f1", "sh1", "b");
  auto shared = find_share_file(conn(), "f1");
  ASSERT_TRUE(shared);
  ASSERT_TRUE(delete_share_file_in_share(conn(), *shared));
  EXPECT_THAT(ids("share_files", "file_id"), ::testing::IsEmpty());
  EXPECT_THAT(ids("workspace_files", "file_id"), ElementsAre("f1"));
}

TEST_F(NodeWritesTest, InsertsNewRowsWithoutTheAbsentColumns) {
  db::NodeFileRecord row;
  row.file_id = "temp_1";
  row.container_id = "ws1";
  row.refreshed = row.created = row.modified = "2026-01-01T00:00:00+00:00";
  row.name = "new.pdf";
  row.parent = "ws1";
  row.version = "0";
  row.size = 12;
  row.mimetype = "application/pdf";
  row.mimecategory = "application";
  ASSERT_TRUE(insert_new_workspace_file(conn(), row));
  EXPECT_EQ(kestro::testing::value(
                conn(),
                "SELECT name || '|' || size || '|' || hash || '|' || node_type || '|' || "
                "coalesce(zero_since, 'null') || '|' || coalesce(metadata, 'null') FROM "
                "workspace_files WHERE file_id = 'temp_1'"),
            "new.pdf|12||file|null|null");
  // No conflict clause: a second row of the same id is refused.
  EXPECT_FALSE(insert_new_workspace_file(conn(), row));
}

TEST_F(NodeWritesTest, ClosesAHistoryRowWithItsStatusAndMessage) {
  sql(conn(),
      "INSERT INTO transfer_history (direction, status, file_name, file_size, error_message, "
      "created_at, updated_at) VALUES ('download', 'in_progress', 'a', 1, 'stale', "
      "'2026-01-01T00:00:00.000000Z', '2026-01-01T00:00:00.000000Z')");
  const auto id = static_cast<std::int32_t>(conn().last_insert_rowid());
  time::ManualClock clock;  // on a whole second
  ASSERT_TRUE(update_transfer_history_status(conn(), id, "completed", std::nullopt, clock));
  EXPECT_EQ(kestro::testing::value(conn(),
                                   "SELECT status || '|' || coalesce(error_message, 'null') "
                                   "|| '|' || updated_at || '|' || created_at FROM "
                                   "transfer_history"),
            "completed|null|2026-01-01T00:00:00.000000Z|2026-01-01T00:00:00.000000Z");
  ASSERT_TRUE(
      update_transfer_history_status(conn(), id, "failed", "Chunk 0/1 download failed: x", clock));
  EXPECT_EQ(
      kestro::testing::value(conn(), "SELECT status || '|' || error_message FROM transfer_history"),
      "failed|Chunk 0/1 download failed: x");
  // An id of no row changes nothing and succeeds.
  EXPECT_TRUE(update_transfer_history_status(conn(), id + 7, "failed", std::nullopt, clock));
}

}  // namespace
}  // namespace kestro::extension::testing
