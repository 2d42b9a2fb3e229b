/*
 * Checks what is done at startup with the leftovers of an earlier run. One group writes job rows
 * in chosen states, calls recover_incomplete_jobs once and reads back the rows, the log and the
 * requests the fake service saw. A small test in between pins how chunk keys are read and how the
 * next chunk order follows from them. The last group puts aged files, links and folders in place,
 * runs sweep_unnamed_staged_files and checks what is left. Rows and files have to be there before
 * the call under test, since a test judges the result of a single pass.
 */
#include "upload/recovery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "upload/staging_sweep.h"
#include "upload_fixture.h"

namespace kestro::upload {
namespace {

using log::Level;

class UploadRecoveryTest : public testing::UploadFixture {
 protected:
  // Writes ten bytes under the job's own file name before the row goes in, so that recovery finds
  // a staged copy and gets as far as the state. A test that wants the copy to be missing calls
  // insert_job directly instead.
  std::int32_t staged(testing::TestJob job) {
    stage(job.file_name, "0123456789");
    return insert_job(job);
  }
  // A session on the fake that holds the chunks `orders`.
  std::string session_holding(std::initializer_list<std::int64_t> orders) {
    // The serial gives every session an id of its own, so one test can hold several at once. The
    // size of 10 matches the ten bytes that staged() writes, and the returned id is what a job row
    // stores as api_session_id.
    return fake_.account().update([&](kestro::testing::AccountData& d) {
      kestro::testing::FakeUpload u;
      u.session_id = "upload-r" + std::to_string(d.next_serial++);
      u.action = "create";
      u.size = 10;
      u.name = "a.txt";
      u.hash = "h";
      u.hash_algo = "sha256";
      u.instance_id = "ws1";
      u.folder_id = "root";
      for (auto o : orders) u.chunks[o] = "c";
      d.uploads.push_back(u);
      return u.session_id;
    });
  }
};

// None of these jobs has a session id, so recovery has to settle them from their rows alone; the
// request count of zero at the end holds it to that. The state and the status category are checked
// separately because they are stored in separate columns.
TEST_F(UploadRecoveryTest, EachStateIsBroughtBackToWhereItsStepCanGoOn) {
  struct Case {
    std::string state;
    std::string status;
    std::string after;
    std::string status_after;
  };
  // A Retrying or Paused state is replaced by its resume_from, payload included: Retrying around
  // Uploading 3 becomes Uploading 3, and the retry count and last error in the state are dropped.
  // A plain state stays as it is, and its category alone turns from paused to active. The last row
  // needs both: its category is paused while its state is Retrying, and one pass brings it to an
  // active Completing.
  const std::vector<Case> cases = {
      {"\"Hashing\"", "active", "\"Hashing\"", "active"},
      {"\"CreatingSession\"", "active", "\"CreatingSession\"", "active"},
      {"\"Pending\"", "active", "\"Pending\"", "active"},
      {"\"Completing\"", "active", "\"Completing\"", "active"},
      {R"({"Uploading":{"next_chunk_order":2}})", "active",
       R"({"Uploading":{"next_chunk_order":2}})", "active"},  // no session: nothing to ask
      {R"({"Retrying":{"resume_from":{"Uploading":{"next_chunk_order":3}},"retry_count":2,"last_error":"x"}})",
       "retrying", R"({"Uploading":{"next_chunk_order":3}})", "active"},
      {R"({"Paused":{"resume_from":"Hashing"}})", "paused", "\"Hashing\"", "active"},
      // Paused in bulk by the previous run: the state's own category comes back.
      {"\"CreatingSession\"", "paused", "\"CreatingSession\"", "active"},
      {R"({"Retrying":{"resume_from":"Completing","retry_count":1,"last_error":"x"}})", "paused",
       "\"Completing\"", "active"},
  };
  // ids runs parallel to cases, so ids[i] is the row made from cases[i]. The index in the file
  // name gives each job a staged copy of its own.
  std::vector<std::int32_t> ids;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ids.push_back(staged({.file_name = "f" + std::to_string(i),
                          .state_json = cases[i].state,
                          .status_category = cases[i].status}));
  }
  // Two finished jobs, so that the purge has a count other than 0 or 1 to report. The failed job
  // beside them has to survive: a failure is not cleared away by a restart.
  const auto done1 =
      staged({.file_name = "d1", .state_json = "\"Completed\"", .status_category = "completed"});
  const auto done2 =
      staged({.file_name = "d2", .state_json = "\"Completed\"", .status_category = "completed"});
  const auto failed = staged({.file_name = "x",
                              .state_json = R"({"Failed":{"reason":"r"}})",
                              .status_category = "failed"});
  recover_incomplete_jobs(processor());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(state_of(ids[i]), cases[i].after) << cases[i].state << " " << cases[i].status;
    EXPECT_EQ(status_of(ids[i]), cases[i].status_after) << cases[i].state << " " << cases[i].status;
  }
  EXPECT_FALSE(row_exists(done1));
  EXPECT_FALSE(row_exists(done2));
  EXPECT_EQ(status_of(failed), "failed");
  auto purged = log_.find(Level::Info, kProcessorTarget, "Purged completed jobs from previous run");
  ASSERT_TRUE(purged);
  EXPECT_EQ(log_.field(*purged, "count"), "2");
  EXPECT_EQ(fake_.request_count(), 0u);
}

// Two ways to lose a job at startup. The first row has no staged copy at all. The second names a
// path outside the staging folders, and its reason has to be that rule rather than a missing file,
// whether or not the machine running the test has a file there.
TEST_F(UploadRecoveryTest, MissingOrForeignStagedFileFailsTheJob) {
  const auto missing = insert_job({.state_json = "\"Completing\""});
  const auto foreign = insert_job({.temp_file_path = "/etc/hostname", .state_json = "\"Hashing\""});
  recover_incomplete_jobs(processor());
  EXPECT_EQ(state_of(missing), R"({"Failed":{"reason":"Temp file missing after restart"}})");
  EXPECT_TRUE(log_.contains(Level::Warn, kProcessorTarget,
                            "Temp file missing on recovery, marking failed"));
  EXPECT_EQ(status_of(foreign), "failed");
  EXPECT_NE(state_of(foreign).find("outside the upload staging folders"), std::string::npos);
}

// The service's list of chunks wins over the order stored in the row, in both directions. With 1,
// 2 and 3 held, a row at 2 of 5 moves forward to 4, and a row with 3 chunks in total has nothing
// left to send and goes to Completing. With none held, a row at 4 goes back to 1. A session the
// service does not know sends the job back to open a new one.
TEST_F(UploadRecoveryTest, UploadingJobAsksTheServiceWhichChunksItHolds) {
  const std::string three = session_holding({1, 2, 3});
  const auto more = staged({.file_name = "m",
                            .api_session_id = three,
                            .state_json = R"({"Uploading":{"next_chunk_order":2}})",
                            .total_chunks = 5,
                            .next_chunk_order = 2});
  const auto all = staged({.file_name = "a",
                           .api_session_id = three,
                           .state_json = R"({"Uploading":{"next_chunk_order":3}})",
                           .total_chunks = 3});
  const auto none = staged({.file_name = "n",
                            .api_session_id = session_holding({}),
                            .state_json = R"({"Uploading":{"next_chunk_order":4}})",
                            .total_chunks = 5});
  const auto unknown = staged({.file_name = "u",
                               .api_session_id = "upload-gone",
                               .state_json = R"({"Uploading":{"next_chunk_order":2}})",
                               .total_chunks = 5});
  recover_incomplete_jobs(processor());
  EXPECT_EQ(state_of(more), R"({"Uploading":{"next_chunk_order":4}})");
  // The next order is kept twice, in the state's JSON and in its own column; recovery has to move
  // both, or the two would disagree about which chunk comes next.
  EXPECT_EQ(column_of(more, "next_chunk_order"), "4");
  EXPECT_EQ(state_of(all), "\"Completing\"");
  EXPECT_EQ(state_of(none), R"({"Uploading":{"next_chunk_order":1}})");
  EXPECT_EQ(state_of(unknown), "\"CreatingSession\"");
  EXPECT_TRUE(log_.contains(Level::Warn, kProcessorTarget,
                            "Failed to check upload status, resetting to CreatingSession"));
}

// The session holds chunk 1, so asking the service would also have led to order 2. The unchanged
// state alone therefore does not show that the question was put off; the debug line does.
TEST_F(UploadRecoveryTest, SignedOutUploadingJobWaitsForItsStep) {
  const auto id = staged({.api_session_id = session_holding({1}),
                          .state_json = R"({"Uploading":{"next_chunk_order":2}})",
                          .total_chunks = 5});
  state_->clear_auth();
  recover_incomplete_jobs(processor());
  EXPECT_EQ(state_of(id), R"({"Uploading":{"next_chunk_order":2}})");
  EXPECT_TRUE(
      log_.contains(Level::Debug, kProcessorTarget, "No auth token during recovery, deferring"));
}

// A state that cannot be parsed is logged and its text left in the row as it was. The paused job
// beside it is still brought back, so one bad row does not end the pass.
TEST_F(UploadRecoveryTest, UnreadableStateFailsOnlyItsOwnJob) {
  const auto broken = staged({.file_name = "b", .state_json = "nonsense"});
  const auto fine = staged({.file_name = "f",
                            .state_json = R"({"Paused":{"resume_from":"Pending"}})",
                            .status_category = "paused"});
  recover_incomplete_jobs(processor());
  EXPECT_EQ(state_of(broken), "nonsense");
  EXPECT_EQ(state_of(fine), "\"Pending\"");
  EXPECT_TRUE(log_.contains(Level::Error, kProcessorTarget, "Failed to recover job"));
}

TEST_F(UploadRecoveryTest, WithoutDatabaseTheRecoveryIsSkipped) {
  state_->clear_db_pool();
  recover_incomplete_jobs(processor());
  EXPECT_TRUE(
      log_.contains(Level::Warn, kProcessorTarget, "No DB connection for startup recovery"));
}

// 2147483648 is one more than the largest signed 32-bit value and is refused rather than wrapped.
// A single leading sign is accepted, but two signs, spaces around the digits or a fraction are
// not.
TEST(ChunkKeysTest, OnlySigned32BitDecimalKeysCount) {
  EXPECT_EQ(read_chunk_key("7"), 7);
  EXPECT_EQ(read_chunk_key("+7"), 7);
  EXPECT_EQ(read_chunk_key("-7"), -7);
  for (const char* bad : {"", "+", "x", "1.5", "2147483648", "+-1", " 1", "1 "}) {
    EXPECT_FALSE(read_chunk_key(bad)) << bad;
  }
  // The greatest key is taken by number, not by the map's text order, in which "10" comes before
  // "2" and "x" is last: 10 is the highest readable key, so the next chunk is 11. Without a
  // readable key the upload starts at chunk 1.
  EXPECT_EQ(next_chunk_after(std::map<std::string, int>{{"2", 0}, {"10", 0}, {"x", 0}}), 11);
  EXPECT_EQ(next_chunk_after(std::map<std::string, int>{{"x", 0}}), 1);
  EXPECT_EQ(next_chunk_after(std::map<std::string, int>{}), 1);
}

}  // namespace
}  // namespace kestro::upload

namespace kestro::upload {
namespace {

// Sets when an entry (a link itself, not its target) was last written.
void age(const std::filesystem::path& path, std::chrono::seconds by) {
  // Counts back from the real clock, not the fixture's clock_, because files written by the test
  // get their times from the system.
  const auto when = std::chrono::system_clock::now() - by;
  const auto since_epoch = when.time_since_epoch();
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec =
      std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  times[0].tv_nsec = times[1].tv_nsec = 0;
  // A failed ASSERT returns from this helper and not from the test that called it, which is why
  // most callers wrap the call in ASSERT_NO_FATAL_FAILURE.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class StagingSweepTest : public testing::UploadFixture {};

// Each entry differs from torn.tmp in one respect that decides its fate: a job names it, it was
// just written, it is a link, or it is a folder. An age of 120 s is enough to be swept.
TEST_F(StagingSweepTest, RemovesOnlyOldStagedFilesNoJobNamesInsideTheStagingFolders) {
  using namespace std::chrono_literals;
  const std::filesystem::path outside = home_ / "outside.txt";
  std::ofstream(outside) << "keep me";
  stage("torn.tmp", std::string(128 * 1024, 'x'));  // a copy a killed extension left
  stage("named.tmp", "a job's");
  stage("fresh.tmp", "being written");
  insert_job({.file_name = "named.tmp"});
  std::filesystem::create_symlink(outside, staging_ / "link.tmp");
  std::filesystem::create_directories(staging_ / "folder");
  for (const char* name : {"torn.tmp", "named.tmp", "link.tmp", "folder"}) {
    ASSERT_NO_FATAL_FAILURE(age(staging_ / name, 120s));
  }
  // The link's target is made just as old as the link, so its survival cannot be put down to its
  // age.
  age(outside, 120s);

  sweep_unnamed_staged_files(processor());

  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(staging_)) {
    left.insert(entry.path().filename().string());
  }
  // torn.tmp and link.tmp are gone. For the link that means the link itself was removed, and the
  // read below shows that the file it pointed to kept its contents. The folder stays although it
  // is old and no job names it.
  EXPECT_EQ(left, (std::set<std::string>{"named.tmp", "fresh.tmp", "folder"}));
  std::ifstream in(outside);
  std::ostringstream read;
  read << in.rdbuf();
  EXPECT_EQ(std::move(read).str(), "keep me");
}

// Nothing outside the real staging folders is ever removed: a staging folder that is a link
// (to a folder of old files no job names) is not swept, and the other folders still are.
TEST_F(StagingSweepTest, AStagingFolderThatIsALinkIsNotSwept) {
  using namespace std::chrono_literals;
  const std::filesystem::path elsewhere = home_ / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  std::ofstream(elsewhere / "older.bin") << "not ours";
  ASSERT_NO_FATAL_FAILURE(age(elsewhere / "older.bin", 600s));
  const std::filesystem::path linked = home_ / "linked" / "uploads";
  std::filesystem::create_directories(linked.parent_path());
  std::filesystem::create_directory_symlink(elsewhere, linked);
  stage("torn.tmp", "left by a killed extension");
  ASSERT_NO_FATAL_FAILURE(age(staging_ / "torn.tmp", 600s));
  // The linked folder comes first in the list, so the removal of torn.tmp from the second one
  // shows that a skipped folder does not end the sweep.
  processor().staging_folders = {linked, staging_};

  sweep_unnamed_staged_files(processor());

  EXPECT_TRUE(std::filesystem::exists(elsewhere / "older.bin"));
  EXPECT_TRUE(std::filesystem::is_symlink(linked));
  EXPECT_FALSE(std::filesystem::exists(staging_ / "torn.tmp"));
  EXPECT_TRUE(
      log_.contains(Level::Warn, kProcessorTarget, "Staging folder is a symbolic link, not swept"));
}

// A job may name its staged copy through a link to the staging folder's place (the home
// folder reached through another path): that copy is the job's and stays.
TEST_F(StagingSweepTest, KeepsAJobsCopyWhosePathReachesTheStagingFolderThroughALink) {
  using namespace std::chrono_literals;
  // The alias makes one file reachable under two different path texts. Comparing the row's text
  // with the directory listing would miss the match and delete a live job's copy, so the sweep has
  // to see that both lead to the same place.
  const std::filesystem::path other_home = home_ / "alias";
  std::filesystem::create_directory_symlink(home_.path(), other_home);
  stage("live.tmp", "a job's");
  stage("dead.tmp", "no job's");
  insert_job({.file_name = "live.tmp",
              .temp_file_path = (other_home / "staging" / "uploads" / "live.tmp").string()});
  for (const char* name : {"live.tmp", "dead.tmp"}) {
    ASSERT_NO_FATAL_FAILURE(age(staging_ / name, 600s));
  }

  sweep_unnamed_staged_files(processor());

  // dead.tmp has the same age and lies in the same folder, so its removal shows that the sweep did
  // run and that live.tmp stayed because of its job.
  EXPECT_TRUE(std::filesystem::exists(staging_ / "live.tmp"));
  EXPECT_FALSE(std::filesystem::exists(staging_ / "dead.tmp"));
}

}  // namespace
}  // namespace kestro::upload
