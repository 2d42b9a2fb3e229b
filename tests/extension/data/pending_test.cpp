/*
 * Queues rows in mutation_jobs over stored folders and files, then checks what container listings
 * and single-item lookups show while those changes still wait. The parameterised suite puts one
 * sequence of payloads through both ways of reading, so the two must agree on the name shown or on
 * the item being left out. The plain tests cover order, nested parents, absent rows and failing
 * queries. Rows and jobs have to be written before the read that is to see them.
 */
#include "extension/data/pending.h"

#include <gtest/gtest.h>

#include "extension/data/data_fixture.h"

namespace kestro::extension::testing {
namespace {

// The single key of a payload names the kind of change, and the object under it holds that kind's
// fields.
constexpr const char* kDelete = R"({"Delete":{}})";
// The name is pasted in without escaping, so one holding a quote or a backslash would give invalid
// JSON.
std::string rename_to(const std::string& name) {
  return R"({"Rename":{"old_name":"x","new_name":")" + name + R"("}})";
}
std::string rename_and_move_to(const std::string& name) {
  return R"({"RenameAndMove":{"old_name":"x","new_name":")" + name +
         R"(","old_parent_id":"a","new_parent_id":"b"}})";
}
// Neither a nor b is the stored parent ws1; the folder is still expected under ws1, so a queued
// move alone does not alter the parent shown.
constexpr const char* kMove = R"({"Move":{"old_parent_id":"a","new_parent_id":"b"}})";
// temp_id equals the folder under test, so the case proves that a Mkdir payload's name is not
// taken for a rename.
constexpr const char* kMkdir = R"({"Mkdir":{"parent_id":"ws1","name":"Other","temp_id":"n1"}})";
constexpr const char* kTransfer =
    R"({"Transfer":{"dest_container_type":"share","dest_container_id":"s1","dest_parent_id":"s1"}})";

struct Job {
  std::string payload;
  std::string status = "active";
  std::string container = "ws1";
};

// The label becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores.
struct OverlayCase {
  std::string label;
  std::vector<Job> jobs;
  std::optional<std::string> shown;  // the node's name in the listing; none: left out
};

class OverlayTest : public DataFixture, public ::testing::WithParamInterface<OverlayCase> {};

// Each case queues jobs for the folder n1 ("Old") and its sibling file n2 ("keep.txt"), then
// lists the workspace's top level and loads n1 on its own.
TEST_P(OverlayTest, ListingAndSingleItemAgree) {
  folder("workspace", "ws1", "n1", "ws1", "Old");
  file("workspace", "ws1", "n2", "ws1", "keep.txt");
  // The jobs go in as the case lists them, which is what makes the later of two renames the
  // newest.
  for (const Job& j : GetParam().jobs) job("n1", j.payload, j.status, j.container);

  auto listing = enumerate_workspace_children(conn(), "ws1", "ws1");
  ASSERT_TRUE(listing) << listing.error().chain();
  ASSERT_EQ(listing->files.size(), 1u);
  EXPECT_EQ(listing->files[0].name, "keep.txt");
  // Two layers: a failed result is an error, while a success holding nothing means that the item
  // is hidden or absent.
  auto single = workspace_folder_with_pending_mutations(conn(), "n1");
  ASSERT_TRUE(single) << single.error().chain();
  if (GetParam().shown) {
    ASSERT_EQ(listing->folders.size(), 1u);
    EXPECT_EQ(listing->folders[0].name, *GetParam().shown);
    EXPECT_EQ(listing->folders[0].parent, "ws1");
    ASSERT_TRUE(*single);
    EXPECT_EQ((*single)->name, *GetParam().shown);
  } else {
    EXPECT_TRUE(listing->folders.empty());
    EXPECT_FALSE(*single);
  }
}

// A delete hides the folder in the active, retrying, paused and pushed states, but not once it has
// failed. It also wins on either side of a rename: DeleteThenRename does not bring the folder
// back.
INSTANTIATE_TEST_SUITE_P(
    QueuedChanges, OverlayTest,
    ::testing::Values(
        OverlayCase{"NoJobs", {}, "Old"},
        OverlayCase{"DeleteActive", {{kDelete, "active"}}, std::nullopt},
        OverlayCase{"DeleteRetrying", {{kDelete, "retrying"}}, std::nullopt},
        OverlayCase{"DeletePaused", {{kDelete, "paused"}}, std::nullopt},
        OverlayCase{"DeletePushed", {{kDelete, "pushed"}}, std::nullopt},
        OverlayCase{"DeleteFailedChangesNothing", {{kDelete, "failed"}}, "Old"},
        OverlayCase{"DeleteThenRename", {{kDelete}, {rename_to("New")}}, std::nullopt},
        OverlayCase{"RenameThenDelete", {{rename_to("New")}, {kDelete}}, std::nullopt},
        OverlayCase{"NewestRenameWins", {{rename_to("A")}, {rename_to("B")}}, "B"},
        OverlayCase{"RenameAndMoveAfterRename", {{rename_to("A")}, {rename_and_move_to("C")}}, "C"},
        OverlayCase{"MoveOnly", {{kMove}}, "Old"},
        OverlayCase{"MkdirAndTransferChangeNothing", {{kMkdir}, {kTransfer}}, "Old"},
        OverlayCase{"OtherContainer", {{kDelete, "active", "ws2"}}, "Old"},
        OverlayCase{"UnreadablePayloadSkipped", {{"not json"}, {rename_to("Fine")}}, "Fine"}),
    [](const auto& param_info) { return param_info.param.label; });

class PendingTest : public DataFixture {};

TEST_F(PendingTest, ListingKeepsTheDatabaseOrderAndOtherParents) {
  folder("share", "s1", "a", "s1", "A");
  folder("share", "s1", "b", "s1", "B");
  folder("share", "s1", "deep", "a", "Deep");
  file("share", "s1", "x", "a", "x.txt");
  // Only b is renamed, and B2 must keep b's place after A.
  job("b", rename_to("B2"), "active", "s1", "share");
  auto top = enumerate_share_children(conn(), "s1", "s1");
  ASSERT_TRUE(top) << top.error().chain();
  ASSERT_EQ(top->folders.size(), 2u);
  EXPECT_EQ(top->folders[0].name, "A");
  EXPECT_EQ(top->folders[1].name, "B2");
  EXPECT_TRUE(top->files.empty());
  auto inside = enumerate_share_children(conn(), "s1", "a");
  ASSERT_TRUE(inside);
  ASSERT_EQ(inside->folders.size(), 1u);
  ASSERT_EQ(inside->files.size(), 1u);
  EXPECT_EQ(inside->files[0].file_id, "x");
}

TEST_F(PendingTest, MissingRowsAreNoItemAndAFailedJobLoadIsAnError) {
  auto none = share_file_with_pending_mutations(conn(), "ghost");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto empty = enumerate_workspace_children(conn(), "ws1", "nothing-here");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->folders.empty() && empty->files.empty());

  file("workspace", "ws1", "f", "ws1", "f.txt");
  sql(conn(), "DROP TABLE mutation_jobs");
  EXPECT_FALSE(workspace_file_with_pending_mutations(conn(), "f"));
  EXPECT_FALSE(enumerate_workspace_children(conn(), "ws1", "ws1"));
  // This parent has no rows, yet the listing fails too: the lost job table is not passed over when
  // there is nothing to change.
  EXPECT_FALSE(enumerate_workspace_children(conn(), "ws1", "nothing-here"));
}

TEST_F(PendingTest, ANullInANotNullColumnFailsTheWholeListing) {
  file("workspace", "ws1", "f1", "ws1", "a");
  file("workspace", "ws1", "f2", "ws1", "b");
  // SQLite keeps NOT NULL, so the broken row is made by a table without the constraint.
  sql(conn(), "ALTER TABLE workspace_files RENAME TO wf_old");
  sql(conn(), "CREATE TABLE workspace_files AS SELECT * FROM wf_old");
  sql(conn(), "UPDATE workspace_files SET name = NULL WHERE file_id = 'f2'");
  // f1 is intact, but no partial listing is returned.
  EXPECT_FALSE(enumerate_workspace_children(conn(), "ws1", "ws1"));
}

}  // namespace
}  // namespace kestro::extension::testing
