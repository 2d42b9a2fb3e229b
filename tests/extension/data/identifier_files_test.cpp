#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "extension/data/identifier_files.h"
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
  dir.write_file("resolved_temps", "a\n\nb\r\n  c \nlast");
  EXPECT_THAT(take_pending_identifiers(dir.path(), "resolved_temps"),
              ElementsAre("a", "b", "  c ", "last"));
  EXPECT_FALSE(std::filesystem::exists(dir / "resolved_temps"));
  EXPECT_TRUE(take_pending_identifiers(dir.path(), "resolved_temps").empty());
}

TEST(TakePendingIdentifiers, ALeftoverClaimComesFirstAndBothFilesGo) {
  kestro::testing::TempDir dir;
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

}  // namespace
}  // namespace kestro::extension
