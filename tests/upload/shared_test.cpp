/*
 * Exercises the operations that the upload steps and the code around them share: reading the
 * access token, pausing and resuming in bulk, moving a job to another state, updating single
 * columns, enqueueing a new job and checking a staged path. Most tests insert a row, call one
 * operation and read the columns back as text. The fixture's clock stands still unless a test
 * advances it, so the times written to the rows can be compared exactly.
 */
#include "upload/shared.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "jobs/upload/enqueue.h"
#include "jobs/upload/staging.h"
#include "upload_fixture.h"

namespace kestro::upload {
namespace {

using log::Level;
using testing::kAccessToken;

class SharedOperationsTest : public testing::UploadFixture {};

// The token is looked up on each call and not remembered: after the stored sign-in is replaced the
// next call returns the new token, and after signing out it returns an error instead of an old or
// empty token.
TEST_F(SharedOperationsTest, AuthTokenFollowsTheSignIn) {
  auto token = require_auth_token(app());
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, kAccessToken);
  const auto current = state_->get_current_auth();
  authorization::StoredAuth refreshed = *current;
  refreshed.auth_token = "access-b";
  ASSERT_TRUE(state_->replace_auth_if_unchanged(current, refreshed));
  EXPECT_EQ(require_auth_token(app()).value_or(""), "access-b");
  state_->clear_auth();
  auto none = require_auth_token(app());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "No auth token available");
}

// Rows are active unless the test says otherwise, so three of the five count. The retrying and
// failed rows keep their category. The Uploading state survives the pause, which lets the resume
// put back the category alone and the job go on at chunk 2.
TEST_F(SharedOperationsTest, PauseChangesOnlyActiveRowsAndKeepsTheirState) {
  const auto a = insert_job({.state_json = R"({"Uploading":{"next_chunk_order":2}})"});
  insert_job({});
  insert_job({});
  const auto retrying = insert_job({.status_category = "retrying"});
  const auto failed = insert_job({.status_category = "failed"});
  auto paused = pause_active_uploads(db(), clock_);
  ASSERT_TRUE(paused);
  EXPECT_EQ(*paused, 3);
  EXPECT_EQ(status_of(a), "paused");
  EXPECT_EQ(state_of(a), R"({"Uploading":{"next_chunk_order":2}})");
  EXPECT_EQ(column_of(a, "updated_at"), "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(status_of(retrying), "retrying");
  EXPECT_EQ(status_of(failed), "failed");
  // A failed call turns into -1, which cannot be mistaken for a number of rows.
  EXPECT_EQ(resume_paused_uploads(db(), clock_).value_or(-1), 3);
  EXPECT_EQ(status_of(a), "active");
}

TEST_F(SharedOperationsTest, TransitionWritesStateCategoryAndTime) {
  const auto id = insert_job({});
  const db::UploadJobRow job = job_row(id);
  ASSERT_TRUE(transition_upload_job(app(), job,
                                    Retrying{std::make_unique<UploadState>(Completing{}), 1, "x"}));
  EXPECT_EQ(state_of(id),
            R"({"Retrying":{"resume_from":"Completing","retry_count":1,"last_error":"x"}})");
  EXPECT_EQ(status_of(id), "retrying");
  EXPECT_EQ(column_of(id, "updated_at"), "2026-01-01T00:00:00+00:00");
  auto event = log_.find(Level::Debug, kProcessorTarget, "Job state transitioned");
  ASSERT_TRUE(event);
  EXPECT_EQ(log_.field(*event, "job_id"), std::to_string(id));

  // job is still the row as it was read before the first transition. The later transitions succeed
  // all the same, so the function does not compare that copy's state with what the database now
  // holds.
  ASSERT_TRUE(transition_upload_job(app(), job, Failed{"no"}));
  EXPECT_EQ(status_of(id), "failed");
  ASSERT_TRUE(transition_upload_job(app(), job, Completed{}));
  EXPECT_EQ(status_of(id), "completed");
}

TEST_F(SharedOperationsTest, TransitionWithoutDatabaseFailsAndLogsNothing) {
  const auto id = insert_job({});
  const db::UploadJobRow job = job_row(id);
  // Takes the database away from the application state only; the fixture can still read the row
  // afterwards to show that it did not change. The log line has to be absent because it reports a
  // transition that was made.
  state_->clear_db_pool();
  auto moved = transition_upload_job(app(), job, Hashing{});
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), "No DB connection");
  EXPECT_FALSE(log_.contains(Level::Debug, kProcessorTarget, "Job state transitioned"));
  EXPECT_EQ(state_of(id), "\"Pending\"");
}

TEST_F(SharedOperationsTest, RowUpdatesCountInTheDatabase) {
  const auto id = insert_job({});
  // The order starts at 1, and two advances give 3 although no new order is passed in: the
  // database does the counting, so a caller's older copy of the row cannot set it back. The 5 ms
  // step shows that the second call also renewed updated_at.
  ASSERT_TRUE(advance_upload_next_chunk(db(), id, clock_));
  clock_.advance(std::chrono::milliseconds(5));
  ASSERT_TRUE(advance_upload_next_chunk(db(), id, clock_));
  EXPECT_EQ(column_of(id, "next_chunk_order"), "3");
  EXPECT_EQ(column_of(id, "updated_at"), "2026-01-01T00:00:00.005+00:00");
  ASSERT_TRUE(increment_upload_retry_count(db(), id, clock_));
  EXPECT_EQ(column_of(id, "retry_count"), "1");
  ASSERT_TRUE(set_upload_session_id(db(), id, "", clock_));
  EXPECT_EQ(
      value("SELECT api_session_id IS NULL FROM upload_jobs WHERE id = ?", {db::BindValue(id)}),
      "0");
  // A row deleted meanwhile is no error.
  EXPECT_TRUE(advance_upload_next_chunk(db(), id + 100, clock_));
}

// Quotes and a non-ASCII letter have to come through both the SQL values and the target's JSON
// unharmed, and a temporary parent id is stored as given.
TEST_F(SharedOperationsTest, EnqueueWritesOnePendingRowAlsoForAnEmptyOrMissingFile) {
  const std::string staged = stage("doc \"1\" é.txt", "hello");
  ASSERT_TRUE(
      enqueue_upload_job(db(), "doc \"1\" é.txt", staged, AddToShare{"s\"1", "temp_0b5e"}, clock_));
  auto row = this->row(
      "SELECT file_name, temp_file_path, target_json, state_json, status_category, created_at, "
      "updated_at, file_size, api_session_id IS NULL, max_retries, next_chunk_order FROM "
      "upload_jobs");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)[0], "doc \"1\" é.txt");
  EXPECT_EQ((*row)[1], staged);
  EXPECT_EQ((*row)[2], R"({"AddToShare":{"share_id":"s\"1","parent_folder_id":"temp_0b5e"}})");
  EXPECT_EQ((*row)[3], "\"Pending\"");
  EXPECT_EQ((*row)[4], "active");
  EXPECT_EQ((*row)[5], "2026-01-01T00:00:00+00:00");
  EXPECT_EQ((*row)[6], (*row)[5]);
  // The staged copy holds five bytes, yet the size is 0: enqueueing does not measure the file, the
  // hashing step stores its size later. That is also why a file that does not exist can be
  // enqueued below.
  EXPECT_EQ((*row)[7], "0");
  EXPECT_EQ((*row)[8], "1");
  EXPECT_EQ((*row)[9], "5");
  EXPECT_EQ((*row)[10], "1");

  const std::string empty = stage("empty.txt", "");
  ASSERT_TRUE(enqueue_upload_job(db(), "empty.txt", empty, AddToShare{"s", "f"}, clock_));
  ASSERT_TRUE(enqueue_upload_job(db(), "gone.txt", (staging_ / "gone.txt").string(),
                                 AddToShare{"s", "f"}, clock_));
  EXPECT_EQ(column("SELECT file_name FROM upload_jobs ORDER BY id"),
            (std::vector<std::string>{"doc \"1\" é.txt", "empty.txt", "gone.txt"}));
}

// Enqueueing joins the transaction its caller has open and does not commit on its own, so a caller
// can write the job together with its other changes or drop them together.
TEST_F(SharedOperationsTest, EnqueueInsideARolledBackTransactionLeavesNothing) {
  sql("BEGIN IMMEDIATE");
  ASSERT_TRUE(enqueue_upload_job(db(), "a.txt", stage("a.txt", "x"), AddToShare{"s", "f"}, clock_));
  sql("ROLLBACK");
  EXPECT_EQ(job_count(), 0u);
}

TEST_F(SharedOperationsTest, StagedPathsMustLieInsideAStagingFolder) {
  std::filesystem::create_directories(home_ / "elsewhere");
  std::filesystem::create_symlink(home_ / "elsewhere", staging_ / "link");
  // A staging folder that is itself a link counts as none.
  std::filesystem::create_directories(home_ / "linked");
  std::filesystem::create_directory_symlink(home_ / "elsewhere", home_ / "linked" / "uploads");
  const std::vector<std::filesystem::path> folders{staging_, home_ / "missing" / "uploads",
                                                   home_ / "linked" / "uploads"};
  // A path is judged by where it leads, not by how its text begins: ".." and a link both lead out
  // of the folder, and uploads2 merely shares a prefix with uploads. The folder itself is not a
  // file inside it. Neither the file nor the staging folder has to exist.
  struct Case {
    std::string path;
    bool allowed;
  } cases[] = {
      {(staging_ / "a.txt").string(), true},
      {(staging_ / "sub" / "b.txt").string(), true},  // need not exist yet
      {(home_ / "missing" / "uploads" / "c").string(), true},
      {(staging_ / ".." / "a.txt").string(), false},
      {(staging_ / "link" / "a.txt").string(), false},  // a link out of the folder
      {(home_ / "linked" / "uploads" / "a.txt").string(), false},
      {(home_ / "elsewhere" / "a.txt").string(), false},
      {staging_.string(), false},
      {(home_ / "staging" / "uploads2" / "a").string(), false},
      {"/etc/passwd", false},
      {"relative/a.txt", false},
      {"", false},
  };
  for (const Case& c : cases) {
    auto checked = check_staged_path(c.path, folders);
    EXPECT_EQ(checked.has_value(), c.allowed) << c.path;
    if (!checked) {
      EXPECT_EQ(checked.error().message(),
                "Staged file " + c.path + " is outside the upload staging folders");
    }
  }
}

}  // namespace
}  // namespace kestro::upload
