// The saved log level in "settings.json".
#include "logging/log_level.h"

#include <gtest/gtest.h>

#include "platform/shell/store/key_value_store.h"
#include "support/files/temp_dir.h"

namespace kestro::logging {
namespace {

// Loads the saved level from settings files with different contents, then checks that a saved
// level reaches the disk in the expected form. Each case has its own folder and store registry, so
// nothing loaded earlier can answer for the file.
struct PreferenceCase {
  const char* stored;  // the file's text; null: no file
  std::optional<std::string> level;
  const char* error;  // null: success
};

TEST(LogLevelPreferenceTest, ReadsTheSavedRecord) {
  // The record may be an object with "level" or a one-element array, but not a bare string. The
  // name itself is not checked on loading, so "loud" comes back as it is; an absent record is
  // nullopt, not an error.
  const PreferenceCase cases[] = {
      {nullptr, std::nullopt, nullptr},
      {R"({"theme":"dark"})", std::nullopt, nullptr},
      {R"({"log_level":{"level":"debug"}})", "debug", nullptr},
      {R"({"log_level":["warn"]})", "warn", nullptr},
      {R"({"log_level":{"level":"loud"}})", "loud", nullptr},
      {R"({"log_level":{"lvl":"debug"}})", std::nullopt, "Failed to parse log level"},
      {R"({"log_level":"debug"})", std::nullopt, "Failed to parse log level"},
      {R"(["not an object"])", std::nullopt, "Failed to open store"},
  };
  for (const PreferenceCase& c : cases) {
    testing::TempDir dir;
    if (c.stored) dir.write_file("data/settings.json", c.stored);
    shell::StoreRegistry stores(dir / "data");
    auto loaded = load_log_level_preference(stores);
    if (c.error) {
      ASSERT_FALSE(loaded) << c.stored;
      EXPECT_EQ(loaded.error().message(), c.error) << c.stored;
    } else {
      ASSERT_TRUE(loaded) << c.stored << ": " << loaded.error().chain();
      EXPECT_EQ(*loaded, c.level) << (c.stored ? c.stored : "no file");
    }
  }
}

TEST(LogLevelPreferenceTest, ASavedLevelIsReadBackFromTheFile) {
  testing::TempDir dir;
  {
    // This registry is gone at the end of the block, so the second one has to read the level from
    // the file.
    shell::StoreRegistry stores(dir / "data");
    ASSERT_TRUE(save_log_level_preference(stores, "trace"));
  }
  EXPECT_EQ(dir.read_file("data/settings.json"), R"({"log_level":{"level":"trace"}})");
  shell::StoreRegistry stores(dir / "data");
  auto loaded = load_log_level_preference(stores);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, std::optional<std::string>("trace"));
}

}  // namespace
}  // namespace kestro::logging
