// The app-group container under a temporary HOME, and owner-only atomic writes.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/log/level.h"
#include "path/app_group.h"
#include "path/owner_only.h"
#include "support/files/temp_dir.h"
#include "support/log_capture/log_capture.h"

namespace kestro::path {
namespace {

using kestro::testing::LogCapture;
using log::Level;

constexpr std::string_view kTarget = "kestro_desktop_lib::path";
constexpr std::string_view kWarning =
    "App group container not available — check entitlements for K4T7R2M9QZ.kestro.desktop";

// Gives the permission bits together with the setuid, setgid and sticky bits, and follows symbolic
// links because it uses stat. A path that can't be read gives 0, so a missing file fails a
// comparison with 0600 or 0700 without a check of its own.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

TEST(AppGroupTest, ContainerIsMadeOwnerOnlyUnderHome) {
  kestro::testing::TempHome home;
  const auto expected = home.path() / "Library" / "Group Containers" / "K4T7R2M9QZ.kestro.desktop";
  auto first = app_group_container_path();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, expected);
  EXPECT_EQ(mode_of(expected), 0700U);
  ::chmod(expected.c_str(), 0755);
  // The folder now exists with 0755, so this call must return the same path and also tighten a
  // folder it did not just create.
  EXPECT_EQ(app_group_container_path(), first);
  EXPECT_EQ(mode_of(expected), 0700U);
}

TEST(AppGroupTest, UnavailableContainerWarnsOncePerCall) {
  kestro::testing::TempHome home;
  LogCapture capture;
  // The null entry stands for an unset HOME, which setenv can't express; the other two are set but
  // name no absolute folder.
  const char* bad_homes[] = {nullptr, "", "relative/home"};
  for (const char* value : bad_homes) {
    if (value == nullptr) {
      ::unsetenv("HOME");
    } else {
      ::setenv("HOME", value, 1);
    }
    EXPECT_EQ(app_group_container_path(), std::nullopt);
  }
  // A file where the container's parent folder should be.
  ::setenv("HOME", home.path().c_str(), 1);
  // HOME is valid again here, so the failure has to come from the file system: no folder can be
  // made below a regular file.
  std::ofstream(home.path() / "Library") << "x";
  EXPECT_EQ(app_group_container_path(), std::nullopt);
  // Three bad homes and one blocked folder make four failing calls, with one warning each.
  EXPECT_EQ(capture.count(Level::Warn, kTarget, kWarning), 4U) << capture.dump();
}

TEST(OwnerOnlyTest, AtomicWriteReplacesWithMode0600AndLeavesNoTemporaryFile) {
  kestro::testing::TempDir dir;
  const auto file = dir / "auth.json";
  // With an empty umask nothing is masked out, so the 0600 checked below has to come from the
  // write itself.
  const mode_t old_umask = ::umask(0);
  ASSERT_TRUE(write_file_atomically(file, "first"));
  ::umask(old_umask);
  EXPECT_EQ(dir.read_file("auth.json"), "first");
  EXPECT_EQ(mode_of(file), 0600U);

  ::chmod(file.c_str(), 0644);
  // 1 MiB over a file just widened to 0644: the replacement must bring its own mode, not take over
  // the old one.
  const std::string big(1 << 20, 'x');
  ASSERT_TRUE(write_file_atomically(file, big));
  EXPECT_EQ(dir.read_file("auth.json"), big);
  EXPECT_EQ(mode_of(file), 0600U);
  ASSERT_TRUE(write_file_atomically(file, ""));
  EXPECT_EQ(dir.read_file("auth.json"), "");

  // Three writes have gone to the same name, so a leftover temporary file would raise this count
  // above one.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 1U);
}

// Lowers the process's file size limit for its lifetime, so a write past `bytes` fails with
// EFBIG (the signal that would end the process is ignored meanwhile).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    saved_ok_ = ::getrlimit(RLIMIT_FSIZE, &saved_) == 0;
    // Ignored before the limit is lowered, so that no write can meet the new limit while the
    // signal still has its default action.
    saved_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    // Only the soft limit changes. The hard limit stays, which lets an unprivileged process raise
    // the soft one back in the destructor.
    lowered.rlim_cur = bytes;
    applied_ = saved_ok_ && ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  }
  ~FileSizeLimit() {
    // The limit goes back before the handler does; in the other order, a write in between could
    // still raise the signal with its old action. Nothing is restored if the limit was never
    // lowered.
    if (applied_) ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, saved_handler_);
  }
  // A copy would restore the limit and the handler a second time when it ends.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool applied() const { return applied_; }

 private:
  rlimit saved_{};
  bool saved_ok_ = false;
  bool applied_ = false;
  void (*saved_handler_)(int) = SIG_DFL;
};

TEST(OwnerOnlyTest, AWriteThatFailsHalfwayLeavesTheOldContentsWhole) {
  kestro::testing::TempDir dir;
  const auto file = dir / "auth.json";
  const std::string old_contents(64, 'o');
  ASSERT_TRUE(write_file_atomically(file, old_contents));

  // Declared outside the block so that the result outlives the limit, which covers the whole
  // process and should be lifted before the checks run.
  Status failed = ok();
  {
    FileSizeLimit limit(4096);
    ASSERT_TRUE(limit.applied());
    // 65536 bytes against a limit of 4096: the start of the new contents fits and the rest does
    // not, so the write fails partway rather than at once.
    failed = write_file_atomically(file, std::string(1 << 16, 'n'));
  }
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("File too large"), std::string::npos)
      << failed.error().message();
  EXPECT_EQ(dir.read_file("auth.json"), old_contents);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  // The failing path has to remove its temporary file too, not only the successful one.
  EXPECT_EQ(names, std::vector<std::string>{"auth.json"});
}

TEST(OwnerOnlyTest, AReaderOfTheOldFileKeepsReadingTheOldContents) {
  kestro::testing::TempDir dir;
  const auto file = dir / "auth.json";
  ASSERT_TRUE(write_file_atomically(file, "old contents"));
  // Opened before the second write and read only after it. The open descriptor stays with the old
  // file when another is renamed over its name; truncating in place would show the reader new
  // bytes.
  std::ifstream reader(file, std::ios::binary);
  ASSERT_TRUE(reader);

  ASSERT_TRUE(write_file_atomically(file, "new contents, longer than the old"));

  std::ostringstream seen_buffer;
  seen_buffer << reader.rdbuf();
  const std::string seen = std::move(seen_buffer).str();
  EXPECT_EQ(seen, "old contents");
  EXPECT_EQ(dir.read_file("auth.json"), "new contents, longer than the old");
}

TEST(OwnerOnlyTest, FailuresAreErrorsAndLoseNothing) {
  kestro::testing::TempDir dir;
  auto missing = write_file_atomically(dir / "no-such-folder" / "f", "x");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("No such file or directory"), std::string::npos);

  // Renaming over a folder fails; the folder and its content stay.
  dir.write_file("taken/inside", "kept");
  auto over_dir = write_file_atomically(dir / "taken", "x");
  EXPECT_FALSE(over_dir);
  EXPECT_EQ(dir.read_file("taken/inside"), "kept");

  dir.write_file("plain", "x");
  EXPECT_FALSE(ensure_private_dir(dir / "plain"));
  // Neither "a" nor "b" exists yet, so the missing parent has to be made as well.
  ASSERT_TRUE(ensure_private_dir(dir / "a" / "b"));
  EXPECT_EQ(mode_of(dir / "a" / "b"), 0700U);

  // A link in the folder's place is refused; the folder it names keeps its mode.
  std::filesystem::create_directory(dir / "shared");
  std::filesystem::permissions(dir / "shared", std::filesystem::perms(0755));
  std::filesystem::create_directory_symlink(dir / "shared", dir / "linked");
  // A link to nothing looks absent to a check that follows links, and creating through it could
  // make "nowhere"; the last check of this test rules that out.
  std::filesystem::create_directory_symlink(dir / "nowhere", dir / "dangling");
  for (const char* name : {"linked", "dangling"}) {
    const Status refused = ensure_private_dir(dir / name);
    ASSERT_FALSE(refused) << name;
    EXPECT_NE(refused.error().message().find("symbolic link"), std::string::npos) << name;
    EXPECT_TRUE(std::filesystem::is_symlink(dir / name)) << name;
  }
  EXPECT_EQ(mode_of(dir / "shared"), 0755U);
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
}

TEST(OwnerOnlyTest, ReadingNeverFollowsASymbolicLink) {
  kestro::testing::TempDir dir;
  dir.write_file("plain", "signed in");
  std::filesystem::create_symlink(dir / "plain", dir / "link");
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  std::filesystem::create_directory(dir / "folder");
  // Nobody opens the writing end, so a plain blocking open for reading would hang here. The
  // expected result is an immediate 0 with empty contents.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const std::pair<const char*, int> cases[] = {
      {"plain", 0},        {"missing", ENOENT}, {"link", ELOOP},
      {"dangling", ELOOP}, {"folder", EISDIR},  {"fifo", 0},
  };
  for (const auto& [name, error] : cases) {
    // Filled beforehand to show that each case replaces the string: every one but "plain" must
    // leave it empty, the failing ones included.
    std::string contents = "old";
    EXPECT_EQ(read_file_no_follow(dir / name, contents), error) << name;
    EXPECT_EQ(contents, std::string_view(name) == "plain" ? "signed in" : "") << name;
  }
}

TEST(OwnerOnlyTest, ReadingEndsAtItsLimit) {
  kestro::testing::TempDir dir;
  dir.write_file("ten", "0123456789");
  std::string contents;
  EXPECT_EQ(read_file_no_follow(dir / "ten", contents, 10), 0);
  EXPECT_EQ(contents, "0123456789");
  // The limit is inclusive: ten bytes pass with 10 and fail with 9. On failure the string is
  // emptied, so it holds neither the earlier result nor the first nine bytes.
  EXPECT_EQ(read_file_no_follow(dir / "ten", contents, 9), EFBIG);
  EXPECT_EQ(contents, "");
  // A source without end stops at the limit too.
  EXPECT_EQ(read_file_no_follow("/dev/zero", contents, 1 << 20), EFBIG);
  // The device never reports an end, so only counting the bytes read can stop this, and what was
  // read up to then is dropped.
  EXPECT_EQ(contents, "");
}

}  // namespace
}  // namespace kestro::path
