// The folder as a user has it when its extension dies in the middle of a copy by a program that
// writes by path: the program gets errors and writes nothing to the local disk below the mount,
// the mount comes back by itself (the supervisor's restart, or the next start of the
// application after both processes were killed), and every file whose close() returned 0
// reaches the service once, through the paced queue as the application runs it.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/fileprovider/mount/stale_mount.h"
#include "support/files/entries_below.h"
#include "support/programs/path_writer.h"
#include "support/user_world/user_world.h"

namespace kestro::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::Each;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* kCopyFolder = "Acme Studio/Design/Project 1";
constexpr const char* kCopyFolderAtService = "Project 1";

class FolderOutage : public UserWorld {
 protected:
  void SetUp() override {
    UserWorld::SetUp();
    if (IsSkipped()) return;
    fs::create_directories(mount_dir());
  }

  // The names in the folder below the mount now: what lands below it shows there.
  std::vector<std::string> below() const { return entries_below(mount_dir()); }

  // Starts the copy and kills the extension once a few files are closed.
  void copy_until_killed(PathWriter& writer) {
    ASSERT_TRUE(eventually([&] { return writer.closed_count() >= 4; }, 60s));
    ASSERT_NO_FATAL_FAILURE(kill_extension());
  }

  static void expect_refused_by_the_dead_mount(const PathWriter& writer) {
    EXPECT_TRUE(writer.gave_up()) << writer.errors().size() << " error(s)";
    EXPECT_THAT(writer.errors(), Each(AnyOf(Eq(ENOTCONN), Eq(ECONNABORTED), Eq(EIO))));
  }

  void expect_each_arrives_once(const std::map<std::string, std::string>& files) {
    ASSERT_FALSE(files.empty());
    EXPECT_TRUE(eventually(
        [&] {
          for (const auto& [name, bytes] : files)
            if (service_contents("ws-design", std::string(kCopyFolderAtService) + "/" + name) !=
                bytes)
              return false;
          return true;
        },
        10min))
        << extension_log();
    for (const auto& [name, bytes] : files) EXPECT_EQ(uploads_of(name), 1u) << name;
  }

  void expect_nothing_below() {
    EXPECT_THAT(below(), IsEmpty());
    EXPECT_EQ(mode_below(mount_dir()), 0500u);
    EXPECT_FALSE(fs::exists(mount_dir().parent_path() / "Recovered from Kestro"));
  }
};

TEST_F(FolderOutage, AKillOfTheExtensionMidCopyFailsTheCopyAndTheMountComesBackByItself) {
  ASSERT_NO_FATAL_FAILURE(launch_mounted());
  PathWriter writer(at(kCopyFolder));
  ASSERT_NO_FATAL_FAILURE(copy_until_killed(writer));
  ASSERT_TRUE(eventually([&] { return writer.gave_up(); }, 60s));
  writer.finish();
  expect_refused_by_the_dead_mount(writer);
  EXPECT_TRUE(wait_mounted()) << app_output() << extension_log();
  expect_nothing_below();
  expect_each_arrives_once(writer.closed());
}

TEST_F(FolderOutage, AKillOfBothProcessesMidCopyLeavesADeadMountThatTheNextStartMountsAgain) {
  ASSERT_NO_FATAL_FAILURE(launch_mounted());
  PathWriter writer(at(kCopyFolder));
  ASSERT_NO_FATAL_FAILURE(copy_until_killed(writer));
  kill_app();  // before its supervisor starts the extension again
  ASSERT_TRUE(eventually([&] { return writer.gave_up(); }, 60s));
  writer.finish();
  expect_refused_by_the_dead_mount(writer);
  EXPECT_TRUE(platform::fileprovider::mount::answers_not_connected(mount_dir()));

  // The next start registers the domain over the dead mount; its extension detaches it, mounts
  // again and hands over the journal of the dead mount.
  ASSERT_NO_FATAL_FAILURE(launch_mounted());
  EXPECT_THAT(app_output(), Not(HasSubstr("Failed to auto-register File Provider domain")));
  expect_nothing_below();
  expect_each_arrives_once(writer.closed());
}

}  // namespace
}  // namespace kestro::testing
