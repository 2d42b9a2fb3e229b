/*
 * Checks how folder icons are chosen from the database and put on folders below the user-visible
 * root, how the bundle's resources folder is found, and which image files load. The fixture
 * inserts organisations, workspaces, shares and folders into a real user database;
 * build_icon_targets turns those rows into pairs of path and icon file, and the attempt functions
 * hand them to a recording setter. Results are read from the returned count, the setter's calls
 * and the captured log. Target building is tested apart from applying, so a target may name a
 * folder that does not exist on disk. The tests at the end need no database and work on temporary
 * files and the built bundle.
 */
#include "vfs/file_provider/icons.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "db/pool/db_pool.h"
#include "db/sql/run.h"
#include "db/statements/orgs.h"
#include "db/statements/shares.h"
#include "db/statements/workspace_nodes.h"
#include "db/statements/workspaces.h"
#include "domain_fixture.h"
#include "support/sql_reading/user_database.h"

namespace kestro::vfs::file_provider {
namespace {

namespace fs = std::filesystem;
namespace pfp = platform::fileprovider;
constexpr std::string_view kIconsTarget = "kestro_desktop_lib::vfs::file_provider::icons";
const fs::path kShippedResources = fs::path(KESTRO_BUNDLE_DIR) / "Contents/Resources";

class IconsTest : public test::DomainTest {
 protected:
  // The base constructor has filled env_ by now, so SetUp can hand it to icons_. Tests later
  // change behaviour through system_, setter_ and the fields of icons_.
  void SetUp() override {
    pool_ = kestro::testing::open_user_database(dir_ / "user" / "sync_v1.db");
    ASSERT_TRUE(pool_);
    fs::create_directories(root_);
    fs::create_directories(bundle_ / "Contents/Resources");
    // The icons are copied into the temporary bundle because one test overwrites share.icns; the
    // built bundle must stay intact for the other tests.
    for (const char* icon : {"org.icns", "workspace.icns", "share.icns", "portal.icns"}) {
      fs::copy_file(kShippedResources / icon, bundle_ / "Contents/Resources" / icon);
    }
    system_->set_user_visible_url({}, root_.string());
    icons_.domain = env_;
    icons_.setter = setter_;
    // Takes a connection from the pool at each call and turns a pool error into nullopt, the one
    // form of failure this callback can report.
    icons_.connection = [this]() -> std::optional<db::PooledConnection> {
      auto c = pool_->get();
      if (!c) return std::nullopt;
      return std::move(*c);
    };
    // Three waits between attempts mean four attempts in a full run; one millisecond each keeps
    // such a run short.
    icons_.retry_delays = {std::chrono::milliseconds(1), std::chrono::milliseconds(1),
                           std::chrono::milliseconds(1)};
  }

  // A failed ASSERT leaves just this helper, not the calling test, which goes on with the row
  // missing.
  void run(const db::Insert& insert) {
    auto c = pool_->get();
    ASSERT_TRUE(c);
    auto done = db::execute(c->get(), insert);
    ASSERT_TRUE(done) << done.error().chain();
  }
  // `domain` is the link to workspaces: a workspace row carries the same string in org_domain, and
  // that puts its folder below this organisation's name.
  void org(const std::string& id, const std::string& domain, const std::string& name) {
    db::OrgRecord r;
    r.org_id = id;
    r.refreshed = "r";
    r.domain = domain;
    r.name = name;
    run(db::upsert_org(r));
  }
  // A null status leaves user_status unset, which differs from storing an empty string. The same
  // holds for share().
  void workspace(const std::string& id, const std::string& domain, const std::string& name,
                 const char* status = "joined") {
    db::WorkspaceRecord r;
    r.workspace_id = id;
    r.refreshed = "r";
    r.folder_name = name;
    r.name = name;
    r.perm_join = "j";
    r.perm_member_manage = "m";
    if (status) r.user_status = status;
    r.org_domain = domain;
    run(db::upsert_workspace(r));
  }
  void share(const std::string& id, const std::string& title, const std::string& category,
             const char* status = "joined") {
    db::ShareRecord r;
    r.share_id = id;
    r.refreshed = "r";
    r.title = title;
    r.share_category = category;
    if (status) r.user_status = status;
    run(db::upsert_share(r));
  }
  // A folder directly below the workspace has the workspace's id as its parent, as in folder("f1",
  // "w1", "w1", "Projects"). Without a share_id the row serves just as a step in the path of
  // deeper folders.
  void folder(const std::string& id, const std::string& workspace_id, const std::string& parent,
              const std::string& name, std::optional<std::string> share_id = std::nullopt) {
    db::WorkspaceFolderRecord r;
    r.folder_id = id;
    r.container_id = workspace_id;
    r.refreshed = "r";
    r.name = name;
    r.parent = parent;
    r.linked_share_id = std::move(share_id);
    run(db::upsert_workspace_folder(r));
  }
  // EXPECT rather than ASSERT, because ASSERT needs a function that returns void.
  std::vector<IconTarget> targets() {
    auto c = pool_->get();
    EXPECT_TRUE(c);
    return build_icon_targets(c->get(), root_);
  }

  fs::path root_ = dir_ / "CloudStorage" / "Kestro";
  std::optional<db::DbPool> pool_;
  std::shared_ptr<pfp::RecordingFolderIconSetter> setter_ =
      std::make_shared<pfp::RecordingFolderIconSetter>();
  IconEnvironment icons_;
};

TEST_F(IconsTest, EmptyDatabaseHasOnlySharedWithMe) {
  EXPECT_EQ(targets(), (std::vector<IconTarget>{{root_ / "Shared with me", "share.icns"}}));
}

// Covers selection, icon choice and order together. Rows with the status "left" (w2, s3) give no
// target, and "portalish" gets the share icon because the category must match "portal" in full.
// The path of f3 comes from walking its parents: f2 is "2024", f1 is "Projects", then w1 under
// Acme. Each organisation is followed by its workspaces, then come the shares, and linked folders
// stand last.
TEST_F(IconsTest, TargetsForOrganisationsWorkspacesSharesPortalsAndShareLinkedFolders) {
  org("o1", "acme", "Acme");
  org("o2", "beta", "Beta");
  workspace("w1", "acme", "Design");
  workspace("w2", "acme", "Left", "left");
  workspace("w3", "beta", "Ops");
  share("s1", "Client", "portal");
  share("s2", "Team", "portalish");
  share("s3", "Gone", "shared", "left");
  // w1: Design/Projects/2024/Linked holds a share.
  folder("f1", "w1", "w1", "Projects");
  folder("f2", "w1", "f1", "2024");
  folder("f3", "w1", "f2", "Linked", "s9");

  EXPECT_EQ(targets(),
            (std::vector<IconTarget>{
                {root_ / "Acme", "org.icns"},
                {root_ / "Acme" / "Design", "workspace.icns"},
                {root_ / "Beta", "org.icns"},
                {root_ / "Beta" / "Ops", "workspace.icns"},
                {root_ / "Shared with me", "share.icns"},
                {root_ / "Shared with me" / "Client", "portal.icns"},
                {root_ / "Shared with me" / "Team", "share.icns"},
                {root_ / "Acme" / "Design" / "Projects" / "2024" / "Linked", "share.icns"},
            }));
}

// A name that is empty, is a dot or dot-dot, or holds a slash or a NUL must not become a path
// component. The bad name also drops what lies below it: f2 is named "Linked", which is fine, but
// its parent f1 is "..", so f2 gives no target either.
TEST_F(IconsTest, UnsafeNamesAreSkipped) {
  org("o1", "dots", "..");
  org("o2", "slash", "a/b");
  org("o3", "dot", ".");
  org("o4", "empty", "");
  // The explicit length 3 keeps the NUL and the "b"; built from the bare literal, the string would
  // end after "a".
  org("o5", "nul", std::string("a\0b", 3));
  org("o6", "ok", "Fine");
  workspace("w1", "ok", "../../etc");
  workspace("w2", "ok", "Good");
  share("s1", "..", "portal");
  share("s2", "x/../../y", "shared");
  folder("f1", "w2", "w2", "..");
  folder("f2", "w2", "f1", "Linked", "s9");
  folder("f3", "w2", "w2", "Up/../..", "s8");

  EXPECT_EQ(targets(), (std::vector<IconTarget>{
                           {root_ / "Fine", "org.icns"},
                           {root_ / "Fine" / "Good", "workspace.icns"},
                           {root_ / "Shared with me", "share.icns"},
                       }));
}

// Folder c has parent a, a has parent b, and b has parent a again, so the walk up never reaches w1
// and c must be dropped rather than loop. Design is a link to a folder beside the root, so neither
// the workspace nor Orphan below it may appear.
TEST_F(IconsTest, AncestorCycleAndSymlinkOutsideTheRootAreSkipped) {
  org("o1", "acme", "Acme");
  workspace("w1", "acme", "Design");
  folder("a", "w1", "b", "A");
  folder("b", "w1", "a", "B");
  folder("c", "w1", "a", "Linked", "s1");
  // Missing ancestor: the walk stops there and the folder goes below what was found; here
  // that is below the link that leads out of the root.
  folder("d", "w1", "nowhere", "Orphan", "s2");
  // The counterpart that must survive: its workspace is an ordinary path. The folder row goes in
  // before its workspace row, and the target is still found.
  folder("e", "w2", "w2", "Kept", "s3");
  workspace("w2", "acme", "Plain");
  fs::create_directories(root_ / "Acme");
  fs::create_directories(dir_ / "outside");
  fs::create_directory_symlink(dir_ / "outside", root_ / "Acme" / "Design");

  EXPECT_EQ(targets(), (std::vector<IconTarget>{
                           {root_ / "Acme", "org.icns"},
                           {root_ / "Acme" / "Plain", "workspace.icns"},
                           {root_ / "Shared with me", "share.icns"},
                           {root_ / "Acme" / "Plain" / "Kept", "share.icns"},
                       }));
}

// The rows give three targets: Acme, Gone and Shared with me. Two of these folders exist, so the
// attempt returns 2 and the summary splits 3 into 2 applied, 1 not found and 0 failed. A folder
// that is not there is skipped, not counted as a failure.
TEST_F(IconsTest, AttemptSetsIconsOfExistingFoldersAndCountsTheRest) {
  org("o1", "acme", "Acme");
  org("o2", "gone", "Gone");
  fs::create_directories(root_ / "Acme");
  fs::create_directories(root_ / "Shared with me");
  setter_->set_answer(true);

  EXPECT_EQ(apply_folder_icons_attempt(icons_, 1), 2u);
  const fs::path resources = bundle_ / "Contents/Resources";
  // Each recorded call is the image first and the folder second, in target order.
  EXPECT_EQ(setter_->calls(), (std::vector<std::pair<fs::path, fs::path>>{
                                  {resources / "org.icns", root_ / "Acme"},
                                  {resources / "share.icns", root_ / "Shared with me"}}));
  auto summary = capture_.find(log::Level::Info, kIconsTarget, "apply_folder_icons: summary");
  ASSERT_TRUE(summary) << capture_.dump();
  EXPECT_EQ(testing::LogCapture::field(*summary, "total"), "3");
  EXPECT_EQ(testing::LogCapture::field(*summary, "applied"), "2");
  EXPECT_EQ(testing::LogCapture::field(*summary, "skipped_not_found"), "1");
  EXPECT_EQ(testing::LogCapture::field(*summary, "failed"), "0");
  auto skipped = capture_.find(log::Level::Info, kIconsTarget,
                               "apply_folder_icons: target path does not exist — skipping");
  ASSERT_TRUE(skipped);
  EXPECT_EQ(testing::LogCapture::field(*skipped, "path"), (root_ / "Gone").string());
}

// Two different failures end in the same count. With a broken image the setter is not called at
// all; with a good image the setter is called and refuses.
TEST_F(IconsTest, UnloadableImageAndRefusedIconCountAsFailed) {
  fs::create_directories(root_ / "Shared with me");
  std::ofstream(bundle_ / "Contents/Resources/share.icns", std::ios::trunc) << "not an image";
  EXPECT_EQ(apply_folder_icons_attempt(icons_, 1), 0u);
  EXPECT_TRUE(capture_.contains(log::Level::Info, kIconsTarget,
                                "apply_folder_icons: failed to load icon image"));
  EXPECT_TRUE(setter_->calls().empty());

  // The broken file is still there, so without overwrite_existing the copy would throw.
  fs::copy_file(kShippedResources / "share.icns", bundle_ / "Contents/Resources/share.icns",
                fs::copy_options::overwrite_existing);
  setter_->set_answer(false);
  // Drops the first attempt's lines, so the summary found below belongs to the second one.
  capture_.clear();
  EXPECT_EQ(apply_folder_icons_attempt(icons_, 2), 0u);
  auto summary = capture_.find(log::Level::Info, kIconsTarget, "apply_folder_icons: summary");
  ASSERT_TRUE(summary);
  EXPECT_EQ(testing::LogCapture::field(*summary, "failed"), "1");
}

// The first attempt logs no retry line, so four attempts give three retries and the last entry,
// retries[2], is attempt 4. The delay_secs of 15 is logged although the wait set in SetUp is one
// millisecond: that field does not follow retry_delays.
TEST_F(IconsTest, RunMakesFourAttemptsEvenWithoutRootFolder) {
  system_->set_registered(false);
  apply_folder_icons(icons_);
  EXPECT_EQ(capture_.count(log::Level::Info, kIconsTarget,
                           "apply_folder_icons: no user-visible root URL — domain may not be "
                           "registered"),
            4u);
  const auto retries =
      capture_.all(log::Level::Info, kIconsTarget, "apply_folder_icons: retrying after delay");
  ASSERT_EQ(retries.size(), 3u);
  EXPECT_EQ(testing::LogCapture::field(retries[2], "attempt"), "4");
  EXPECT_EQ(testing::LogCapture::field(retries[2], "delay_secs"), "15");
}

// The stop is checked in the wait, not before the first attempt: one retry line is logged, then
// the wait ends at once and no second one follows.
TEST_F(IconsTest, TheApplicationsEndCutsTheRetryWaitsShort) {
  system_->set_registered(false);
  icons_.retry_delays = {std::chrono::hours(1), std::chrono::hours(1), std::chrono::hours(1)};
  icons_.stop.cancel();        // the application ends while the first attempt runs
  apply_folder_icons(icons_);  // returns instead of waiting three hours
  EXPECT_EQ(
      capture_.count(log::Level::Info, kIconsTarget, "apply_folder_icons: retrying after delay"),
      1u);
}

// The empty list of "url" calls shows that the connection is asked for before the root folder, so
// without one the system is not queried.
TEST_F(IconsTest, NoConnectionEndsTheAttempt) {
  icons_.connection = [] { return std::optional<db::PooledConnection>(); };
  EXPECT_EQ(apply_folder_icons_attempt(icons_, 1), 0u);
  EXPECT_TRUE(capture_.contains(log::Level::Warn, kIconsTarget,
                                "apply_folder_icons: could not get DB connection — will retry"));
  EXPECT_TRUE(system_->arguments_of("url").empty());
}

// The executables named here are never created; the answer depends on which folders exist around
// the path. The first check runs before Contents/Resources is made, hence nullopt. For the
// fallback, a/b/c/d/exe lies in a folder four levels below the one that holds KestroFileProvider,
// which is the farthest case that is still found.
TEST(AppResourcesPath, BundleThenDevelopmentFallback) {
  testing::TempDir dir;
  const fs::path exe = dir / "Kestro.app/Contents/MacOS/kestro-desktop";
  EXPECT_EQ(app_resources_path(exe), std::nullopt);
  fs::create_directories(dir / "Kestro.app/Contents/Resources");
  EXPECT_EQ(app_resources_path(exe), dir / "Kestro.app/Contents/Resources");

  fs::create_directories(dir / "KestroFileProvider/icons");
  EXPECT_EQ(app_resources_path(dir / "a/b/exe"), dir / "KestroFileProvider/icons");
  EXPECT_EQ(app_resources_path(dir / "a/b/c/d/exe"), dir / "KestroFileProvider/icons");
  EXPECT_EQ(app_resources_path(dir / "a/b/c/d/e/exe"), std::nullopt);  // five levels below
  EXPECT_EQ(app_resources_path(std::nullopt), std::nullopt);
}

// The build puts the four images into the bundle, where the application looks for them, and
// each one loads.
TEST(ShippedIcons, TheBundleHoldsTheFourFolderIconsAndEachLoads) {
  const auto resources =
      app_resources_path(fs::path(KESTRO_BUNDLE_DIR) / "Contents/MacOS/kestro-desktop");
  // Must be an ASSERT: the loop dereferences `resources`, which would be empty if no folder had
  // been found.
  ASSERT_EQ(resources, kShippedResources);
  for (const char* icon : {"org.icns", "workspace.icns", "share.icns", "portal.icns"}) {
    EXPECT_TRUE(pfp::image_loads(*resources / icon)) << icon;
  }
}

TEST(ImageCheck, OnlyImagesThatDecodeLoad) {
  testing::TempDir dir;
  std::ifstream shipped(kShippedResources / "org.icns", std::ios::binary);
  const std::string icon((std::istreambuf_iterator<char>(shipped)),
                         std::istreambuf_iterator<char>());
  // A shipped file that could not be opened would read as an empty string; stopping here keeps the
  // cases below from running on no data.
  ASSERT_GT(icon.size(), 100u);
  struct Case {
    std::string name;
    std::string contents;
    bool loads;
  };
  // The cut-short and head-only cases begin like a real icon set, so a check of the first bytes
  // would accept them; the whole image has to decode. The head is given with length 8 because its
  // NULs would otherwise end the string after "icns".
  const std::vector<Case> cases{
      {"icon set", icon, true},
      {"icon set cut short", icon.substr(0, icon.size() / 2), false},
      {"only the icon set's head", std::string("icns\0\0\0\x10", 8), false},
      {"empty", "", false},
      {"plain text", "plain text", false}};
  for (const Case& c : cases) {
    // The name "image" has no extension, so the result has to come from the contents.
    const fs::path file = dir.write_file("image", c.contents);
    EXPECT_EQ(pfp::image_loads(file), c.loads) << c.name;
  }
  // Loading is not limited to icon sets: a PNG passes too, while a missing file answers false.
  EXPECT_TRUE(pfp::image_loads(fs::path(KESTRO_APP_ICONS_DIR) / "32x32.png"));
  EXPECT_FALSE(pfp::image_loads(dir / "missing"));
}

}  // namespace
}  // namespace kestro::vfs::file_provider
