/*
 * Exercises the helpers on the real file system and the real environment of the process. The
 * objects live in an inner block, so the checks after it see what their destructors left behind.
 */
#include "support/files/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

namespace kestro::testing {
namespace {

TEST(TempDir, IsFreshAndRemovedWithEverythingInside) {
  std::filesystem::path kept;
  {
    TempDir a;
    TempDir b;
    // Both folders exist at this moment, so the names must differ while in use together.
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(std::filesystem::is_directory(a.path()));
    EXPECT_TRUE(std::filesystem::is_empty(a.path()));
    // Two levels deep: `write_file` has to create the parents, and once "nested" loses its write
    // permission, "deeper" cannot be removed from it until the destructor gives that permission
    // back.
    a.write_file("nested/deeper/file.txt", "contents");
    EXPECT_EQ(a.read_file("nested/deeper/file.txt"), "contents");
    // A read-only folder left behind must not keep the folder alive.
    std::filesystem::permissions(
        a / "nested", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    // Copied out, since `a` is gone when the path is checked.
    kept = a.path();
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(TempHome, PointsHomeAndXdgFoldersInsideAndRestoresThem) {
  ::setenv("HOME", "/original/home", 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("XDG_CACHE_HOME", "/original/cache", 1);
  // Of the variables prepared above, two have a value and one is unset, so both branches of the
  // restoring are covered.
  std::filesystem::path root;
  {
    TempHome home;
    root = home.path();
    EXPECT_EQ(std::getenv("HOME"), root.string());
    EXPECT_EQ(std::getenv("XDG_CONFIG_HOME"), (root / ".config").string());
    EXPECT_EQ(std::getenv("XDG_DATA_HOME"), (root / ".local" / "share").string());
    EXPECT_EQ(std::getenv("XDG_CACHE_HOME"), (root / ".cache").string());
    EXPECT_EQ(std::getenv("XDG_STATE_HOME"), (root / ".local" / "state").string());
    EXPECT_TRUE(std::filesystem::is_directory(root / ".config"));
    auto runtime = std::filesystem::status(root / ".runtime").permissions();
    // The mask keeps the nine permission bits, which must be exactly 0700: access for group or
    // others would fail the test.
    EXPECT_EQ(runtime & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  }
  EXPECT_STREQ(std::getenv("HOME"), "/original/home");
  EXPECT_EQ(std::getenv("XDG_CONFIG_HOME"), nullptr);
  EXPECT_STREQ(std::getenv("XDG_CACHE_HOME"), "/original/cache");
  EXPECT_FALSE(std::filesystem::exists(root));
}

}  // namespace
}  // namespace kestro::testing
