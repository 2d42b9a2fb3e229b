// The mount and domain commands through the dispatcher, on the recording File Provider system.
#include "commands/mount/mount.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "commands/support/command_fixture.h"

namespace kestro::commands {
namespace {

namespace fs = std::filesystem;
using platform::fileprovider::Behaviour;
using platform::fileprovider::ProviderError;
using platform::fileprovider::Reply;
using ::testing::StartsWith;

class MountTest : public testing::CommandFixture {
 protected:
  // The system's own folder lookup fails unless a test changes it, so the tests start on the
  // fallback, a search of the CloudStorage folder.
  MountTest() { system_->set_user_visible_url(Behaviour{Reply::Fail, {}}, std::nullopt); }
  // finish() runs here and again in the base fixture's destructor, so it has to tolerate repeated
  // calls.
  ~MountTest() override { finish(); }

  fs::path cloud() const { return home_ / "Library" / "CloudStorage"; }

  // The mount state's path, or "" when it is not `Mounted`.
  std::string mounted_path() {
    // The state is either the plain string "Unmounted" or an object holding mount_path and
    // mounted_at under the key "Mounted", so the type is checked before the key is looked up.
    const testing::CallAnswer state = call("get_mount_state");
    const json::Value* mounted = state.value.is_object() ? state.value.find("Mounted") : nullptr;
    return mounted ? mounted->find("mount_path")->as_string() : std::string();
  }
};

TEST_F(MountTest, TheStateStartsUnmountedAndMountingStoresTheFolderAndTime) {
  EXPECT_EQ(call("get_mount_state").json, "\"Unmounted\"");
  EXPECT_EQ(call("get_mount_path_preference").json, "null");

  ASSERT_EQ(call("mount_filesystem").json, "null");
  // CloudStorage holds no Kestro folder yet, so the stored path is a default whose tilde stays
  // unexpanded.
  EXPECT_EQ(mounted_path(), "~/Library/CloudStorage/Kestro");
  EXPECT_EQ(system_->arguments_of("add"), std::vector<std::string>{"kestro.sync"});

  // A later mount finds the folder the system made, and replaces path and time.
  fs::create_directories(cloud() / "Kestro-Acme");
  clock_.advance(std::chrono::seconds(5));
  ASSERT_EQ(call("mount_filesystem").json, "null");
  EXPECT_EQ(mounted_path(), (cloud() / "Kestro-Acme").string());
  const std::string at =
      call("get_mount_state").value.find("Mounted")->find("mounted_at")->as_string();
  EXPECT_THAT(at, ::testing::EndsWith("Z"));
}

TEST_F(MountTest, TheFolderIsTheFirstKestroDirectoryNotALinkNorAFile) {
  // Four near misses come first: a lower-case name, a different name, a regular file and a link to
  // a directory. The answer must still be null, so the name match is case-sensitive and the entry
  // has to be a real directory.
  fs::create_directories(cloud() / "kestro-lower");
  fs::create_directories(cloud() / "Other");
  std::ofstream(cloud() / "KestroFile") << "x";
  fs::create_directories(home_ / "elsewhere");
  fs::create_directory_symlink(home_ / "elsewhere", cloud() / "KestroLink");
  EXPECT_EQ(call("get_mount_path_preference").json, "null");
  fs::create_directories(cloud() / "Kestro");
  EXPECT_EQ(call("get_mount_path_preference").value, json::Value((cloud() / "Kestro").string()));

  // The system's own answer comes first.
  system_->set_user_visible_url(Behaviour{}, std::string("/Volumes/Kestro-root"));
  EXPECT_EQ(call("get_mount_path_preference").value, json::Value("/Volumes/Kestro-root"));
}

TEST_F(MountTest, WithoutHomeAndWithoutTheSystemsAnswerThereIsNoFolder) {
  // The folder exists, so the null answer below comes from the missing HOME and not from an empty
  // search.
  fs::create_directories(cloud() / "Kestro");
  // The value is copied because the pointer from getenv may not survive unsetenv. HOME is put back
  // before the check, so the teardown sees it again.
  const std::string home = std::getenv("HOME");
  ::unsetenv("HOME");
  const testing::CallAnswer answer = call("get_mount_path_preference");
  ::setenv("HOME", home.c_str(), 1);
  EXPECT_EQ(answer.json, "null");
}

TEST_F(MountTest, FailuresLeaveTheStateAndAnswerTheirTexts) {
  system_->set_add(
      Behaviour{Reply::Fail, ProviderError{"disk full", "NSFileProviderErrorDomain", -1}});
  EXPECT_THAT(call("mount_filesystem").error(), StartsWith("Failed to add File Provider domain"));
  // The state becomes Mounted only after the registration has succeeded.
  EXPECT_EQ(call("get_mount_state").json, "\"Unmounted\"");

  system_->set_add(Behaviour{});
  ASSERT_EQ(call("mount_filesystem").json, "null");
  system_->set_remove(
      Behaviour{Reply::Fail, ProviderError{"busy", "NSFileProviderErrorDomain", -2}});
  EXPECT_THAT(call("unmount_filesystem").error(),
              StartsWith("Failed to remove File Provider domain"));
  // A failed removal keeps the old mount state, path included, so the unmount can be tried again.
  EXPECT_NE(mounted_path(), "");

  // The mount above already recorded an "add"; without clearing, the check for no registration
  // below would find it.
  system_->clear_calls();
  EXPECT_THAT(call("reset_file_provider_domain").error(),
              StartsWith("Failed to remove File Provider domain"));
  EXPECT_TRUE(system_->arguments_of("add").empty());  // no registration after a failed removal

  system_->set_remove(Behaviour{});
  ASSERT_EQ(call("unmount_filesystem").json, "null");
  EXPECT_EQ(call("get_mount_state").json, "\"Unmounted\"");
}

TEST_F(MountTest, AResetRegistersAgainAndReimportsAfterItAnswered) {
  ASSERT_EQ(call("reset_file_provider_domain").json, "null");
  // The reimport runs in a task after the command has answered, so the recording is complete only
  // once the tasks are idle.
  EXPECT_TRUE(app().tasks().wait_until_idle(std::chrono::seconds(10)));
  const auto calls = system_->calls();
  std::vector<std::string> operations;
  for (const auto& c : calls) {
    if (c.operation == "add" || c.operation == "remove" || c.operation == "reimport") {
      operations.push_back(c.operation);
    }
  }
  // Stops the test before operations[0] and back() could read an empty list. Three is the minimum,
  // one each of remove, add and reimport; further removals or registrations may stand between the
  // first and the last.
  ASSERT_GE(operations.size(), 3u);
  EXPECT_EQ(operations[0], "remove");
  EXPECT_NE(std::find(operations.begin(), operations.end(), "add"), operations.end());
  EXPECT_EQ(operations.back(), "reimport");
  EXPECT_EQ(call("get_mount_state").json, "\"Unmounted\"");
}

TEST_F(MountTest, WithoutTheExtensionMountFailsAndUnmountSucceeds) {
  // Taking the plug-ins out of the test's bundle is what makes the extension missing.
  fs::remove_all(bundle_ / "Contents/PlugIns");
  EXPECT_THAT(call("mount_filesystem").error(), StartsWith("File Provider extension not found."));
  // The extension is looked for before the system is contacted, so not even a failed call is
  // recorded.
  EXPECT_TRUE(system_->calls().empty());
  EXPECT_EQ(call("unmount_filesystem").json, "null");
  EXPECT_EQ(call("reset_file_provider_domain").json, "null");
  EXPECT_EQ(call("get_mount_state").json, "\"Unmounted\"");
  // Called directly, not through the dispatcher, so there is no answer to check; only the
  // unchanged state shows the outcome.
  auto_register_file_provider_domain(app());
  EXPECT_EQ(call("get_mount_state").json, "\"Unmounted\"");
}

TEST_F(MountTest, TheMountPathCannotBeChosenAndClearingDoesNothing) {
  EXPECT_EQ(call("select_mount_path").error(),
            "Mount path is managed by macOS File Provider and cannot be changed");
  EXPECT_EQ(call("clear_mount_path_preference").json, "null");
  EXPECT_EQ(call("get_mount_state").json, "\"Unmounted\"");
}

}  // namespace
}  // namespace kestro::commands
