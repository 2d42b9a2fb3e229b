// Activity events and transfer history on a migrated file: store-once events, the age
// windows, newest-first reads and the row id of the last insert per connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/statements/activity_events.h"
#include "db/statements/transfer_history.h"
#include "migrated_database.h"

namespace kestro::db {
namespace {

using testing::MigratedDatabase;

class HistoryTables : public MigratedDatabase {
 protected:
  // The default fetch time is fixed, so a test that stores the same event twice can pass another
  // one and see which of the two the table kept.
  static ActivityEventRecord event(const std::string& id, std::optional<std::string> created,
                                   const std::string& fetched_at = "2026-04-02T09:00:00.000000Z") {
    return ActivityEventRecord{
        .event_id = id, .name = "file_added", .created = created, .fetched_at = fetched_at};
  }
  static TransferHistoryRecord transfer(const std::string& name, const std::string& at) {
    return TransferHistoryRecord{.direction = "upload",
                                 .status = "completed",
                                 .file_name = name,
                                 .file_size = 3,
                                 .created_at = at,
                                 .updated_at = at};
  }
};

TEST_F(HistoryTables, AnEventIsStoredOnceAndLeftAsItWas) {
  EXPECT_EQ(run(insert_activity_event_if_new(event("e1", "2026-04-01T10:00:00Z"))), 1);
  ActivityEventRecord again = event("e1", "2026-04-01T10:00:00Z", "2026-04-02T10:00:00.000000Z");
  again.description = "changed";
  // The id is already stored, so no row changes. The differing fetch time and description would
  // show up in the next check if the insert had overwritten anything.
  EXPECT_EQ(run(insert_activity_event_if_new(again)), 0);
  EXPECT_EQ(sql("SELECT fetched_at, description, acknowledged FROM activity_events"),
            (std::vector<Row>{{std::string("2026-04-02T09:00:00.000000Z"), nullptr, nullptr}}));

  ActivityEventRecord full = event("e2", "2026-04-01T11:00:00Z");
  full.acknowledged = false;
  // Five billion does not fit in 32 bits, so the value read back shows that the size keeps its
  // full width. Likewise false must come back as 0, not as the NULL of an event without the flag.
  full.file_size = 5'000'000'000;
  run(insert_activity_event_if_new(full));
  EXPECT_EQ(sql_row("SELECT acknowledged, file_size FROM activity_events WHERE event_id = 'e2'"),
            (Row{std::int64_t{0}, std::int64_t{5'000'000'000}}));
}

TEST_F(HistoryTables, EventWindowsCompareCreatedAsText) {
  run(insert_activity_event_if_new(event("old", "2026-03-20T00:00:00Z")));
  run(insert_activity_event_if_new(event("boundary", "2026-03-30T00:00:00Z")));
  run(insert_activity_event_if_new(event("new", "2026-04-01T00:00:00Z")));
  run(insert_activity_event_if_new(event("undated", std::nullopt)));

  // The texts share one layout, so comparing them as text gives time order. The boundary event
  // equals the cutoff and is included; "old" is ten days earlier and is not.
  auto shown = load(select_activity_events_since("2026-03-30T00:00:00Z"));
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].size(), kActivityEventColumns.size());
  EXPECT_EQ(shown[0][1], SqlValue(std::string("new")));
  EXPECT_EQ(shown[1][1], SqlValue(std::string("boundary")));

  // An event without a time is never pruned (nor shown): a comparison with NULL is not true.
  EXPECT_EQ(run(delete_activity_events_before("2026-03-30T00:00:00Z")), 1);
  EXPECT_EQ(texts(sql("SELECT event_id FROM activity_events ORDER BY id")),
            (std::vector<std::string>{"boundary", "new", "undated"}));
}

TEST_F(HistoryTables, TransfersAreAppendedWithTheirRowIdAndReadNewestFirst) {
  TransferHistoryRecord rename = transfer("new.txt", "2026-04-02T09:00:00.000000Z");
  rename.direction = "download";
  rename.operation_type = "rename";
  rename.old_file_name = "old.txt";
  rename.file_size = 0;
  EXPECT_EQ(run(insert_transfer_history_entry(transfer("a.txt", "2026-03-26T09:00:00.000000Z"))),
            1);
  EXPECT_EQ(run(insert_transfer_history_entry(rename)), 1);
  // Two inserts ran on this connection, so the last row id is 2, that of the rename. Any further
  // insert on it before this read would change the answer.
  auto id = load_first(db(), select_last_insert_rowid());
  ASSERT_TRUE(id) << id.error().chain();
  EXPECT_EQ(*id, (Row{std::int64_t{2}}));

  // Row 1 came from transfer(), which leaves these fields unset, and each is stored as NULL
  // instead of an empty text.
  EXPECT_EQ(sql_row("SELECT workspace_id, share_id, error_message, operation_type, "
                    "old_file_name FROM transfer_history WHERE id = 1"),
            (Row{nullptr, nullptr, nullptr, nullptr, nullptr}));

  // The load uses >= and the prune <, so a transfer at the cutoff stays and is shown.
  const std::string cutoff = "2026-03-26T09:00:00.000000Z";
  EXPECT_EQ(run(delete_transfer_history_before(cutoff)), 0);
  auto shown = load(select_transfer_history_since(cutoff));
  ASSERT_EQ(shown.size(), 2u);
  // Rows are read by position, so these indexes depend on the column order of the select. The
  // rename is six days newer than a.txt and comes first.
  EXPECT_EQ(shown[0][3], SqlValue(std::string("new.txt")));
  EXPECT_EQ(shown[0][11], SqlValue(std::string("old.txt")));
  // Moving the cutoff to the next midnight puts a.txt before it, while the rename of 2 April
  // stays.
  EXPECT_EQ(run(delete_transfer_history_before("2026-03-27T00:00:00.000000Z")), 1);
}

TEST_F(HistoryTables, TheLastInsertRowIdBelongsToTheConnection) {
  // Both connections use the same file, so a difference between their answers can come only from
  // the connection.
  std::optional<Connection> other = open();
  ASSERT_TRUE(other.has_value());
  run(insert_transfer_history_entry(transfer("a.txt", "2026-04-02T09:00:00.000000Z")));
  auto mine = load_first(db(), select_last_insert_rowid());
  auto theirs = load_first(*other, select_last_insert_rowid());
  ASSERT_TRUE(mine && theirs);
  EXPECT_EQ(*mine, (Row{std::int64_t{1}}));
  // SQLite reports 0 on a connection that has not inserted anything, even though the file already
  // holds row 1.
  EXPECT_EQ(*theirs, (Row{std::int64_t{0}}));
}

}  // namespace
}  // namespace kestro::db
