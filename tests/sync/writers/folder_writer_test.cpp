// The folder rows of one listing, against both container kinds: the rows, the merge of a
// locally created folder, renames and moves seen on the service and the containers recorded
// for the extension. The pending-job rule is in pending_job_test.cpp.
#include "sync/writers/folder_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/parse.h"
#include "core/log/level.h"
#include "writer_fixture.h"

namespace kestro::sync::testing {
namespace {

using kestro::testing::LogCapture;
using log::Level;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Writes listings of folders into a real database and checks the rows, the rename history and the
// list of changed containers kept for the extension. A folder created locally under a temporary id
// is merged into the service's folder, and its children and queued jobs must follow to the real
// id. A new name or parent on an existing folder marks the containers whose contents changed, but
// only a new name enters the history. Each listing is one transaction for one parent, and a
// rollback must leave no record behind. The cases run for workspaces and for shares.
constexpr const char* kFolderTemp = "temp_6f1c2a4e-0000-4000-8000-000000000002";

class FolderWriterTest : public WriterTest {
 protected:
  Status write(const std::vector<api::Folder>& folders, mutations::PendingSet& set,
               std::optional<std::string> parent = std::nullopt) {
    return upsert_listed_folders(db(), scope(std::move(parent)), folders, set, env());
  }
  // For tests that do not look at the pending jobs afterwards: the set is loaded for this one
  // listing and then dropped.
  Status write(const std::vector<api::Folder>& folders,
               std::optional<std::string> parent = std::nullopt) {
    mutations::PendingSet set = pending();
    return write(folders, set, std::move(parent));
  }

  // name, parent, refreshed, version of a folder row.
  std::optional<std::vector<std::string>> folder_row(const std::string& id) {
    // An empty result means that the folder has no row, and tests compare it as false.
    return row(
        "SELECT name, parent, refreshed, version FROM " + kind().folders + " WHERE folder_id = ?",
        {text(id)});
  }
  // Joining with || gives NULL as soon as one part is NULL. The other kind's column is NULL in
  // these rows, so it goes through ifnull to keep the rest of the line.
  std::vector<std::string> history() {
    return column(
        "SELECT operation_type || ' ' || file_name || ' ' || old_file_name || ' ' || "
        "file_size || ' ' || " +
        kind().history_column + " || ' ' || ifnull(" + kind().other_history_column +
        ", 'NULL') FROM transfer_history ORDER BY id");
  }
  std::string identifier(const std::string& folder_id) const {
    // The container's top level has an identifier of its own, while other folders use the prefix
    // and their id.
    return folder_id == kind().container_id ? kind().root_identifier
                                            : kind().folder_prefix + folder_id;
  }
  // Builds the exact text expected in the record, one identifier to a line. The order of the ids
  // counts, because the whole file content is compared.
  std::string changed_lines(const std::vector<std::string>& folder_ids) const {
    std::string lines;
    for (const std::string& id : folder_ids) lines += identifier(id) + "\n";
    return lines;
  }
};

TEST_P(FolderWriterTest, WritesNewFoldersUnderTheListingsParent) {
  api::Folder linked = folder("d1", "Shared");
  linked.is_share_root = true;
  linked.share_id = "sh9";
  linked.locked = true;
  auto lock = json::parse(R"({"by":"u1"})");
  ASSERT_TRUE(lock);
  linked.lock_info = *lock;
  api::Folder plain = folder("d2", "Plain");
  plain.lock_info = json::Value(nullptr);

  const ListingScope listing = scope("p1");
  mutations::PendingSet set = pending();
  ASSERT_TRUE(upsert_listed_folders(db(), listing, std::vector{linked, plain}, set, env()));

  // The id of the linked share sits in a differently named column for each container kind.
  const std::string linked_column =
      kind().type == api::ContainerType::Workspace ? "share_id" : "share_id_field";
  EXPECT_EQ(row("SELECT " + kind().column +
                ", refreshed, name, parent, version, created, modified, restricted, dmca, "
                "locked, is_share_root, " +
                linked_column + ", lock_info FROM " + kind().folders + " WHERE folder_id = 'd1'"),
            (std::vector<std::string>{kind().container_id, listing.refreshed, "Shared", "p1", "v1",
                                      "c1", "m1", "0", "0", "1", "1", "sh9", R"({"by":"u1"})"}));
  // Flags and ids that the service did not send stay NULL and do not become 0 or an empty text. A
  // JSON null lock is stored as NULL too.
  EXPECT_EQ(row("SELECT is_share_root, " + linked_column + ", lock_info FROM " + kind().folders +
                " WHERE folder_id = 'd2'"),
            (std::vector<std::string>{"NULL", "NULL", "NULL"}));
  // New folders have no earlier name or parent, so they neither enter the history nor count as
  // changed containers.
  EXPECT_THAT(history(), IsEmpty());
  EXPECT_EQ(container_file("changed_containers"), "");
  EXPECT_FALSE(db().in_transaction());
}

TEST_P(FolderWriterTest, MergesALocallyCreatedFolderIntoTheServicesFolder) {
  // The temporary folder gets a subfolder, a file, a queued mkdir and an upload, which are four
  // places that refer to its id and would point nowhere if the merge missed them.
  add_folder(kFolderTemp, "p1", "New");
  add_folder("temp_child", kFolderTemp, "Sub");
  add_file("file1", kFolderTemp, "in.txt");
  const std::int32_t child_mkdir = add_job("temp_child", "mkdir",
                                           R"({"Mkdir":{"parent_id":")" + std::string(kFolderTemp) +
                                               R"(","name":"Sub","temp_id":"temp_child"}})");
  const std::int32_t upload =
      add_upload(R"({"type":")" + kind().name + R"(","parent_id":")" + kFolderTemp + R"("})");

  ASSERT_TRUE(write({folder("real1", "New")}, "p1"));

  EXPECT_FALSE(folder_row(kFolderTemp));
  EXPECT_EQ(folder_row("real1")->at(1), "p1");
  // The child keeps its own temporary id, since only its parent has become known to the service.
  EXPECT_EQ(folder_row("temp_child")->at(1), "real1");
  EXPECT_EQ(value("SELECT parent FROM " + kind().files + " WHERE file_id = 'file1'"), "real1");
  // Only parent_id is rewritten, and temp_id still names the child. The keys come back in
  // alphabetical order.
  EXPECT_EQ(
      value("SELECT payload_json FROM mutation_jobs WHERE id = " + std::to_string(child_mkdir)),
      R"({"Mkdir":{"name":"Sub","parent_id":"real1","temp_id":"temp_child"}})");
  EXPECT_EQ(value("SELECT target_json FROM upload_jobs WHERE id = " + std::to_string(upload)),
            R"({"parent_id":"real1","type":")" + kind().name + R"("})");
  // A merge is no rename, and folders are not announced as resolved.
  EXPECT_THAT(history(), IsEmpty());
  EXPECT_EQ(container_file("changed_containers"), "");
  EXPECT_EQ(container_file("resolved_temps"), "");
  auto merged = capture_.find(Level::Info, kind().log_target,
                              "Sync: resolving temp " + kind().name + " folder before upsert");
  ASSERT_TRUE(merged) << capture_.dump();
  EXPECT_EQ(LogCapture::field(*merged, "temp_id"), kFolderTemp);
  EXPECT_EQ(LogCapture::field(*merged, "real_id"), "real1");
}

TEST_P(FolderWriterTest, OneTemporaryFolderIsMergedPerListing) {
  add_folder("temp_a", kind().container_id, "Same");
  add_folder("temp_b", kind().container_id, "Same");
  ASSERT_TRUE(write({folder("real1", "Same")}));
  // Both temporary folders have the listed name and parent, yet one listing merges just one of
  // them.
  EXPECT_EQ(value("SELECT count(*) FROM " + kind().folders + " WHERE folder_id LIKE 'temp_%'"),
            "1");
}

TEST_P(FolderWriterTest, ANameChangedOnTheServiceIsRecordedAndItsParentAnnounced) {
  add_folder("d1", "p1", "Before");
  add_folder("d2", kind().container_id, "Top");
  // A listing has a single parent, so the folder in p1 and the one at the top level need a call
  // each.
  ASSERT_TRUE(write({folder("d1", "After")}, "p1"));
  ASSERT_TRUE(write({folder("d2", "Top renamed")}));

  EXPECT_EQ(folder_row("d1")->at(0), "After");
  // The size is always 0 here, as a folder has none. The second line holds the new name "Top
  // renamed" followed by the old name "Top".
  EXPECT_THAT(history(), ElementsAre("rename After Before 0 " + kind().container_id + " NULL",
                                     "rename Top renamed Top 0 " + kind().container_id + " NULL"));
  // A rename changes what the parent shows, so the parent is recorded and not the folder itself.
  // For d2 that is the container's top level.
  EXPECT_EQ(container_file("changed_containers"), changed_lines({"p1", kind().container_id}));
  auto changed =
      capture_.find(Level::Info, kind().log_target,
                    (kind().type == api::ContainerType::Workspace ? "Workspace" : "Share") +
                        std::string(" folder name/parent changed, recording "
                                    "containers for signal"));
  ASSERT_TRUE(changed) << capture_.dump();
  EXPECT_EQ(LogCapture::field(*changed, "old_name"), "Before");
  EXPECT_EQ(LogCapture::field(*changed, "new_name"), "After");
}

TEST_P(FolderWriterTest, AMoveOnTheServiceAnnouncesBothParentsWithoutAHistoryRow) {
  add_folder("d1", "p1", "Moved");
  ASSERT_TRUE(write({folder("d1", "Moved")}, "p2"));
  EXPECT_EQ(folder_row("d1")->at(1), "p2");
  EXPECT_THAT(history(), IsEmpty());
  // The old parent lost an entry and the new one gained it, so both must be announced, the old one
  // first.
  EXPECT_EQ(container_file("changed_containers"), changed_lines({"p1", "p2"}));
}

TEST_P(FolderWriterTest, ARolledBackListingRecordsNothing) {
  add_folder("d1", "p1", "Before");
  add_folder(kFolderTemp, "p1", "New");
  // Lets the rows be written and makes only the commit fail, so that a record made too early would
  // be found below.
  break_commit_on_write_to(kind().folders);

  // One folder would be a rename and the other a merge, so the rollback has to undo both.
  Status written = write({folder("d1", "After"), folder("real1", "New")}, "p1");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(),
            "Failed to commit transaction: FOREIGN KEY constraint failed");
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(folder_row("d1")->at(0), "Before");
  EXPECT_TRUE(folder_row(kFolderTemp));
  EXPECT_FALSE(folder_row("real1"));
  EXPECT_EQ(value("SELECT count(*) FROM transfer_history"), "0");
  EXPECT_EQ(container_file("changed_containers"), "");
}

TEST_P(FolderWriterTest, AListingThatCannotBeginWritesNothing) {
  sql("BEGIN");
  Status written = write({folder("d1", "A")});
  // Ends the outer transaction before anything is checked, so that a failed assertion does not
  // leave it open.
  sql("ROLLBACK");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(),
            "Failed to begin transaction: cannot start a transaction within a transaction");
  EXPECT_FALSE(folder_row("d1"));
}

TEST_P(FolderWriterTest, AFailingFolderIsLoggedAndSkipped) {
  // The trigger aborts a single insert and not the transaction, so the folder that follows can
  // still be stored.
  sql("CREATE TRIGGER refuse BEFORE INSERT ON " + kind().folders +
      " WHEN NEW.folder_id = 'bad' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  ASSERT_TRUE(write({folder("bad", "A"), folder("good", "B")}));
  EXPECT_FALSE(folder_row("bad"));
  EXPECT_TRUE(folder_row("good"));
  auto failed = capture_.find(Level::Error, kind().log_target, "Failed to insert/update folder");
  ASSERT_TRUE(failed) << capture_.dump();
  EXPECT_EQ(LogCapture::field(*failed, "folder_id"), "bad");
}

INSTANTIATE_TEST_SUITE_P(Kinds, FolderWriterTest, ::testing::Values(kWorkspace, kShare), kind_name);

}  // namespace
}  // namespace kestro::sync::testing
