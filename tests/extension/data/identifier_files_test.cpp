/*
 * Checks two ways of remembering identifiers: files that are read once and removed, and a set of
 * containers kept in memory. take_pending_identifiers returns the lines of a leftover
 * ".processing" file and then those of the named file, and leaves neither behind. The set is
 * shared by the whole process, so its contents outlive a test unless they are reset.
 */
#include "extension/data/identifier_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/files/temp_dir.h"

namespace kestro::extension {
namespace {

using ::testing::ElementsAre;

TEST(TakePendingIdentifiers, MissingFilesGiveNothingAndCreateNothing) {
  kestro::testing::TempDir dir;
  EXPECT_TRUE(take_pending_identifiers(dir.path(), "resolved_temps").empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "resolved_temps"));
  EXPECT_FALSE(std::filesystem::exists(dir / "resolved_temps.processing"));
}

TEST(TakePendingIdentifiers, SkipsEmptyLinesDropsCarriageReturnsKeepsSpaces) {
  kestro::testing::TempDir dir;
  // Five lines give four entries: the empty second one is skipped, "b\r" becomes "b", "  c " keeps
  // its spaces, and "last" counts without a closing newline.
  dir.write_file("resolved_temps", "a\n\nb\r\n  c \nlast");
  EXPECT_THAT(take_pending_identifiers(dir.path(), "resolved_temps"),
              ElementsAre("a", "b", "  c ", "last"));
  EXPECT_FALSE(std::filesystem::exists(dir / "resolved_temps"));
  EXPECT_TRUE(take_pending_identifiers(dir.path(), "resolved_temps").empty());
}

TEST(TakePendingIdentifiers, ALeftoverClaimComesFirstAndBothFilesGo) {
  kestro::testing::TempDir dir;
  // Stands for a claim that an earlier call did not finish. Its x comes before y, and the second x
  // stays, as duplicates are not folded.
  dir.write_file("deleted_identifiers.processing", "x\n");
  dir.write_file("deleted_identifiers", "y\nx\n");
  EXPECT_THAT(take_pending_identifiers(dir.path(), "deleted_identifiers"),
              ElementsAre("x", "y", "x"));
  EXPECT_FALSE(std::filesystem::exists(dir / "deleted_identifiers"));
  EXPECT_FALSE(std::filesystem::exists(dir / "deleted_identifiers.processing"));
}

TEST(EnumeratedContainers, StartsEmptyAndKeepsWhatWasAdded) {
  EXPECT_FALSE(lock_enumerated_containers().contains("ws:1"));
  lock_enumerated_containers().insert("ws:1");
  EXPECT_TRUE(lock_enumerated_containers().contains("ws:1"));
}

TEST(EnumeratedContainers, KeepsEveryFolderOfADayInAnyOrderAndNoOther) {
  // The test before this one leaves "ws:1" in the set.
  reset_enumerated_containers_for_testing();
  std::vector<std::string> listed;
  for (int i = 0; i < 3000; ++i) listed.push_back("ws_folder:" + std::to_string(i));
  // The fixed seed repeats the same shuffles on each run with a given standard library.
  std::mt19937 random(11);
  for (int pass = 0; pass < 2; ++pass) {  // the second pass lists them all again
    std::shuffle(listed.begin(), listed.end(), random);
    for (const std::string& container : listed) lock_enumerated_containers().insert(container);
  }
  for (const std::string& container : listed)
    EXPECT_TRUE(lock_enumerated_containers().contains(container)) << container;
  // These 3000 names were never inserted, so a set that answered by approximation could fail here.
  for (int i = 3000; i < 6000; ++i)
    EXPECT_FALSE(lock_enumerated_containers().contains("ws_folder:" + std::to_string(i)));
  EXPECT_FALSE(lock_enumerated_containers().contains(""));
  reset_enumerated_containers_for_testing();
  EXPECT_FALSE(lock_enumerated_containers().contains(listed.front()));
}

}  // namespace
}  // namespace kestro::extension
