// The clean-up of old log files at start.
#include "logging/log_cleanup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "logging/log_level.h"
#include "support/files/temp_dir.h"
#include "support/log_capture/log_capture.h"

namespace kestro::logging {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Builds folders of files with chosen modification times, runs the clean-up with an explicit
// current time and looks at what is left on disk. A file's age comes from its modification time,
// not from the date in its name. The times are cut to whole seconds, and a link's own time would
// be set rather than its target's.
void set_mtime(const std::filesystem::path& path, Clock::time_point time) {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch());
  struct timespec times[2];
  times[0].tv_sec = since_epoch.count();
  times[0].tv_nsec = 0;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

struct Entry {
  const char* name;
  std::chrono::seconds age;  // negative: in the future
  bool folder;
  bool kept;
};

TEST(LogCleanupTest, RemovesOnlyLogFilesOlderThanThirtyDays) {
  testing::TempDir dir;
  testing::LogCapture capture;
  // Whole seconds, because set_mtime drops fractions: otherwise the file of exactly 30 days would
  // become up to a second older and cross the limit.
  const Clock::time_point now = std::chrono::floor<std::chrono::seconds>(Clock::now());
  // The limit is exclusive: 30 days stay, 30 days and 1 second go. "archive.log.gz" stays since
  // its last extension is not ".log", and "old.log" because it is a folder.
  const Entry entries[] = {
      {"kestro.2026-10-01.log", 31 * 24h, false, false},
      {"kestro.2026-10-02.log", 30 * 24h + 1s, false, false},
      {"kestro.2026-10-03.log", 30 * 24h, false, true},
      {"kestro.2026-11-20.log", 24h, false, true},
      {"kestro.2027-01-01.log", -24h, false, true},
      {"notes.txt", 90 * 24h, false, true},
      {"archive.log.gz", 90 * 24h, false, true},
      {"old.log", 90 * 24h, true, true},
  };
  for (const Entry& entry : entries) {
    const std::filesystem::path path = dir / entry.name;
    if (entry.folder) {
      std::filesystem::create_directory(path);
    } else {
      dir.write_file(entry.name, "{}\n");
    }
    set_mtime(path, now - entry.age);
  }

  cleanup_old_log_files(dir.path(), now);

  for (const Entry& entry : entries) {
    EXPECT_EQ(std::filesystem::exists(dir / entry.name), entry.kept) << entry.name;
  }
  auto deleted = capture.all(log::Level::Info, kLoggingTarget, "Deleting old log file");
  ASSERT_EQ(deleted.size(), 2u);
  // Position 0 means the logged name starts with the folder, so it is the full path.
  EXPECT_EQ(testing::LogCapture::field(deleted[0], "file").value_or("").find(dir.path().string()),
            0u);
}

TEST(LogCleanupTest, FollowsLinksAndIgnoresAMissingFolder) {
  testing::TempDir dir;
  const Clock::time_point now = Clock::now();
  const auto target = dir.write_file("elsewhere/kestro.2025-01-01.log", "{}\n");
  // The link made below is new; only its target's 60 days make it old enough to remove.
  set_mtime(target, now - 60 * 24h);
  std::filesystem::create_directory(dir / "logs");
  std::filesystem::create_symlink(target, dir / "logs/linked.log");
  cleanup_old_log_files(dir / "logs", now);
  // The link is an old regular log file when followed; deleting removes the link itself.
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "logs/linked.log"));
  EXPECT_TRUE(std::filesystem::exists(target));

  cleanup_old_log_files(dir / "missing", now);  // no folder: nothing happens, no failure
}

}  // namespace
}  // namespace kestro::logging
