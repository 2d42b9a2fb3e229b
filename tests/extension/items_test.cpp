/*
 * Tests the items shown to the File Provider system at three levels. Plain tests fill an
 * ItemRecord by hand and check the values derived from it. A template then builds items from
 * database rows, copied and moved, and compares the two. The fixture tests put rows into the
 * user's database, send "item" and "enumerate_items" requests through the host and read the JSON
 * answers, which brings in visibility, queued changes and the registration date.
 */
#include "extension/items.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "core/time/utc_time.h"
#include "extension/extension_fixture.h"

namespace kestro::extension::testing {
namespace {

class ItemsTest : public ExtensionFixture {};

// A trailing dot gives an extension that is present but empty, while a name whose single dot comes
// first has none at all. The two results differ, so callers must not treat "" and nullopt as one.
TEST(ItemNames, ExtensionIsWhatFollowsTheLastDot) {
  EXPECT_EQ(name_extension("a.tar.gz"), "gz");
  EXPECT_EQ(name_extension("name."), "");
  EXPECT_EQ(name_extension(".hidden"), std::nullopt);
  EXPECT_EQ(name_extension("plain"), std::nullopt);
  EXPECT_EQ(name_extension(""), std::nullopt);
}

// The records differ in is_folder and supports_modify, so each expected number shows the effect of
// those two fields. Without supports_modify a folder falls from 47 to 3 and a file from 47 to 1.
TEST(ItemProperties, CapabilitiesAndFlagsFollowTheKindAndTheDownloadFlag) {
  ItemRecord file;
  file.supports_modify = true;
  ItemRecord fixed_file;
  ItemRecord folder;
  folder.is_folder = true;
  folder.supports_modify = true;
  ItemRecord root;
  root.is_folder = true;
  EXPECT_EQ(item_capabilities(folder), 47u);
  EXPECT_EQ(item_capabilities(root), 3u);
  // The file values below depend on this process-wide answer, so the test stops here if it does
  // not hold. With downloads off, a file loses capability bit 1, as the 46 in the look-up test
  // shows.
  ASSERT_TRUE(downloads_allowed());  // no state: allowed
  EXPECT_EQ(item_capabilities(file), 47u);
  EXPECT_EQ(item_capabilities(fixed_file), 1u);
  EXPECT_EQ(item_file_system_flags(file), 6u);
  EXPECT_EQ(item_file_system_flags(fixed_file), 2u);

  // Folder and Workspace lack bit 4 until folder_writable is set, giving 3 and then 7. The other
  // kinds listed have 7 either way, so setting the field must leave them unchanged.
  for (auto [kind, flags] :
       std::initializer_list<std::pair<FolderKind, std::uint64_t>>{{FolderKind::Folder, 3},
                                                                   {FolderKind::Workspace, 3},
                                                                   {FolderKind::Org, 7},
                                                                   {FolderKind::Portal, 7},
                                                                   {FolderKind::Share, 7},
                                                                   {FolderKind::SharedWithMe, 7}}) {
    ItemRecord r;
    r.is_folder = true;
    r.folder_kind = kind;
    EXPECT_EQ(item_file_system_flags(r), flags) << static_cast<int>(kind);
    r.folder_writable = true;
    EXPECT_EQ(item_file_system_flags(r), 7u);
  }
}

TEST(ItemProperties, VersionsDatesTypesAndDecorations) {
  ItemRecord r;
  // An empty content version is replaced by the single byte 0x01, so the item still has a version.
  // The metadata version below carries the same bytes as the content version.
  EXPECT_EQ(item_version(r).content, std::vector<std::uint8_t>{0x01});
  r.content_version = {'h'};
  EXPECT_EQ(item_version(r).metadata, std::vector<std::uint8_t>{'h'});

  r.modified = "2026-04-02T09:15:03.042199Z";
  // Seconds since 1970 in UTC, kept to milliseconds: the .042199 in the text becomes .042. The
  // comparison is tight enough that the remaining microseconds would make it fail.
  EXPECT_DOUBLE_EQ(*item_modification_date(r), 1775121303.042);
  r.modified = "2026-04-02T09:15:03.042100";  // no zone: UTC
  EXPECT_DOUBLE_EQ(*item_modification_date(r), 1775121303.042);
  // Text that cannot be read as a date yields no date here, not an error or zero.
  r.modified = "yesterday";
  EXPECT_EQ(item_modification_date(r), std::nullopt);

  EXPECT_EQ(item_content_type(r), "public.data");
  // The upper-case extension shows that the type look-up ignores case. An empty extension, tested
  // next, falls back to the same general type as a missing one.
  r.path_extension = "PDF";
  EXPECT_EQ(item_content_type(r), "com.adobe.pdf");
  r.path_extension = "";
  EXPECT_EQ(item_content_type(r), "public.data");
  ItemRecord folder;
  folder.is_folder = true;
  folder.folder_kind = FolderKind::Org;
  // This test binary lies in no bundle, so the custom folder types are unknown here.
  EXPECT_EQ(item_content_type(folder), "public.folder");

  EXPECT_EQ(item_decorations(r), std::nullopt);
  r.has_sync_error = true;
  EXPECT_EQ(item_decorations(r), std::vector<std::string>{"kestro.desktop.decoration.sync-error"});
}

// A listing hands its rows over to the items (their texts move); a look-up lends its row. Both
// must make the same item, and a lent row stays as it was. The texts are longer than a short
// string's inline room, so that a move really takes them.
template <class Row, class Make>
void expect_the_same_item_handed_over_and_lent(Row row, Make make, const char* kind) {
  // The copy must be taken before the row is moved from. Being const, it also makes the first call
  // use the lending form, while std::move below selects the handing-over form.
  const Row lent = row;
  const platform::fileprovider::ItemProperties from_lent =
      platform::fileprovider::read_item_properties(make(lent).get());
  // The made item is a temporary that lasts until the end of this statement, so its properties are
  // read out within it.
  const platform::fileprovider::ItemProperties handed_over =
      platform::fileprovider::read_item_properties(make(std::move(row)).get());
  EXPECT_EQ(handed_over, from_lent) << kind;
  // Checked after both items were made, so a lending form that took the text would show up here.
  EXPECT_EQ(lent.name, "a report of the first quarter.pdf") << kind;
  EXPECT_EQ(from_lent.filename, "a report of the first quarter.pdf") << kind;
  ASSERT_TRUE(from_lent.content_modification_date) << kind;
  EXPECT_DOUBLE_EQ(*from_lent.content_modification_date, 1775121303.042) << kind;
}

TEST(ItemRows, AnItemOfARowHandedOverIsTheItemOfTheRowLent) {
  const std::string name = "a report of the first quarter.pdf";
  const std::string modified = "2026-04-02T09:15:03.042199Z";
  const std::string hash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  db::WorkspaceFolderRow workspace_folder;
  workspace_folder.folder_id = "folder-0123456789abcdef";
  workspace_folder.workspace_id = "workspace-0123456789";
  workspace_folder.parent = "parent-0123456789abcdef";
  workspace_folder.name = name;
  workspace_folder.modified = modified;
  workspace_folder.share_id = "share-rooted-here-0123";
  // The row is passed by value, so workspace_folder keeps its fields for the rows built from it
  // further down. The generic lambda forwards its argument; without that, a moved row would arrive
  // as an lvalue and both calls would test the lending form.
  expect_the_same_item_handed_over_and_lent(
      workspace_folder,
      [](auto&& row) { return workspace_folder_item(std::forward<decltype(row)>(row)); },
      "workspace folder");
  db::ShareFolderRow share_folder;
  share_folder.folder_id = workspace_folder.folder_id;
  share_folder.share_id = "share-0123456789abcdef";
  share_folder.parent = share_folder.share_id;  // the share's top level
  share_folder.name = name;
  share_folder.modified = modified;
  expect_the_same_item_handed_over_and_lent(
      share_folder, [](auto&& row) { return share_folder_item(std::forward<decltype(row)>(row)); },
      "share folder");
  db::WorkspaceFileRow workspace_file;
  workspace_file.file_id = "file-0123456789abcdef";
  workspace_file.workspace_id = workspace_folder.workspace_id;
  // Unlike the share folder above, this parent is a folder and not the container, so the file rows
  // cover the nested case.
  workspace_file.parent = workspace_folder.folder_id;
  workspace_file.name = name;
  workspace_file.modified = modified;
  workspace_file.hash = hash;
  workspace_file.size = 4096;
  expect_the_same_item_handed_over_and_lent(
      workspace_file,
      [](auto&& row) { return workspace_file_item(std::forward<decltype(row)>(row)); },
      "workspace file");
  db::ShareFileRow share_file;
  share_file.file_id = workspace_file.file_id;
  share_file.share_id = share_folder.share_id;
  share_file.parent = share_folder.folder_id;
  share_file.name = name;
  share_file.modified = modified;
  share_file.hash = hash;
  share_file.size = 4096;
  expect_the_same_item_handed_over_and_lent(
      share_file, [](auto&& row) { return share_file_item(std::forward<decltype(row)>(row)); },
      "share file");
}

// One hidden org, o2, is enough to hide what hangs below it: its workspace w2, the file h1 in w2
// and the share s1. Each is asked for by its own identifier, so the look-up has to check the
// owners and not just the row.
TEST_F(ItemsTest, LookupsByIdentifierFollowVisibilityAndQueuedChanges) {
  ASSERT_NO_FATAL_FAILURE(start_signed_in());
  org("o1");
  org("o2", false);
  workspace("w1", "o1");
  workspace("w2", "o2");
  kestro::testing::insert_workspace(conn(), "w3");  // no org domain
  share("s1", "o2");
  share("s2", "ghost");  // parent org not stored
  share("s3");
  sql(conn(), "UPDATE shares SET share_category = 'Portal' WHERE share_id = 's3'");
  kestro::testing::insert_folder(conn(), {"workspace", "w1", "f1", "w1", "Docs"});
  kestro::testing::insert_file(conn(), {"workspace", "w2", "h1", "w2", "hidden.txt"});
  kestro::testing::insert_file(conn(), {"workspace", "w1", "x1", "f1", "old.txt"});
  // Clears the hash of all stored files, so that x1 has no content version of its own and must
  // fall back to 01.
  sql(conn(), "UPDATE workspace_files SET hash = '' ");
  // The rename is queued while the row keeps "old.txt". The item must show "new.txt", which proves
  // that pending jobs are laid over the stored row.
  kestro::testing::JobRow rename;
  rename.node_id = "x1";
  rename.container_id = "w1";
  rename.payload_json = R"({"Rename":{"old_name":"old.txt","new_name":"new.txt"}})";
  kestro::testing::insert_job(conn(), rename);

  auto item = [&](const std::string& id) { return call("item", "identifier", id); };
  EXPECT_EQ(
      item("NSFileProviderRootContainerItemIdentifier").find("item")->find("filename")->as_string(),
      "Kestro");
  EXPECT_EQ(code(item("NSFileProviderWorkingSetContainerItemIdentifier")), -1005);
  EXPECT_EQ(item("org:o1").find("item")->find("parent")->as_string(),
            "NSFileProviderRootContainerItemIdentifier");
  EXPECT_TRUE(failed(item("org:o2")));
  EXPECT_EQ(item("ws:w1").find("item")->find("parent")->as_string(), "org:o1");
  EXPECT_TRUE(failed(item("ws:w2")));
  // A workspace without an org domain is not hidden; it moves up to the root. That differs from s2
  // below, whose named parent org is missing and which therefore fails.
  EXPECT_EQ(item("ws:w3").find("item")->find("parent")->as_string(),
            "NSFileProviderRootContainerItemIdentifier");
  EXPECT_TRUE(failed(item("wsfile:h1")));
  EXPECT_TRUE(failed(item("share:s1")));
  EXPECT_TRUE(failed(item("share:s2")));
  EXPECT_EQ(item("share:s3").find("item")->find("parent")->as_string(), "shares");
  EXPECT_EQ(item("wsf:f1").find("item")->find("parent")->as_string(), "ws:w1");

  json::Value file = *item("wsfile:x1").find("item");
  EXPECT_EQ(file.find("filename")->as_string(), "new.txt");
  EXPECT_EQ(file.find("parent")->as_string(), "wsf:f1");
  EXPECT_EQ(file.find("content_version")->as_string(), "01");  // empty hash
  // This is the 47 of a modifiable file less bit 1.
  EXPECT_EQ(file.find("capabilities")->as_u64(), 46u);         // no initial sync yet: no reading
  EXPECT_TRUE(logged("item_for_identifier(wsfile:x1): new.txt supports_modify=true"));
  EXPECT_TRUE(failed(item("ignored:x")));
  EXPECT_TRUE(failed(item("bogus")));
}

// The folders the service sends without a date are dated when the domain was registered (the
// registration-version file's time); a container's own date stays its date.
TEST_F(ItemsTest, FoldersWithoutADateOfTheirOwnCarryTheRegistrationTime) {
  ASSERT_NO_FATAL_FAILURE(start_signed_in());
  org("o1");
  org("o2");
  sql(conn(), "UPDATE orgs SET created = '2025-03-04 05:06:07' WHERE org_id = 'o2'");
  workspace("w1", "o1");
  // Neither column gives a usable date: one is NULL and the other does not parse. Both cases must
  // end in the registration time.
  sql(conn(),
      "UPDATE workspaces SET created = NULL, updated = 'not a date' WHERE workspace_id = 'w1'");
  share("s1");
  sql(conn(), "UPDATE shares SET created = NULL, updated = NULL");
  // Returns -1.0 when the item is missing or its date is not a number, a value that none of the
  // checks below accepts.
  auto modified = [&](const std::string& id) {
    const json::Value answer = call("item", "identifier", id);
    const json::Value* item = answer.find("item");
    return item != nullptr && item->find("modified")->is_number()
               ? item->find("modified")->as_double()
               : -1.0;
  };

  // Before the main application wrote the file: the time the extension process started.
  const double now = std::chrono::duration<double>(time::utc_now().time_since_epoch()).count();
  const double started = modified("NSFileProviderRootContainerItemIdentifier");
  // The exact start time is unknown to the test, so it is bounded: within the last hour and at
  // most one second past the clock reading taken above.
  EXPECT_GT(started, now - 3600);
  EXPECT_LE(started, now + 1);

  const std::filesystem::path version = container_ / "domain_registration_version";
  std::ofstream(version) << "9";
  const auto registered = std::chrono::sys_seconds(std::chrono::seconds(1767225600));  // 2026-01-01
  // Set after the write, since writing would renew the file's time. The stream above is a
  // temporary and is closed by the end of its statement. The time is converted because
  // last_write_time takes the file clock.
  std::filesystem::last_write_time(version, std::chrono::file_clock::from_sys(registered));
  for (const char* id :
       {"NSFileProviderRootContainerItemIdentifier", "shares", "org:o1", "ws:w1", "share:s1"}) {
    EXPECT_DOUBLE_EQ(modified(id), 1767225600.0) << id;
  }
  // Its own date, stored without a zone and read as UTC.
  EXPECT_DOUBLE_EQ(modified("org:o2"), 1741064767.0);
  // A listing reads the file once for all its items, and again for the next listing.
  const auto listed_modified = [&] {
    const json::Value answer = call("enumerate_items", "container", "org:o1");
    const json::Value* items = answer.find("items");
    // w1 is the one item expected in o1; another count gives -1.0 and fails the comparison.
    return items != nullptr && items->as_array().size() == 1
               ? items->as_array().front().find("modified")->as_double()
               : -1.0;
  };
  EXPECT_DOUBLE_EQ(listed_modified(), 1767225600.0);
  // Moves the file's time on by 60 seconds, from 1767225600 to 1767225660. A date kept from the
  // first listing would still give the old value.
  std::filesystem::last_write_time(
      version, std::chrono::file_clock::from_sys(registered + std::chrono::seconds(60)));
  EXPECT_DOUBLE_EQ(listed_modified(), 1767225660.0);
}

}  // namespace
}  // namespace kestro::extension::testing
