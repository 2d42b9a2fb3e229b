#include "upload/processor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "session/background.h"
#include "upload/recovery.h"
#include "upload_fixture.h"

namespace kestro::upload {
namespace {

using log::Level;
using namespace std::chrono_literals;

class UploadProcessorTest : public testing::UploadFixture {
 protected:
  // Runs the processor's loop on a thread of its own until the test ends.
  void start() {
    processor().stop = stop_;
    thread_ = std::thread([this] { run(processor()); });
  }
  // Lets the waiting processor make one pass (its poll interval passes), and waits until it is
  // waiting again.
  void pass() {
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    clock_.advance(kPollInterval);
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
  }
  void wake() {
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    processor().notify->notify_one();
    ASSERT_TRUE(log_.wait_for(Level::Debug, kProcessorTarget, "UploadProcessor woken by notify"));
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    log_.clear();
  }
  void TearDown() override {
    stop_.cancel();
    if (thread_.joinable()) thread_.join();
  }
  std::int32_t pending_job(const std::string& name, const std::string& workspace = "ws1") {
    stage(name, "contents of " + name);
    return insert_job({.file_name = name,
                       .target_json = R"({"AddToWorkspace":{"workspace_id":")" + workspace +
                                      R"(","parent_folder_id":"root"}})"});
  }

  runtime::CancellationToken stop_;
  std::thread thread_;
};

// Before its first wait the processor removes the staged copies that no job names (a copy a
// killed extension left); a job's own copy stays.
TEST_F(UploadProcessorTest, TheStartSweepsTheStagedCopiesNoJobNames) {
  stage("torn.tmp", "left by a killed extension");
  const std::int32_t job = pending_job("named.tmp");
  for (const char* name : {"torn.tmp", "named.tmp"}) {
    std::filesystem::last_write_time(staging_ / name,
                                     std::filesystem::file_time_type::clock::now() - 10min);
  }
  start();
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_FALSE(std::filesystem::exists(staging_ / "torn.tmp"));
  EXPECT_TRUE(std::filesystem::exists(staging_ / "named.tmp"));
  EXPECT_EQ(state_of(job), "\"Pending\"");
}

TEST_F(UploadProcessorTest, FirstPassFollowsTheFirstWaitAndStepsFourJobsInIdOrder) {
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(pending_job("f" + std::to_string(i)));
  start();
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_TRUE(log_.contains(Level::Info, kProcessorTarget,
                            "UploadProcessor: recovering incomplete jobs from previous run"));
  for (auto id : ids) EXPECT_EQ(state_of(id), "\"Pending\"");
  pass();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(state_of(ids[i]), "\"Hashing\"") << i;
  EXPECT_EQ(state_of(ids[4]), "\"Pending\"");
}

TEST_F(UploadProcessorTest, BlockedAndBackingOffJobsDoNotTakeTheFourPlaces) {
  state_->container_state().set_container_paused({state::ContainerKind::Workspace, "wsB"}, true);
  const auto blocked1 = pending_job("b1", "wsB");
  const auto blocked2 = pending_job("b2", "wsB");
  start();
  ASSERT_TRUE(clock_.wait_for_sleepers(1));  // after the recovery, which would resume it
  stage("r", "retry me");
  const auto retrying = insert_job(
      {.file_name = "r",
       .state_json = R"({"Retrying":{"resume_from":"Hashing","retry_count":0,"last_error":"x"}})",
       .status_category = "retrying",
       .updated_at = "2026-01-01T00:00:00.100+00:00"});
  std::vector<std::int32_t> free;
  for (int i = 0; i < 5; ++i) free.push_back(pending_job("f" + std::to_string(i)));
  pass();
  EXPECT_EQ(state_of(blocked1), "\"Pending\"");
  EXPECT_EQ(state_of(blocked2), "\"Pending\"");
  EXPECT_EQ(status_of(retrying), "retrying");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(state_of(free[i]), "\"Hashing\"") << i;
  EXPECT_EQ(state_of(free[4]), "\"Pending\"");
  EXPECT_EQ(
      log_.count(Level::Info, kProcessorTarget, "Skipping upload \u2014 container state blocked"),
      2u);
  auto backoff = log_.find(Level::Trace, kProcessorTarget, "Job still in backoff");
  ASSERT_TRUE(backoff);
  EXPECT_EQ(log_.field(*backoff, "remaining_secs"), "1");  // 4.9 s of 5 s passed
  pass();                                                  // 9.9 s: the back-off is over
  EXPECT_EQ(state_of(retrying), "\"Hashing\"");
  EXPECT_EQ(status_of(retrying), "active");
}

// Two saves of one file: the later waits while the earlier waits out its retry, so that the
// earlier can never land over it. Another file's job goes on meanwhile.
TEST_F(UploadProcessorTest, ALaterSaveOfAFileWaitsForTheEarlierOneEvenInItsBackoff) {
  const std::string replace = R"({"ReplaceInWorkspace":{"workspace_id":"ws1","file_id":"f9"}})";
  start();
  ASSERT_TRUE(clock_.wait_for_sleepers(1));  // after the recovery, which would resume it
  const auto earlier = insert_job(
      {.file_name = "a.txt",
       .temp_file_path = stage("a-old", "first save"),
       .target_json = replace,
       .state_json = R"({"Retrying":{"resume_from":"Hashing","retry_count":0,"last_error":"x"}})",
       .status_category = "retrying",
       .updated_at = "2026-01-01T00:00:00.100+00:00"});
  const auto later = insert_job({.file_name = "a.txt",
                                 .temp_file_path = stage("a-new", "second save"),
                                 .target_json = replace});
  const auto other = pending_job("b.txt");
  pass();  // 4.9 s: the earlier save still waits
  EXPECT_EQ(status_of(earlier), "retrying");
  EXPECT_EQ(state_of(later), "\"Pending\"");
  EXPECT_EQ(state_of(other), "\"Hashing\"");
  pass();  // 9.9 s: the earlier save goes on; the later one still waits behind it
  EXPECT_EQ(state_of(earlier), "\"Hashing\"");
  EXPECT_EQ(state_of(later), "\"Pending\"");
  sql("UPDATE upload_jobs SET status_category = 'completed' WHERE id = " + std::to_string(earlier));
  pass();
  EXPECT_EQ(state_of(later), "\"Hashing\"");
}

// A row whose state no step can read (damaged, or written by a newer version) would hold one of
// the four places for good: it takes none and ends failed, naming the state it could not read.
TEST_F(UploadProcessorTest, RowsWhoseStateCannotBeReadFailAndTakeNoPlace) {
  std::vector<std::int32_t> unreadable;
  for (int i = 0; i < 4; ++i) {
    stage("u" + std::to_string(i), "x");
    unreadable.push_back(
        insert_job({.file_name = "u" + std::to_string(i), .state_json = R"({"FutureState":{}})"}));
  }
  const std::int32_t valid = pending_job("valid");
  start();
  pass();
  EXPECT_EQ(state_of(valid), "\"Hashing\"");
  for (std::int32_t id : unreadable) {
    EXPECT_EQ(status_of(id), "failed");
    EXPECT_THAT(state_of(id),
                ::testing::HasSubstr(R"(Unreadable upload state {\"FutureState\":{}})"));
  }
}

TEST_F(UploadProcessorTest, BackoffDoublesUpToFiveMinutes) {
  const std::int64_t expected[] = {5, 10, 20, 40, 80, 160, 300, 300};
  for (int count = 0; count < 8; ++count) EXPECT_EQ(retry_backoff_seconds(count), expected[count]);
  EXPECT_EQ(retry_backoff_seconds(1000000), 300);
  EXPECT_EQ(retry_backoff_seconds(-3), 5);
}

TEST_F(UploadProcessorTest, OfflineWakeUpsPauseAndTheFirstOnlineOneResumes) {
  const auto a = pending_job("a");
  const auto b = pending_job("b");
  start();
  state_->online()->store(false);
  wake();
  EXPECT_EQ(status_of(a), "paused");
  EXPECT_EQ(status_of(b), "paused");
  EXPECT_EQ(state_of(a), "\"Pending\"");
  const auto c = pending_job("c");  // queued while offline: paused by the next wake-up
  wake();
  EXPECT_EQ(status_of(c), "paused");

  state_->online()->store(true);
  processor().notify->notify_one();
  ASSERT_TRUE(log_.wait_for(Level::Info, kProcessorTarget,
                            "Resumed paused uploads after connectivity restored"));
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  auto resumed = log_.find(Level::Info, kProcessorTarget,
                           "Resumed paused uploads after connectivity restored");
  EXPECT_EQ(log_.field(*resumed, "count"), "3");
  for (auto id : {a, b, c}) EXPECT_EQ(state_of(id), "\"Hashing\"");  // the pass ran at once
}

TEST_F(UploadProcessorTest, JobPausedByItsStepResumesEvenWhenNoWakeUpSawTheServiceDown) {
  stage("a.txt", "x");
  start();
  ASSERT_TRUE(clock_.wait_for_sleepers(1));  // after the recovery, which would unpause it
  const auto id = insert_job(
      {.api_session_id = "upload-9",
       .state_json = R"({"Paused":{"resume_from":{"Uploading":{"next_chunk_order":3}}}})",
       .status_category = "paused",
       .total_chunks = 5});
  // The step that paused it cleared `online` and set the mark; the monitor set `online` again
  // before the processor's next wake-up.
  processor().resume_needed->store(true);
  pass();
  EXPECT_TRUE(log_.contains(Level::Info, kProcessorTarget,
                            "Resumed paused uploads after connectivity restored"));
  EXPECT_EQ(state_of(id), R"({"Uploading":{"next_chunk_order":3}})");
  EXPECT_EQ(status_of(id), "active");
  EXPECT_FALSE(processor().resume_needed->load());
}

TEST_F(UploadProcessorTest, WaitsForTheDatabaseBeforeItsRecovery) {
  state_->clear_db_pool();
  start();
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_TRUE(
      log_.contains(Level::Debug, kProcessorTarget, "UploadProcessor waiting for DB pool..."));
  clock_.advance(kDatabaseWaitStep);
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_EQ(log_.count(Level::Debug, kProcessorTarget, "UploadProcessor waiting for DB pool..."),
            2u);
  EXPECT_FALSE(log_.contains(Level::Info, kProcessorTarget,
                             "UploadProcessor: recovering incomplete jobs from previous run"));
  state_->set_db_pool(database_.pool());
  clock_.advance(kDatabaseWaitStep);
  ASSERT_TRUE(log_.wait_for(Level::Info, kProcessorTarget,
                            "UploadProcessor: recovering incomplete jobs from previous run"));
}

TEST_F(UploadProcessorTest, RestartedProcessorResumesFromTheChunkTheServiceIsMissing) {
  const std::string contents(10 * 1024 * 1024 + 7, 'k');
  stage("big.bin", contents);
  const auto id = insert_job(
      {.file_name = "big.bin",
       .target_json = R"({"AddToWorkspace":{"workspace_id":"ws1","parent_folder_id":"root"}})",
       .state_json = "\"Hashing\""});
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(visit(id));  // hash, open, chunks 1 and 2
  ASSERT_EQ(state_of(id), R"({"Uploading":{"next_chunk_order":3}})");
  // The previous run ended after the service took chunk 2 but before the row recorded it.
  sql("UPDATE upload_jobs SET state_json = ?, next_chunk_order = 2",
      {text(R"({"Uploading":{"next_chunk_order":2}})")});
  processor_.reset();  // a new process: a new processor on the same database

  start();
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  auto resumed = log_.find(Level::Info, kProcessorTarget, "Resuming upload from chunk");
  ASSERT_TRUE(resumed);
  EXPECT_EQ(log_.field(*resumed, "next_chunk"), "3");
  EXPECT_EQ(column_of(id, "next_chunk_order"), "3");
  pass();
  pass();
  EXPECT_FALSE(row_exists(id));
  std::vector<std::string> orders;
  for (const auto& r : requests_on("/v1.0/upload/upload-1/chunk/"))
    orders.push_back(r.part("order")->data);
  EXPECT_EQ(orders, (std::vector<std::string>{"1", "2", "3"}));
  const auto history = transfers();
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.front()[1], "completed");
}

TEST_F(UploadProcessorTest, StartedOnceThroughTheBackgroundProcessorsHook) {
  hooks_.run_upload_processor = run_upload_processor;
  const std::filesystem::path uploads = container() / "uploads";
  std::filesystem::create_directories(uploads);
  std::ofstream(uploads / "hook.txt") << "through the hook";
  const auto id = insert_job(
      {.file_name = "hook.txt",
       .temp_file_path = (uploads / "hook.txt").string(),
       .target_json = R"({"AddToWorkspace":{"workspace_id":"ws1","parent_folder_id":"root"}})"});
  session::start_background_processors_once(app());
  session::start_background_processors_once(app());
  ASSERT_TRUE(log_.wait_for(Level::Info, kProcessorTarget,
                            "UploadProcessor: recovering incomplete jobs from previous run"));
  for (int i = 0; i < 5 && row_exists(id); ++i) {
    ASSERT_TRUE(clock_.wait_for_sleepers(2));  // the processor and the connectivity monitor
    clock_.advance(kPollInterval);
    for (int spin = 0; spin < 200 && clock_.sleepers() < 2; ++spin)
      std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(row_exists(id));
  EXPECT_EQ(log_.count(Level::Info, kProcessorTarget, "UploadProcessor starting"), 1u);
  finish();
}

}  // namespace
}  // namespace kestro::upload
