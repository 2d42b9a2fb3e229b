// The folder below a mount, without a mount: right before the mount it is replaced by a fresh
// folder, so that a program that watched or held it (a file manager opened before the mount)
// sees it deleted and finds the mount at the path; what landed in it is moved aside first; the
// fresh folder is the one sealed after the mount.
#include "platform/fileprovider/mount/mount_point.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/files/temp_dir.h"

namespace kestro::platform::fileprovider::mount {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct stat status_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path << ": " << std::strerror(errno);
  return status;
}

// The inotify events of one watch, as a program watching the folder gets them.
class FolderWatch {
 public:
  explicit FolderWatch(const fs::path& folder)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
        watch_(::inotify_add_watch(fd_, folder.c_str(), IN_ALL_EVENTS)) {}
  ~FolderWatch() { ::close(fd_); }
  bool watching() const { return fd_ >= 0 && watch_ >= 0; }
  // Whether the events so far include the folder's own deletion.
  bool saw_deleted() const {
    alignas(inotify_event) char buffer[4096];
    bool deleted = false;
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((event->mask & IN_DELETE_SELF) != 0) deleted = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return deleted;
  }

 private:
  int fd_;
  int watch_;
};

class MountPointTest : public ::testing::Test {
 protected:
  fs::path folder() const { return cloud_ / "Kestro"; }
  std::vector<std::string> cloud_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(cloud_))
      names.push_back(entry.path().filename().string());
    return names;
  }

  kestro::testing::TempDir temp_;
  fs::path cloud_ = temp_.path() / "Library" / "CloudStorage";
};

TEST_F(MountPointTest, TheFolderIsReplacedRightBeforeTheMountAndItsWatchersSeeItDeleted) {
  fs::create_directories(folder());
  FolderWatch watch(folder());
  ASSERT_TRUE(watch.watching()) << std::strerror(errno);
  const int held = ::open(folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  const ino_t before = status_of(folder()).st_ino;

  Result<MountPoint> point = MountPoint::prepare(folder());
  ASSERT_TRUE(point) << point.error().chain();
  EXPECT_FALSE(watch.saw_deleted());  // the checks change nothing
  ASSERT_TRUE(point->before_mount());
  const struct stat fresh = status_of(folder());
  EXPECT_NE(fresh.st_ino, before);
  EXPECT_TRUE(S_ISDIR(fresh.st_mode));
  EXPECT_EQ(fresh.st_mode & 07777, 0700u);
  struct stat old {};
  ASSERT_EQ(::fstat(held, &old), 0);
  EXPECT_EQ(old.st_nlink, 0u);  // the folder the program held is gone
  // A watch hears of the deletion once nothing holds the folder any more (as a file manager's
  // watch, which holds no descriptor of it).
  ::close(held);
  EXPECT_TRUE(watch.saw_deleted());
  // No hidden name stays beside it.
  EXPECT_THAT(cloud_entries(), ElementsAre("Kestro"));

  point->after_mount();
  EXPECT_THAT(point->problems(), IsEmpty());
  EXPECT_EQ(status_of(folder()).st_ino, fresh.st_ino);
  EXPECT_EQ(status_of(folder()).st_mode & 07777, 0500u);
  // A second mount (after an unmount) replaces the sealed folder in its turn.
  ASSERT_TRUE(point->before_mount());
  EXPECT_NE(status_of(folder()).st_ino, fresh.st_ino);
  EXPECT_EQ(status_of(folder()).st_mode & 07777, 0700u);
}

TEST_F(MountPointTest, WhatLandsInTheFolderBeforeTheReplacementIsMovedAsideFirst) {
  fs::create_directories(folder());
  Result<MountPoint> point = MountPoint::prepare(folder());
  ASSERT_TRUE(point) << point.error().chain();
  std::ofstream(folder() / "late.txt") << "written as the mount came up";
  ASSERT_TRUE(point->before_mount());
  EXPECT_TRUE(fs::is_empty(folder()));
  ASSERT_EQ(point->set_aside().size(), 1u);
  std::ifstream kept(point->set_aside()[0] / "late.txt");
  std::string text;
  std::getline(kept, text);
  EXPECT_EQ(text, "written as the mount came up");
  EXPECT_THAT(point->problems(), IsEmpty());
}

TEST_F(MountPointTest, ALeftoverFreshFolderIsTakenAndAFullOneLeavesTheFolderInPlace) {
  fs::create_directories(folder());
  const fs::path fresh = cloud_ / fresh_folder_name(folder());
  EXPECT_EQ(fresh.filename().string().rfind("Kestro", 0), std::string::npos)
      << "the application takes names beginning with the domain's for its folder";
  fs::create_directories(fresh);  // a crash in the middle of a replacement
  {
    Result<MountPoint> point = MountPoint::prepare(folder());
    ASSERT_TRUE(point) << point.error().chain();
    ASSERT_TRUE(point->before_mount());
    EXPECT_THAT(cloud_entries(), ElementsAre("Kestro"));
  }
  // One that holds something is never removed: the folder is opened to the mount as it is.
  fs::create_directories(fresh / "kept");
  ASSERT_EQ(::chmod(folder().c_str(), 0500), 0);
  const ino_t before = status_of(folder()).st_ino;
  Result<MountPoint> point = MountPoint::prepare(folder());
  ASSERT_TRUE(point) << point.error().chain();
  ASSERT_TRUE(point->before_mount());
  EXPECT_EQ(status_of(folder()).st_ino, before);
  EXPECT_EQ(status_of(folder()).st_mode & 07777, 0700u);
  EXPECT_TRUE(fs::exists(fresh / "kept"));
  ASSERT_EQ(point->problems().size(), 1u);
  EXPECT_THAT(point->problems()[0], ::testing::HasSubstr("is mounted over as it is"));
}

}  // namespace
}  // namespace kestro::platform::fileprovider::mount
