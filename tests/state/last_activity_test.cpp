// The last-activity map refilled from the joined workspaces and shares of a real SQLite file.
#include "state/last_activity.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/log/level.h"
#include "db/sqlite/connection.h"
#include "support/files/temp_dir.h"
#include "support/log_capture/log_capture.h"

namespace kestro::state {
namespace {

using kestro::testing::LogCapture;
using log::Level;

constexpr std::string_view kLastActivityTarget = "kestro_desktop_lib::state";
// Differs from every marker in the rows, so an expected value shows whether it came from the table
// or from the fallback.
constexpr std::string_view kFallback = "2026-01-01T00:00:00.000000Z";

class LastActivityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = db::Connection::open(dir_ / "activity.db");
    ASSERT_TRUE(conn) << conn.error().chain();
    conn_.emplace(std::move(*conn));
    // Both tables exist from the start, so a test makes a query fail by dropping one.
    sql("CREATE TABLE workspaces (workspace_id TEXT, last_sync_activity TEXT, user_status TEXT);"
        "CREATE TABLE shares (share_id TEXT, last_sync_activity TEXT, user_status TEXT);");
  }

  void sql(const std::string& text) {
    auto done = conn_->execute_batch(text);
    ASSERT_TRUE(done) << text << ": " << done.error().chain();
  }

  kestro::testing::TempDir dir_;
  std::optional<db::Connection> conn_;
  LastActivityMap map_;
};

TEST_F(LastActivityTest, JoinedContainersGetTheirMarkerOrTheFallback) {
  LogCapture capture;
  // No row has this id, so the entry must vanish when the map is refilled.
  map_.set("gone", "old marker");
  sql("INSERT INTO workspaces VALUES ('w1', 'm-w1', 'joined'), ('w2', NULL, 'joined'), "
      "('w3', 'm-w3', 'invited'), ('same', 'm-ws', 'joined');"
      "INSERT INTO shares VALUES ('s1', NULL, 'joined'), ('same', 'm-share', 'joined'), "
      "('s2', 'm-s2', 'left');");
  seed_last_activity_map(map_, kFallback, *conn_);

  // w2 and s1 have NULL markers and take the fallback, while w3 (invited) and s2 (left) are
  // omitted. The id "same" is in both tables and ends with the share's marker, so shares must be
  // written after workspaces.
  EXPECT_EQ(map_.markers, (std::unordered_map<std::string, std::string>{
                              {"w1", "m-w1"},
                              {"w2", std::string(kFallback)},
                              {"s1", std::string(kFallback)},
                              {"same", "m-share"},
                          }));
  auto event = capture.find(Level::Debug, kLastActivityTarget, "Seeded last-activity map");
  ASSERT_TRUE(event) << capture.dump();
  // Five joined rows give four entries because "same" is shared; the logged count is that of the
  // map, not of the rows.
  EXPECT_EQ(LogCapture::field(*event, "count"), "4");
}

TEST_F(LastActivityTest, NoJoinedContainersEmptiesTheMap) {
  LogCapture capture;
  map_.set("w1", "m");
  // Empty tables are not a failure: the old entry goes and the summary is still logged, with count
  // 0.
  seed_last_activity_map(map_, kFallback, *conn_);
  EXPECT_EQ(map_.size(), 0U);
  auto event = capture.find(Level::Debug, kLastActivityTarget, "Seeded last-activity map");
  ASSERT_TRUE(event);
  EXPECT_EQ(LogCapture::field(*event, "count"), "0");
}

TEST_F(LastActivityTest, AFailingQueryIsLoggedAndTheOtherStillFills) {
  LogCapture capture;
  sql("INSERT INTO shares VALUES ('s1', 'm-s1', 'joined'); DROP TABLE workspaces;");
  // This stale entry must go even though the workspace query fails, leaving only what the share
  // query returns.
  map_.set("w-old", "m");
  seed_last_activity_map(map_, kFallback, *conn_);
  EXPECT_EQ(map_.markers, (std::unordered_map<std::string, std::string>{{"s1", "m-s1"}}));
  EXPECT_TRUE(capture.contains(Level::Error, kLastActivityTarget,
                               "Failed to query workspace IDs for activity map"));

  // With both queries failing, the s1 entry from the previous seeding is removed too.
  sql("DROP TABLE shares;");
  seed_last_activity_map(map_, kFallback, *conn_);
  EXPECT_EQ(map_.size(), 0U);
  EXPECT_TRUE(capture.contains(Level::Error, kLastActivityTarget,
                               "Failed to query share IDs for activity map"));
}

}  // namespace
}  // namespace kestro::state
