// Building and inserting transfer history rows: the stamps, the kinds of row, the ids and the
// caller's transaction.
#include "db/helpers/transfer_history_rows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/time/format.h"
#include "core/time/manual_clock.h"
#include "db/sqlite/transaction.h"
#include "support/files/temp_dir.h"
#include "support/sql_reading/sql_reading.h"
#include "support/sql_reading/user_database.h"

namespace kestro::db {
namespace {

using ::testing::MatchesRegex;

// Each test gets its own database file and a manual clock that moves only when told to, so stamps
// can be compared exactly.
class TransferHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(database_.open(dir_ / "user" / "sync_v1.db")); }

  db::Connection& db() { return database_.connection(); }

  // Reads one row back as text, with SQL NULL turned into the word 'NULL' so that a whole row
  // compares as plain strings. When there is no row to return the result is an empty list, which
  // equals none of the expected rows.
  std::vector<std::string> stored(std::int32_t id) {
    return testing::row(db(),
                        "SELECT direction, status, file_name, file_size, ifnull(workspace_id, "
                        "'NULL'), ifnull(share_id, 'NULL'), ifnull(error_message, 'NULL'), "
                        "created_at, updated_at, ifnull(operation_type, 'NULL'), "
                        "ifnull(old_file_name, 'NULL') FROM transfer_history WHERE id = ?",
                        {std::int64_t{id}})
        .value_or(std::vector<std::string>());
  }

  // Declared before database_ so that it is destroyed after it, once the file in it is no longer
  // in use.
  testing::TempDir dir_;
  time::ManualClock clock_;
  testing::UserDatabase database_;
};

TEST_F(TransferHistoryTest, EachKindOfRowKeepsItsFields) {
  // The extra half second makes the fraction part of the stamp non-zero. The clock then stands
  // still, so one formatted string serves as created_at and updated_at of all the cases.
  clock_.advance(std::chrono::milliseconds(1500));
  const std::string at = time::format_db_timestamp(clock_.utc_now());
  struct Case {
    NewTransferHistoryEntry entry;
    std::vector<std::string> row;
  };
  // A rename carries its old name, a delete in a share has a share id in place of a workspace id,
  // and a failed upload has an error message but no operation type. The size 1 << 30 is 1073741824
  // when read back.
  const Case cases[] = {
      {build_transfer_history_row("download", "completed", "new.txt", 12, "ws1", std::nullopt,
                                  std::nullopt, "rename", "old.txt", clock_),
       {"download", "completed", "new.txt", "12", "ws1", "NULL", "NULL", at, at, "rename",
        "old.txt"}},
      {build_transfer_history_row("download", "completed", "gone", 0, std::nullopt, "sh1",
                                  std::nullopt, "delete", std::nullopt, clock_),
       {"download", "completed", "gone", "0", "NULL", "sh1", "NULL", at, at, "delete", "NULL"}},
      {build_transfer_history_row("upload", "failed", "big.bin", 1 << 30, "ws1", std::nullopt,
                                  "quota", std::nullopt, std::nullopt, clock_),
       {"upload", "failed", "big.bin", "1073741824", "ws1", "NULL", "quota", at, at, "NULL",
        "NULL"}},
  };
  for (const Case& c : cases) {
    // Names the file of the current case in any failure, since the assertions below are shared by
    // the whole loop.
    SCOPED_TRACE(c.entry.file_name);
    Result<std::int32_t> id = insert_transfer_history_row(db(), c.entry);
    ASSERT_TRUE(id) << id.error().chain();
    EXPECT_EQ(stored(*id), c.row);
  }
  // Ties the expected stamp to a literal: the clock's start plus 1500 ms is 00:00:01.500000.
  // Without this, a change in the formatter would alter both sides of the comparisons above and
  // pass unseen.
  EXPECT_EQ(at, "2026-01-01T00:00:01.500000Z");
}

TEST_F(TransferHistoryTest, StampsHaveSixFractionDigitsAndAZ) {
  // No clock is passed here, so the time is not known in advance and only the shape of the stamp
  // can be checked. Equal stamps show that one reading of the time fills both fields.
  const NewTransferHistoryEntry entry = build_transfer_history_row(
      "upload", "completed", "a", 1, "ws1", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_THAT(entry.created_at,
              MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z"));
  EXPECT_EQ(entry.created_at, entry.updated_at);
}

TEST_F(TransferHistoryTest, SuccessiveInsertsGetIncreasingIds) {
  const auto entry = build_transfer_history_row("upload", "completed", "a", 1, "ws1", std::nullopt,
                                                std::nullopt, std::nullopt, std::nullopt, clock_);
  Result<std::int32_t> first = insert_transfer_history_row(db(), entry);
  // The same entry twice is accepted and makes a second row: the history has no rule against
  // duplicates.
  Result<std::int32_t> second = insert_transfer_history_row(db(), entry);
  ASSERT_TRUE(first && second);
  EXPECT_LT(*first, *second);
}

TEST_F(TransferHistoryTest, ARowInARolledBackTransactionIsGone) {
  {
    // The insert opens no transaction of its own that would outlive this one. Leaving the block
    // without a commit destroys the transaction object, which rolls back and takes the row with
    // it.
    auto transaction = db::ImmediateTransaction::begin(db());
    ASSERT_TRUE(transaction);
    ASSERT_TRUE(insert_transfer_history_row(
        db(), build_transfer_history_row("download", "completed", "a", 0, "ws1", std::nullopt,
                                         std::nullopt, "delete", std::nullopt, clock_)));
  }
  auto count = db().query("SELECT count(*) FROM transfer_history", {}, false);
  ASSERT_TRUE(count);
  EXPECT_EQ(std::get<std::int64_t>(count->front().at(0)), 0);
}

TEST_F(TransferHistoryTest, AFailingInsertAnswersTheDatabaseError) {
  // The trigger makes SQLite itself refuse the insert, and the text given to RAISE has to reach
  // the caller without a prefix.
  ASSERT_TRUE(
      db().execute_batch("CREATE TRIGGER refuse BEFORE INSERT ON transfer_history BEGIN "
                         "SELECT RAISE(ABORT, 'history is read-only'); END"));
  Result<std::int32_t> id = insert_transfer_history_row(
      db(), build_transfer_history_row("upload", "completed", "a", 1, "ws1", std::nullopt,
                                       std::nullopt, std::nullopt, std::nullopt, clock_));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "history is read-only");
}

}  // namespace
}  // namespace kestro::db
