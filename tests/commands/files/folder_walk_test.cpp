// The workspace folder walk on a real database: chains, early ends and a cycle.
#include "commands/files/folder_walk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/files/temp_dir.h"
#include "support/log_capture/log_capture.h"
#include "support/sql_reading/container_rows.h"
#include "support/sql_reading/user_database.h"

namespace kestro::commands {
namespace {

using Names = std::vector<std::string>;

class FolderWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(db_.open(dir_ / "sync_v1.db"));
    testing::insert_workspace(db_.connection(), "ws");
    // ws > a > b > c, and x > y whose parent chain leaves the table at "gone".
    folder("a", "ws", "Alpha");
    folder("b", "a", "Beta");
    folder("c", "b", "Gamma");
    folder("y", "gone", "Ypsilon");
    // p <-> q: parent links that form a cycle.
    folder("p", "q", "Pe");
    folder("q", "p", "Qu");
  }
  void folder(const std::string& id, const std::string& parent, const std::string& name) {
    testing::insert_folder(db_.connection(), {.kind = "workspace",
                                              .container_id = "ws",
                                              .folder_id = id,
                                              .parent = parent,
                                              .name = name});
  }

  testing::TempDir dir_;
  testing::UserDatabase db_;
  testing::LogCapture log_;
};

TEST_F(FolderWalkTest, LoadsOneFolderEntry) {
  auto entry = load_workspace_folder_entry(db_.connection(), "b");
  ASSERT_TRUE(entry) << entry.error().chain();
  EXPECT_EQ(*entry, std::make_pair(std::string("Beta"), std::string("a")));
  auto missing = load_workspace_folder_entry(db_.connection(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Record not found");
}

struct WalkCase {
  const char* start;
  const char* stop;
  Names names;
  const char* ended_at;  // the folder_id of the DEBUG line; null: no line
};

TEST_F(FolderWalkTest, WalksUpToTheStopFolder) {
  const WalkCase cases[] = {
      {"ws", "ws", {}, nullptr},
      {"a", "ws", {"Alpha"}, nullptr},
      {"c", "ws", {"Alpha", "Beta", "Gamma"}, nullptr},
      {"c", "a", {"Beta", "Gamma"}, nullptr},
      // A stop folder that is no ancestor: the walk climbs until a lookup fails.
      {"c", "elsewhere", {"Alpha", "Beta", "Gamma"}, "ws"},
      {"y", "ws", {"Ypsilon"}, "gone"},
      {"nope", "ws", {}, "nope"},
      // A cycle ends at the first repeated folder.
      {"p", "ws", {"Qu", "Pe"}, "p"},
      // A hostile identifier is only ever a bound value.
      {"' OR 1=1 --", "ws", {}, "' OR 1=1 --"},
  };
  for (const WalkCase& c : cases) {
    log_.clear();
    EXPECT_EQ(walk_workspace_folders(db_.connection(), c.start, c.stop), c.names) << c.start;
    auto ended =
        log_.all(log::Level::Debug, kFilesTarget, "walk_workspace_folders: folder lookup ended");
    if (c.ended_at == nullptr) {
      EXPECT_TRUE(ended.empty()) << c.start;
    } else {
      ASSERT_EQ(ended.size(), 1u) << c.start;
      EXPECT_EQ(testing::LogCapture::field(ended[0], "folder_id"), c.ended_at);
      EXPECT_TRUE(testing::LogCapture::field(ended[0], "error"));
    }
  }
}

}  // namespace
}  // namespace kestro::commands
