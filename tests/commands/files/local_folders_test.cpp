// Local folders of workspaces and shares, and revealing a path, through the dispatcher on a
// database a real cycle filled.
#include "commands/files/local_folders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "commands/support/synced_fixture.h"
#include "platform/fileprovider/recording_system.h"

namespace kestro::commands {
namespace {

namespace fs = std::filesystem;
using platform::fileprovider::Behaviour;
using platform::fileprovider::Reply;

// Sends open_local_folder and reveal_path through the dispatcher and compares the JSON answers or
// error texts. Each test starts from a database filled by one sync, with the domain's folder
// reported as this root. The expected paths are the root followed by the organisation, the
// workspace and the chain of folder names, all taken from database rows. The tests change those
// rows with SQL between calls, so the order of statements inside a test matters: later answers
// build on earlier updates.
constexpr std::string_view kRoot = "/cloud/Kestro";

class LocalFoldersTest : public testing::SyncedFixture {
 protected:
  // A fatal failure inside sync_once() would only leave that helper; the macro passes it on, so no
  // test runs on a half-filled database.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(sync_once());
    system_->set_user_visible_url(Behaviour{}, std::string(kRoot));
  }
  // The arguments are pasted into the JSON text without escaping, so they must not contain quotes
  // or backslashes.
  testing::CallAnswer open(const std::string& type, const std::string& id,
                           const std::string& parent) {
    return call("open_local_folder", R"({"containerType":")" + type + R"(","containerId":")" + id +
                                         R"(","parentId":")" + parent + "\"}");
  }
  // The JSON text of the answer for a path below the domain's folder.
  static std::string at(const std::string& rest) {
    // The quotes belong to the expected value, because answers are compared as JSON text and not
    // as decoded strings.
    return "\"" + std::string(kRoot) + "/" + rest + "\"";
  }
};

TEST_F(LocalFoldersTest, WorkspaceFoldersLieUnderOrganisationAndWorkspace) {
  // Folder f2 is "2026" and lies in f1, "Plans", so the walk up from f2 supplies the last two
  // parts of the path.
  EXPECT_EQ(open("workspace", "w1", "f2").json, at("Acme/Design/Plans/2026"));
  // The workspace's own id and the word "root" both stand for the top of the workspace and add no
  // folder part.
  EXPECT_EQ(open("workspace", "w1", "w1").json, at("Acme/Design"));
  EXPECT_EQ(open("workspace", "w1", "root").json, at("Acme/Design"));

  testing::sql(db(), "UPDATE workspaces SET org_domain = NULL WHERE workspace_id = 'w2'");
  EXPECT_EQ(open("workspace", "w2", "w2").json, at("Archive"));
  // With no domain the path began at the workspace. With this domain the domain text itself
  // becomes the first part, where w1 gets its organisation's name.
  testing::sql(db(), "UPDATE workspaces SET org_domain = 'elsewhere' WHERE workspace_id = 'w2'");
  EXPECT_EQ(open("workspace", "w2", "w2").json, at("elsewhere/Archive"));
  EXPECT_THAT(open("workspace", "w9", "w9").error(),
              ::testing::StartsWith("Workspace not found: "));
}

TEST_F(LocalFoldersTest, ShareFoldersGoThroughTheirWorkspace) {
  EXPECT_EQ(open("share", "s1", "sf1").error(),
            "Share is not linked to a workspace and cannot be opened");
  // Not linked to a workspace folder: through the parent workspace and the share's title.
  testing::sql(db(), "UPDATE shares SET parent_workspace = 'w1' WHERE share_id = 's1'");
  EXPECT_EQ(open("share", "s1", "sf1").json, at("Acme/Design/Plans shared/Drafts"));
  // Linked to folder 2026 inside Plans: through that folder.
  testing::sql(db(), "UPDATE workspace_folders SET share_id = 's1' WHERE folder_id = 'f2'");
  // The parent workspace set above is still in place, so this also shows that a linked folder
  // takes precedence over it. The share's title drops out of the path, and the linked folder's
  // name stands there instead.
  EXPECT_EQ(open("share", "s1", "sf1").json, at("Acme/Design/Plans/2026/Drafts"));
  // The share's own id as parent means the top of the share, which is the linked folder itself.
  EXPECT_EQ(open("share", "s1", "s1").json, at("Acme/Design/Plans/2026"));

  EXPECT_EQ(open("share", "s2", "s2").error(),
            "Share is not linked to a workspace and cannot be opened");
  EXPECT_THAT(open("share", "s9", "s9").error(), ::testing::StartsWith("Share not found: "));
  EXPECT_EQ(open("note", "w1", "w1").error(), "Unknown container type: note");
}

TEST_F(LocalFoldersTest, ANameThatWouldLeaveTheDomainFolderIsRefused) {
  struct Case {
    std::string update;
    std::string undo;
    std::string shown;
  };
  // Each bad name sits on one level of Acme/Design/Plans/2026: the workspace, folder f1, the
  // organisation or folder f2. The last case builds a name with a NUL character in SQL, and the
  // message shows a question mark in its place: a, NUL, b becomes "a?b".
  const Case cases[] = {
      {"UPDATE workspaces SET name = '..' WHERE workspace_id = 'w1'",
       "UPDATE workspaces SET name = 'Design' WHERE workspace_id = 'w1'", "\"..\""},
      {"UPDATE workspaces SET name = '.' WHERE workspace_id = 'w1'",
       "UPDATE workspaces SET name = 'Design' WHERE workspace_id = 'w1'", "\".\""},
      {"UPDATE workspaces SET name = '/etc' WHERE workspace_id = 'w1'",
       "UPDATE workspaces SET name = 'Design' WHERE workspace_id = 'w1'", "\"/etc\""},
      {"UPDATE workspace_folders SET name = '../../x' WHERE folder_id = 'f1'",
       "UPDATE workspace_folders SET name = 'Plans' WHERE folder_id = 'f1'", "\"../../x\""},
      {"UPDATE orgs SET name = 'a/b' WHERE org_id = 'o1'",
       "UPDATE orgs SET name = 'Acme' WHERE org_id = 'o1'", "\"a/b\""},
      {"UPDATE workspace_folders SET name = 'a' || char(0) || 'b' WHERE folder_id = 'f2'",
       "UPDATE workspace_folders SET name = '2026' WHERE folder_id = 'f2'", "\"a?b\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.update);
    testing::sql(db(), c.update);
    // Every case opens f2, the deepest folder, because its path runs through all the levels that
    // the cases alter.
    EXPECT_EQ(open("workspace", "w1", "f2").error(),
              "Invalid folder name from the service: " + c.shown);
    // Without the undo, the next case could be refused for the previous name and show the wrong
    // text.
    testing::sql(db(), c.undo);
  }
  EXPECT_EQ(open("workspace", "w1", "f2").json, at("Acme/Design/Plans/2026"));
  // The link has to come first; an unlinked share is refused for that reason before its title
  // could matter.
  testing::sql(db(), "UPDATE shares SET parent_workspace = 'w1' WHERE share_id = 's1'");
  testing::sql(db(), "UPDATE shares SET title = '..' WHERE share_id = 's1'");
  EXPECT_EQ(open("share", "s1", "sf1").error(), "Invalid folder name from the service: \"..\"");
}

TEST_F(LocalFoldersTest, NoFolderComesBeforeNoDatabase) {
  system_->set_user_visible_url(Behaviour{Reply::Fail, {}}, std::nullopt);
  EXPECT_EQ(open("workspace", "w1", "w1").error(),
            "File Provider mount not found in ~/Library/CloudStorage/");
  // The folder can be found again, so the second half meets only the missing database.
  system_->set_user_visible_url(Behaviour{}, std::string(kRoot));
  ASSERT_EQ(call("logout").json, "null");
  connection_.reset();
  system_->set_registered(true);  // logout removed the domain
  EXPECT_EQ(open("workspace", "w1", "w1").error(), "No database connection");
}

TEST_F(LocalFoldersTest, RevealShowsTheCanonicalPath) {
  fs::create_directories(home_ / "real");
  fs::create_directory_symlink(home_ / "real", home_ / "link");
  EXPECT_EQ(call("reveal_path", R"({"path":")" + (home_ / "link").string() + "\"}").json, "null");
  ASSERT_EQ(mock().revealed_paths().size(), 1u);
  // The expected path is made canonical too, since the temporary directory may itself be reached
  // through a symbolic link. The path was given as "link", and the one shown is that of "real".
  EXPECT_EQ(mock().revealed_paths()[0], fs::canonical(home_ / "real"));
  const std::string missing = (home_ / "missing").string();
  EXPECT_EQ(call("reveal_path", R"({"path":")" + missing + "\"}").error(),
            "Path does not exist: " + missing);
}

}  // namespace
}  // namespace kestro::commands
