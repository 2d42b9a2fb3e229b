/*
 * Asks the extension host for a container's items, for its changes since an anchor and for its
 * children by name, and compares the identifiers, errors and log lines that come back. Each test
 * writes rows and queued jobs straight into the database, so no sync runs and the answers rest on
 * that stored state. Queued renames and deletions show in the answers at once, while the rows
 * still hold the old state. Change requests depend on order: a test lists the container in full
 * first, or gets an error, with the working set as the exception. Marker and record files in the
 * container folder are a second input beside the database.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <utility>

#include "extension/extension_fixture.h"
#include "extension/limits.h"
#include "path/change_records.h"
#include "platform/fileprovider/host_client.h"
#include "platform/fileprovider/host_server.h"
#include "platform/fileprovider/item_json.h"

namespace kestro::extension::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The root and the working set go by the platform's own identifiers; the other containers use a
// prefix and an id, such as ws:w1.
constexpr const char* kRoot = "NSFileProviderRootContainerItemIdentifier";
constexpr const char* kWorkingSet = "NSFileProviderWorkingSetContainerItemIdentifier";

// The kind given to folder and file decides the prefix seen later: "workspace" rows come back as
// wsf: and wsfile:, "share" rows as shf: and shfile:.
class EnumerationTest : public ExtensionFixture {
 protected:
  // A fatal failure inside start_signed_in leaves only that function. The wrapper makes SetUp stop
  // as well, and the test body is then not run.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start_signed_in()); }

  // A child at the top of a container has the container's own id as its parent, so "w1" appears
  // both as c and as parent.
  void folder(const std::string& kind, const std::string& c, const std::string& id,
              const std::string& parent, const std::string& name) {
    kestro::testing::insert_folder(conn(), {kind, c, id, parent, name});
  }
  void file(const std::string& kind, const std::string& c, const std::string& id,
            const std::string& parent, const std::string& name) {
    kestro::testing::insert_file(conn(), {kind, c, id, parent, name});
  }
  // The answer can be an error in place of the deleted and updated lists; failed() and code() tell
  // which it is.
  json::Value changes(const std::string& container, const std::string& anchor_hex) {
    return call("enumerate_changes", "container", container, "anchor", anchor_hex);
  }
  // Writes an anchor as eight bytes, lowest byte first, with two hex digits each: 3 becomes
  // 0300000000000000 and 258 becomes 0201000000000000.
  static std::string hex(std::uint64_t value) {
    std::string out;
    // The mask leaves one byte per step; without it a large value would print more than two digits
    // and the text would no longer be 16 characters long.
    for (int i = 0; i < 8; ++i) out += fmt::format("{:02x}", (value >> (8 * i)) & 0xff);
    return out;
  }
};

// The workspace shows that the root stops at the orgs. The shares entry is listed even without a
// share, and counts among the 3 items but not among the 2 visible orgs.
TEST_F(EnumerationTest, RootListsTheVisibleOrgsThenSharedWithMe) {
  org("o1");
  org("o2");
  org("o3", false);
  workspace("w1", "o1");
  EXPECT_THAT(listed(kRoot), ElementsAre("org:o1", "org:o2", "shares"));
  EXPECT_TRUE(logged("enumerate root: 2 visible orgs"));
  EXPECT_TRUE(logged("enumerateItems for " + std::string(kRoot) + ": returning 3 items"));
}

TEST_F(EnumerationTest, HiddenOrgsAndTheirWorkspacesAreEmpty) {
  org("o1", false);
  workspace("w1", "o1");
  kestro::testing::insert_workspace(conn(), "w2");
  // No org row matches this domain, so w2 has an unknown parent, which is a different case from
  // w1, whose org exists and is hidden.
  sql(conn(), "UPDATE workspaces SET org_domain = 'nobody' WHERE workspace_id = 'w2'");
  folder("workspace", "w1", "f1", "w1", "A");
  folder("workspace", "w2", "f2", "w2", "B");
  EXPECT_THAT(listed("org:o1"), IsEmpty());
  EXPECT_TRUE(logged("enumerate org o1: hidden (not visible)"));
  EXPECT_THAT(listed("ws:w1"), IsEmpty());
  EXPECT_TRUE(logged("enumerate ws w1: parent org hidden"));
  EXPECT_THAT(listed("wsf:f1"), IsEmpty());
  EXPECT_TRUE(logged("enumerate ws_folder f1: parent org hidden"));
  EXPECT_THAT(listed("ws:w2"), ElementsAre("wsf:f2"));  // its org is unknown: listed
  // An unknown org gives an empty list and not an error to the caller; the failed lookup appears
  // only in the log.
  EXPECT_THAT(listed("org:nope"), IsEmpty());
  EXPECT_TRUE(logged("enumerate org nope: from_org_id error: Record not found"));
}

TEST_F(EnumerationTest, WorkspacesShareAndFoldersListFoldersThenFilesWithQueuedChanges) {
  org("o1");
  workspace("w1", "o1");
  folder("workspace", "w1", "f1", "w1", "Docs");
  folder("workspace", "w1", "f2", "w1", "Gone");
  file("workspace", "w1", "a", "w1", "a.txt");
  file("workspace", "w1", "b", "f1", "b.txt");
  // The job leaves the row of f2 in place, so the listing itself has to drop the folder.
  kestro::testing::JobRow del;
  del.node_id = "f2";
  del.container_id = "w1";
  del.mutation_type = "delete";
  del.payload_json = R"({"Delete":{}})";
  kestro::testing::insert_job(conn(), del);
  kestro::testing::JobRow rename;
  rename.node_id = "a";
  rename.container_id = "w1";
  rename.payload_json = R"({"Rename":{"old_name":"a.txt","new_name":"renamed.txt"}})";
  kestro::testing::insert_job(conn(), rename);

  json::Value top = call("enumerate_items", "container", "ws:w1");
  EXPECT_THAT(ids(*top.find("items")), ElementsAre("wsf:f1", "wsfile:a"));
  EXPECT_EQ(find_item(*top.find("items"), "wsfile:a")->find("filename")->as_string(),
            "renamed.txt");
  EXPECT_EQ(*top.find("batches")->as_u64(), 1u);
  EXPECT_TRUE(top.find("next_page")->is_null());
  // The counts are taken after the queued deletion: two folder rows are stored, one is reported.
  EXPECT_TRUE(logged("enumerate ws w1: 1 folders, 1 files"));
  EXPECT_THAT(listed("wsf:f1"), ElementsAre("wsfile:b"));
  EXPECT_TRUE(logged("enumerate ws_folder f1: 0 subfolders, 1 files"));
  EXPECT_THAT(listed("org:o1"), ElementsAre("ws:w1"));
  EXPECT_THAT(listed("wsf:missing"), IsEmpty());
}

// The folder's items go out in batches as they are read; whatever the folder's size against
// the batch's, the listing is the whole folder in its order (folders, then files), with its
// queued changes, in as many batches as it fills, through the host's calls and its socket.
TEST_F(EnumerationTest, AFolderIsListedWholeInOrderWhateverItsSizeAgainstTheBatch) {
  org("o1");
  workspace("w1", "o1");
  // The socket server passes requests to the same host_ that call() reaches, so both roads can be
  // compared on the same data.
  auto server = fp::HostServer::listen(home_ / "sockets" / "host.sock",
                                       [&](const json::Value& r) { return host_->handle(r); });
  ASSERT_TRUE(server) << server.error().message();
  // serve() needs its own thread because this one acts as the client. A jthread joins when it goes
  // out of scope, hence the stop() at the end of the test.
  std::jthread serving([&] { (*server)->serve(); });
  auto client = fp::HostClient::connect(home_ / "sockets" / "host.sock");
  ASSERT_TRUE(client) << client.error().message();

  const std::size_t batch = kEnumerationBatchSize;
  // The sizes sit on the edges of a batch: empty, one item, one short of full, exactly full, one
  // over, and one over two full batches.
  for (const std::size_t n :
       {std::size_t{0}, std::size_t{1}, batch - 1, batch, batch + 1, 2 * batch + 1}) {
    SCOPED_TRACE(n);
    const std::string id = fmt::format("edge{}", n);
    folder("workspace", "w1", id, "w1", "Edge " + id);
    // (stored name, identifier): the rows come in the order of their stored names.
    std::vector<std::pair<std::string, std::string>> folders, files;
    // One transaction holds all the inserts, so the database does not commit each row by itself.
    sql(conn(), "BEGIN");
    for (std::size_t i = 0; i < n; ++i) {
      const std::string child = fmt::format("{}-{}", id, i);
      // Children 3, 13, 23 and so on become folders. They are stored between files, so a listing
      // in order of insertion would not put folders first.
      if (i % 10 == 3) {
        folder("workspace", "w1", child, id, "folder " + child);
        folders.emplace_back("folder " + child, "wsf:" + child);
      } else {
        file("workspace", "w1", child, id, "file " + child);
        files.emplace_back("file " + child, "wsfile:" + child);
      }
      // A child queued for deletion halfway: one row read and left out.
      if (i == n / 2) file("workspace", "w1", id + "-gone", id, "gone");
    }
    sql(conn(), "COMMIT");
    // For n = 0 the loop stores no such child, and this job names a node without a row; the
    // listing must still come back empty.
    kestro::testing::JobRow gone;
    gone.node_id = id + "-gone";
    gone.container_id = "w1";
    gone.mutation_type = "delete";
    gone.payload_json = R"({"Delete":{}})";
    kestro::testing::insert_job(conn(), gone);
    // The numbers in the names have no leading zeros, so order by name differs from order of
    // insertion: "-10" comes before "-2".
    std::stable_sort(folders.begin(), folders.end());
    std::stable_sort(files.begin(), files.end());
    std::vector<std::string> expected;
    for (const auto& [name, child] : folders) expected.push_back(child);
    for (const auto& [name, child] : files) expected.push_back(child);
    // The last file gets a queued rename. The expected order is already built from the stored
    // names, so the rename may change the name shown but not the place. Only n = 0 has no file.
    const std::string renamed = files.empty() ? "" : files.back().second;
    if (!files.empty()) {
      kestro::testing::JobRow rename;
      // Jobs hold the bare node id, so the prefix is cut off: wsfile:edge1-0 becomes edge1-0.
      rename.node_id = renamed.substr(std::string("wsfile:").size());
      rename.container_id = "w1";
      // The old name does not match the stored one, and the new name is expected in the listing
      // all the same.
      rename.payload_json = R"({"Rename":{"old_name":"x","new_name":"renamed last"}})";
      kestro::testing::insert_job(conn(), rename);
    }
    // Division rounded up. If a batch held 100, then 0 items would give 0 batches, 100 would give
    // 1, 101 would give 2 and 201 would give 3.
    const std::uint64_t batches = (n + batch - 1) / batch;

    json::Value listing = call("enumerate_items", "container", "wsf:" + id);
    ASSERT_FALSE(failed(listing)) << json::write_value(listing);
    const json::Value& items = *listing.find("items");
    EXPECT_EQ(ids(items), expected);
    // Batches count the items sent, not the rows read: with n equal to the batch size, one row
    // more is stored for the deleted child, yet one batch is expected.
    EXPECT_EQ(*listing.find("batches")->as_u64(), batches);
    EXPECT_TRUE(listing.find("next_page")->is_null());
    if (!files.empty()) {
      EXPECT_EQ(find_item(items, renamed)->find("filename")->as_string(), "renamed last");
    }
    EXPECT_TRUE(logged(fmt::format("enumerate ws_folder {}: {} subfolders, {} files", id,
                                   folders.size(), files.size())));
    EXPECT_TRUE(logged(fmt::format("enumerateItems for wsf:{}: returning {} items", id, n)));

    // The compact records through the socket: the same items, every property, in order.
    auto records = client->enumerate_item_records("wsf:" + id);
    ASSERT_TRUE(records) << records.error().message();
    // The sizes must agree before the loop, which indexes the records up to expected.size().
    ASSERT_EQ(records->items.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      // Comparing the written JSON covers every property at once, so a field lost or changed in
      // the compact record shows up here.
      ASSERT_EQ(json::write_value(fp::item_to_json(records->items[i])),
                json::write_value(items.as_array()[i]))
          << i;
    }
    EXPECT_EQ(records->batches, batches);
  }
  (*server)->stop();
}

// The rows repeat names on purpose: a.txt exists in f1 and at the top of w1, and twin.txt belongs
// to two files and a folder, so a lookup must go by parent and return every match.
TEST_F(EnumerationTest, AChildIsFoundByNameAsTheListingShowsIt) {
  org("o1");
  org("o2", false);
  workspace("w1", "o1");
  workspace("w2", "o2");
  share("s1");
  folder("workspace", "w1", "f1", "w1", "Docs");
  file("workspace", "w1", "a", "f1", "a.txt");
  file("workspace", "w1", "twin1", "f1", "twin.txt");
  file("workspace", "w1", "twin2", "f1", "twin.txt");
  folder("workspace", "w1", "twin3", "f1", "twin.txt");
  file("workspace", "w1", "old", "f1", "old.txt");
  file("workspace", "w1", "gone", "f1", "gone.txt");
  file("workspace", "w1", "elsewhere", "w1", "a.txt");
  file("workspace", "w2", "hidden", "w2", "h.txt");
  file("share", "s1", "sa", "s1", "shared.txt");
  kestro::testing::JobRow rename;
  rename.node_id = "old";
  rename.container_id = "w1";
  rename.payload_json = R"({"Rename":{"old_name":"old.txt","new_name":"new.txt"}})";
  kestro::testing::insert_job(conn(), rename);
  kestro::testing::JobRow del;
  del.node_id = "gone";
  del.container_id = "w1";
  del.mutation_type = "delete";
  del.payload_json = R"({"Delete":{}})";
  kestro::testing::insert_job(conn(), del);

  // A failed answer is recorded as a test failure and then read as an empty list, because it need
  // not have an items member.
  const auto named = [&](const std::string& container, const std::string& name) {
    json::Value answer = call("children_named", "container", container, "filename", name);
    EXPECT_FALSE(failed(answer)) << json::write_value(answer);
    return failed(answer) ? std::vector<std::string>{} : ids(*answer.find("items"));
  };
  EXPECT_THAT(named("wsf:f1", "a.txt"), ElementsAre("wsfile:a"));
  EXPECT_THAT(named("ws:w1", "a.txt"), ElementsAre("wsfile:elsewhere"));
  EXPECT_THAT(named("ws:w1", "Docs"), ElementsAre("wsf:f1"));
  // Two children of one name are both found, the folder first as in the listing.
  EXPECT_THAT(named("wsf:f1", "twin.txt"),
              ::testing::UnorderedElementsAre("wsf:twin3", "wsfile:twin1", "wsfile:twin2"));
  // The two files share a name, so their order between themselves is left open; only the folder's
  // place at the front is fixed.
  EXPECT_EQ(named("wsf:f1", "twin.txt").front(), "wsf:twin3");
  // Queued changes: a rename moves the name, a deletion takes it away.
  EXPECT_THAT(named("wsf:f1", "old.txt"), IsEmpty());
  EXPECT_THAT(named("wsf:f1", "new.txt"), ElementsAre("wsfile:old"));
  // The queued new name counts only in the file's own folder, not in the workspace above it.
  EXPECT_THAT(named("ws:w1", "new.txt"), IsEmpty());
  EXPECT_THAT(named("wsf:f1", "gone.txt"), IsEmpty());
  // As the listing: a hidden org's workspace shows nothing; names match exactly.
  EXPECT_THAT(named("ws:w2", "h.txt"), IsEmpty());
  EXPECT_THAT(named("wsf:f1", "A.TXT"), IsEmpty());
  // A folder that does not exist has no children by that name, which is an empty answer; a request
  // without a filename, at the end of this test, is an error.
  EXPECT_THAT(named("wsf:missing", "a.txt"), IsEmpty());
  EXPECT_THAT(named("share:s1", "shared.txt"), ElementsAre("shfile:sa"));
  // An organisation's workspaces are found by their names; a hidden one's are not.
  EXPECT_THAT(named("org:o1", "w1"), ElementsAre("ws:w1"));
  // Here w2 is absent because it belongs to o2; in the next check it is absent because o2 is
  // hidden.
  EXPECT_THAT(named("org:o1", "w2"), IsEmpty());
  EXPECT_THAT(named("org:o2", "w2"), IsEmpty());
  // The containers above the folders are listed and filtered.
  EXPECT_THAT(named(kRoot, "Org o1"), ElementsAre("org:o1"));
  EXPECT_THAT(named(kRoot, "Org o2"), IsEmpty());
  EXPECT_THAT(named(kRoot, "Shared with me"), ElementsAre("shares"));
  EXPECT_TRUE(failed(call("children_named", "container", "ws:w1")));
}

// A process started before the first sync was done, and a file looked up by name once it is
// done, with no listing in between: the file offers reading, as a listed one would.
TEST_F(EnumerationTest, AChildFoundByNameOffersReadingOnceTheFirstSyncIsDone) {
  org("o1");
  workspace("w1", "o1");
  file("workspace", "w1", "a", "w1", "a.txt");
  // The lowest capability bit is the platform's permission to read. Anything but exactly one item
  // gives false, so a true result also proves that the file was found.
  const auto readable = [&] {
    json::Value answer = call("children_named", "container", "ws:w1", "filename", "a.txt");
    EXPECT_FALSE(failed(answer)) << json::write_value(answer);
    const json::Value* items = answer.find("items");
    if (items == nullptr || items->as_array().size() != 1) return false;
    return (*items->as_array().front().find("capabilities")->as_u64() & 1u) != 0;
  };
  EXPECT_FALSE(readable());
  // The temporary stream closes at the end of the statement, so the marker is complete on disk
  // before the next lookup.
  std::ofstream(container_ / "initial_sync_complete") << "1";
  // The host has not been restarted or asked for a listing; the lookup itself has to notice the
  // marker.
  EXPECT_TRUE(readable());
  EXPECT_TRUE(logged("refresh_downloads_allowed: true"));
}

// A share with no org, s3, is shown, while one that names an unknown org, s4, is not. Workspaces
// differ: one with an unknown org is still listed.
TEST_F(EnumerationTest, SharesAreListedUnlessTheirOrgIsHiddenOrUnknown) {
  org("o1");
  org("o2", false);
  share("s1", "o1");
  share("s2", "o2");
  share("s3");
  share("s4", "ghost");
  folder("share", "s3", "sf", "s3", "Inside");
  file("share", "s3", "sx", "sf", "x.bin");
  EXPECT_THAT(listed("shares"), ::testing::UnorderedElementsAre("share:s1", "share:s3"));
  EXPECT_TRUE(logged("enumerate shares: 4 total, 2 visible"));
  EXPECT_THAT(listed("share:s2"), IsEmpty());
  EXPECT_TRUE(logged("enumerate share s2: parent org hidden"));
  EXPECT_THAT(listed("share:s3"), ElementsAre("shf:sf"));
  EXPECT_THAT(listed("shf:sf"), ElementsAre("shfile:sx"));
}

// f2 lies inside f1 and x inside f2, so the whole tree has to be walked, not just the top level.
// Nothing of the hidden o2 or its w2 may appear.
TEST_F(EnumerationTest, WorkingSetIsEveryVisibleContainerWithItsTreeThenSharedWithMe) {
  org("o1");
  org("o2", false);
  workspace("w1", "o1");
  workspace("w2", "o2");
  folder("workspace", "w1", "f1", "w1", "A");
  folder("workspace", "w1", "f2", "f1", "B");
  file("workspace", "w1", "x", "f2", "x");
  share("s1");
  file("share", "s1", "y", "s1", "y");
  EXPECT_THAT(listed(kWorkingSet), ElementsAre("org:o1", "ws:w1", "wsf:f1", "wsf:f2", "wsfile:x",
                                               "share:s1", "shfile:y", "shares"));
}

// Identifiers of a known kind that hold no children succeed with no items and 0 batches, while an
// identifier of no known kind gets an error.
TEST_F(EnumerationTest, FileIgnoredAndTrashContainersAreEmptyAndUnknownOnesRefused) {
  for (const char* c :
       {"wsfile:a", "shfile:b", "ignored:zzz", "NSFileProviderTrashContainerItemIdentifier"}) {
    json::Value answer = call("enumerate_items", "container", c);
    ASSERT_FALSE(failed(answer)) << c;
    EXPECT_THAT(ids(*answer.find("items")), IsEmpty()) << c;
    EXPECT_EQ(*answer.find("batches")->as_u64(), 0u) << c;
  }
  json::Value refused = call("enumerate_items", "container", "foo");
  ASSERT_TRUE(failed(refused));
  EXPECT_EQ(code(refused), 3328);
  EXPECT_EQ(refused.find("description")->as_string(), "This operation is not supported.");
  EXPECT_TRUE(logged("unsupported container: foo"));
}

TEST_F(EnumerationTest, ChangesNeedAFullEnumerationFirstThenFollowTheAnchor) {
  org("o1");
  // The error makes the host's caller enumerate in full again, since there is no earlier listing
  // that changes could build on.
  EXPECT_EQ(code(changes("org:o1", hex(0))), -1002);
  EXPECT_TRUE(logged("forcing re-enum (no full enumeration yet)"));
  // Called for its effect: the extension now counts this container as enumerated, and the change
  // requests below are answered.
  listed("org:o1");

  json::Value same = changes("org:o1", hex(0));
  ASSERT_FALSE(failed(same));
  EXPECT_THAT(ids(*same.find("deleted")), IsEmpty());
  EXPECT_THAT(ids(*same.find("updated")), IsEmpty());
  EXPECT_EQ(same.find("anchor")->as_string(), hex(0));
  // Four bytes are too few for an anchor. Taken as 0, it equals the current anchor, so nothing is
  // reported as updated.
  json::Value short_anchor = changes("org:o1", "01020304");  // read as 0
  EXPECT_THAT(ids(*short_anchor.find("updated")), IsEmpty());

  workspace("w1", "o1");
  // The current anchor is now 3, so a request that comes with 2 is behind and gets the new
  // workspace.
  write_anchor(3);
  json::Value moved = changes("org:o1", hex(2));
  EXPECT_THAT(ids(*moved.find("updated")), ElementsAre("ws:w1"));
  EXPECT_EQ(moved.find("anchor")->as_string(), hex(3));
  EXPECT_TRUE(logged("enumerateChanges for org:o1: incoming=2, current=3"));
  EXPECT_EQ(call("current_anchor", "container", "org:o1").find("anchor")->as_string(), hex(3));
}

TEST_F(EnumerationTest, AnOrgThatTurnsHiddenIsDeletedWithItsWorkspacesAndShares) {
  org("o1");
  org("o2");
  workspace("w1", "o1");
  share("s1", "o1");
  share("s2", "o2");
  // Without this listing the change request below would be refused, as no full enumeration would
  // have come before it.
  listed(kRoot);
  sql(conn(), "UPDATE orgs SET visible = 0 WHERE org_id = 'o1'");
  write_anchor(1);
  json::Value answer = changes(kRoot, hex(0));
  // The deletions reach below the root's own level: the org's workspace and share go with it,
  // while s2 of the visible o2 stays out of the list.
  EXPECT_THAT(ids(*answer.find("deleted")), ElementsAre("org:o1", "ws:w1", "share:s1"));
  // The updated list is what the root now shows, not just the difference: o2 did not change and is
  // there too.
  EXPECT_THAT(ids(*answer.find("updated")), ElementsAre("org:o2", "shares"));
  EXPECT_TRUE(logged("enumerateChanges: deleting 3 hidden identifiers"));
}

TEST_F(EnumerationTest, DrainedIdentifiersGoToTheWorkingSet) {
  share("s1");
  path::record_resolved_temp(container_, "shfile:temp_1");
  path::record_resolved_temp(container_, "shfile:temp_2");
  // Another container's change enumeration drains the files and keeps them for the working set.
  EXPECT_EQ(code(changes("share:s1", hex(0))), -1002);
  // The request was refused, yet it took in the record file. The two identifiers now live only in
  // the running extension until the working set asks.
  EXPECT_FALSE(std::filesystem::exists(container_ / "resolved_temps"));

  const std::string deleted_ids[] = {"wsf:gone"};
  path::record_deleted_identifiers(container_, deleted_ids);
  json::Value answer = changes(kWorkingSet, hex(0));  // never enumerated in full: still answered
  ASSERT_FALSE(failed(answer)) << json::write_value(answer);
  EXPECT_THAT(ids(*answer.find("deleted")),
              ElementsAre("shfile:temp_1", "shfile:temp_2", "wsf:gone"));
  EXPECT_THAT(ids(*answer.find("updated")), ElementsAre("share:s1", "shares"));
  // The 3 are two resolved identifiers kept from the earlier request and one read now. The first
  // flag is false because that file was already gone, the second true because deleted_identifiers
  // was still there.
  EXPECT_TRUE(
      logged("enumerateChanges: 3 identifiers to delete (resolved_temps=false, swept=true)"));
  EXPECT_FALSE(std::filesystem::exists(container_ / "deleted_identifiers"));
  // The working set counts as enumerated now.
  json::Value again = changes(kWorkingSet, answer.find("anchor")->as_string());
  // Asking again with the anchor just received must give no deletions: each identifier was handed
  // over once and is not kept.
  ASSERT_FALSE(failed(again));
  EXPECT_THAT(ids(*again.find("deleted")), IsEmpty());
}

}  // namespace
}  // namespace kestro::extension::testing
