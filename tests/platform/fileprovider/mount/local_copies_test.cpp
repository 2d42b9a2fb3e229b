// The mount's read copies: the bound on their sizes evicts the least recently used copies that
// no open file holds (never the one just put), a replaced or dropped copy leaves the disk, and
// the setting of the bound.
#include "platform/fileprovider/mount/local_copies.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/files/temp_dir.h"

namespace kestro::platform::fileprovider::mount {
namespace {

namespace fs = std::filesystem;
using ::testing::UnorderedElementsAreArray;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

class LocalCopiesTest : public ::testing::Test {
 protected:
  // A file of `mib` MiB named `name`, put as the item `name`'s copy at version {1}.
  std::string put(LocalCopies& copies, const std::string& name, std::uint64_t mib = 1,
                  std::uint8_t version = 1) {
    const std::string path =
        temp_.write_file(name + "-" + std::to_string(version), std::string(mib * kMiB, 'x'))
            .string();
    copies.put(name, {version}, path, true);
    return path;
  }
  std::vector<std::string> on_disk() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(temp_.path()))
      out.push_back(entry.path().filename().string());
    return out;
  }

  testing::TempDir temp_;
};

TEST_F(LocalCopiesTest, TheLeastRecentlyUsedCopyThatNoOpenFileHoldsGoesFirst) {
  LocalCopies copies(3 * kMiB);
  const std::string a = put(copies, "a");
  put(copies, "b");
  copies.hold("a", a);  // a is open, and the most recently used
  put(copies, "c");
  put(copies, "d");  // 4 MiB: b, the least recently used, goes
  EXPECT_THAT(on_disk(), UnorderedElementsAreArray({"a-1", "c-1", "d-1"}));
  EXPECT_FALSE(copies.find("b", {1}));
  EXPECT_EQ(copies.bytes(), 3 * kMiB);

  put(copies, "e");  // a is held: c goes, although a was used before it
  EXPECT_THAT(on_disk(), UnorderedElementsAreArray({"a-1", "d-1", "e-1"}));
  EXPECT_EQ(copies.find("a", {1}), a);

  copies.let_go("a", a);
  put(copies, "f");  // a is free now and the oldest
  EXPECT_THAT(on_disk(), UnorderedElementsAreArray({"d-1", "e-1", "f-1"}));
  EXPECT_EQ(copies.size(), 3u);
}

TEST_F(LocalCopiesTest, ACopyLargerThanTheBoundStaysUntilItsFileIsClosed) {
  LocalCopies copies(2 * kMiB);
  put(copies, "small");
  const std::string big = put(copies, "big", 3);
  // The newest copy is spared (its reader is about to open it); the others make room.
  EXPECT_THAT(on_disk(), UnorderedElementsAreArray({"big-1"}));
  copies.hold("big", big);
  put(copies, "other");
  EXPECT_THAT(on_disk(), UnorderedElementsAreArray({"big-1", "other-1"}));
  copies.hold("big", big);  // a second reader: big is the most recently used now
  copies.let_go("big", big);
  EXPECT_TRUE(copies.find("big", {1}));
  // The last reader closed it: it goes, and the copy it would have pushed out stays.
  copies.let_go("big", big);
  EXPECT_THAT(on_disk(), UnorderedElementsAreArray({"other-1"}));
  EXPECT_EQ(copies.bytes(), kMiB);
}

TEST_F(LocalCopiesTest, AReplacedOrDroppedCopyLeavesTheDiskAndTheSameFileKeepsItsHolds) {
  LocalCopies copies(10 * kMiB);
  const std::string first = put(copies, "a", 1, 1);
  copies.hold("a", first);
  // The same file again (the fetch's own put, then the reader's) keeps the hold.
  copies.put("a", {1}, first, true);
  put(copies, "b", 9);
  put(copies, "c", 1);  // 11 MiB: b goes, a is held
  EXPECT_TRUE(copies.find("a", {1}));
  EXPECT_FALSE(copies.find("b", {1}));

  const std::string second = put(copies, "a", 1, 2);
  EXPECT_FALSE(copies.find("a", {1}));
  EXPECT_EQ(copies.find("a", {2}), second);
  EXPECT_FALSE(fs::exists(first));
  copies.let_go("a", first);  // the old file's reader: nothing to let go any more
  copies.drop("a");
  EXPECT_FALSE(fs::exists(second));
  EXPECT_EQ(copies.bytes(), kMiB);

  // A copy the mount does not own stays on disk; owned ones go with the copies.
  const std::string foreign = temp_.write_file("foreign", "x").string();
  {
    LocalCopies others;
    others.put("f", {1}, foreign, false);
    put(others, "g");
  }
  EXPECT_THAT(on_disk(), UnorderedElementsAreArray({"c-1", "foreign"}));
}

TEST(CacheSize, TheSettingIsBytesOrAUnitAndABadOneTakesTheDefault) {
  struct Case {
    const char* text;
    std::uint64_t bytes;  // 0: refused
  };
  for (const Case& c :
       {Case{"1048576", kMiB}, Case{"512M", 512 * kMiB}, Case{"3G", 3ULL << 30},
        Case{"2048K", 2 * kMiB}, Case{"1K", 0}, Case{"", 0}, Case{"12 M", 0}, Case{"5MB", 0},
        Case{"-5M", 0}, Case{"M", 0}, Case{"99999999999999999G", 0}, Case{"4T", 0}}) {
    auto parsed = parse_cache_size(c.text);
    if (c.bytes == 0) {
      EXPECT_FALSE(parsed) << c.text;
    } else {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message();
      EXPECT_EQ(*parsed, c.bytes) << c.text;
    }
  }

  testing::TempDir temp;
  std::vector<std::string> logged;
  const auto log = [&](std::string_view line) { logged.emplace_back(line); };
  ::setenv(std::string(kCacheSizeVariable).c_str(), "64M", 1);
  EXPECT_EQ(configured_cache_limit(temp.path(), log), 64 * kMiB);
  ::setenv(std::string(kCacheSizeVariable).c_str(), "lots", 1);
  const std::uint64_t fallback = configured_cache_limit(temp.path(), log);
  ::unsetenv(std::string(kCacheSizeVariable).c_str());
  EXPECT_EQ(configured_cache_limit(temp.path(), log), fallback);
  EXPECT_GE(fallback, kMiB);
  EXPECT_LE(fallback, kDefaultCacheLimit);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0], ::testing::HasSubstr("KESTRO_MOUNT_CACHE_SIZE cannot be used"));
}

}  // namespace
}  // namespace kestro::platform::fileprovider::mount
