/*
 * Takes upload jobs through their states against a fake service. visit() runs one step of a job,
 * and drive() repeats visits and returns how many it took, so the tests can pin both the result of
 * a single step and the length of the whole path: Pending, Hashing, CreatingSession, one Uploading
 * visit for each chunk, then Completing. What counts as the outcome is spread over the job row,
 * the transfer history, the staged file, the requests the fake received and the files it holds.
 * The later tests cover refused paths and uploads whose first answer was lost.
 */
#include "upload/steps.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/hash/sha256.h"
#include "core/time/parse.h"
#include "support/fake_kestro/routes/org_routes.h"
#include "support/fake_kestro/routes/storage_routes.h"
#include "support/files/pattern_bytes.h"
#include "support/sql_reading/container_rows.h"
#include "upload_fixture.h"

namespace kestro::upload {
namespace {

using kestro::testing::pattern_bytes;
using log::Level;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;

std::string fake_sha256_of(const std::string& bytes) {
  return kestro::testing::fake_sha256_hex(bytes);
}

class UploadStepsTest : public testing::UploadFixture {
 protected:
  // The service's folder "f1" of "ws1" holding "a.txt" with `contents`, as a first upload left
  // it before its answer was lost.
  void add_landed_file(const std::string& contents) {
    // Adds two nodes, the folder and the file in it. The tests that call this expect the same two
    // at their end, which shows that no second copy was made.
    kestro::testing::add_fake_node(fake_.account(), "ws1", "f1", "", "folder", true);
    kestro::testing::FakeNode landed;
    landed.id = "landed";
    landed.container_id = "ws1";
    landed.parent_id = "f1";
    landed.name = "a.txt";
    landed.contents = contents;
    kestro::testing::add_fake_node(fake_.account(), landed);
  }
  // A ReplaceInWorkspace / AddToWorkspace job for a staged file, ready to hash.
  std::int32_t staged_job(const std::string& contents, testing::TestJob job = {}) {
    // Replaces whatever path the caller set with that of the file just written, so the row and the
    // staged copy agree.
    job.temp_file_path = stage(job.file_name, contents);
    return insert_job(job);
  }
  std::string fake_file(const std::string& name) {
    return fake_.account().read([&](const kestro::testing::AccountData& d) {
      for (const auto& n : d.nodes) {
        if (n.name == name) return n.contents;
      }
      return std::string("<none>");
    });
  }
};

// 50 MiB in 4 MiB chunks makes 12 full chunks and one of 2 MiB, 13 in total. With one visit for
// each chunk and four for the other states, the job takes 17 visits.
TEST_F(UploadStepsTest, FiftyMebibyteFileGoesUpInFourMebibyteChunks) {
  const std::string contents = pattern_bytes(50 * kMiB);
  const auto id = staged_job(
      contents,
      {.target_json = R"({"AddToWorkspace":{"workspace_id":"ws1","parent_folder_id":"root"}})"});
  const std::string staged = column_of(id, "temp_file_path");

  EXPECT_EQ(drive(id),
            1 + 1 + 1 + 13 + 1);  // Pending, Hashing, CreatingSession, chunks, Completing
  EXPECT_FALSE(row_exists(id));
  EXPECT_FALSE(std::filesystem::exists(staged));
  // Compared with == inside EXPECT_TRUE because EXPECT_EQ would print both 50 MiB strings on a
  // mismatch.
  EXPECT_TRUE(fake_file("a.txt") == contents);  // the fake checked the whole file's size and hash

  const auto chunks = requests_on("/v1.0/upload/upload-1/chunk/");
  ASSERT_EQ(chunks.size(), 13u);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const std::size_t expected = i < 12 ? 4 * kMiB : 2 * kMiB;
    ASSERT_NE(chunks[i].part("chunk"), nullptr);
    EXPECT_EQ(chunks[i].part("chunk")->data.size(), expected) << i;
    // Chunk orders count from 1, so the chunk at index i carries order i + 1.
    EXPECT_EQ(chunks[i].part("order")->data, std::to_string(i + 1));
    EXPECT_EQ(chunks[i].part("hash")->data, hash::Sha256::of(chunks[i].part("chunk")->data));
    // The order of the form's parts is pinned too: the fields that describe the chunk come before
    // its bytes.
    std::vector<std::string> names;
    for (const auto& p : chunks[i].parts) names.push_back(p.name);
    EXPECT_EQ(names, (std::vector<std::string>{"size", "hash", "hash_algo", "order", "chunk"}));
  }
  const auto create = requests_on("/v1.0/upload");
  ASSERT_EQ(create.size(), 1u);
  EXPECT_EQ(create[0].form_value("hash"), hash::Sha256::of(contents));
  EXPECT_EQ(create[0].form_value("size"), std::to_string(50 * kMiB));
  // The workspace is in the fifth column and the share in the sixth; for an upload to a workspace
  // the share stays NULL.
  EXPECT_EQ(transfers(), (std::vector<std::vector<std::string>>{{"upload", "completed", "a.txt",
                                                                 std::to_string(50 * kMiB), "ws1",
                                                                 "NULL", "NULL"}}));
  EXPECT_GE(events_->count("transfer-history-changed"), 1u);
  EXPECT_TRUE(log_.contains(Level::Info, kProcessorTarget, "Upload job cleaned up"));
}

// The fixture's time is 2026-01-01T00:00:00, and a job has to be 15 s old before it leaves
// Pending. At 14.9 s it waits, and the 0.1 s left is logged as 1 and not as 0.
TEST_F(UploadStepsTest, PendingWaitsForTheDebounceAndForATemporaryParent) {
  const auto fresh = insert_job({.created_at = "2025-12-31T23:59:45.100+00:00"});  // 14.9 s ago
  ASSERT_TRUE(visit(fresh));
  EXPECT_EQ(state_of(fresh), "\"Pending\"");
  auto debounce = log_.find(Level::Trace, kProcessorTarget, "Upload job still in debounce period");
  ASSERT_TRUE(debounce);
  EXPECT_EQ(log_.field(*debounce, "remaining_secs"), "1");

  // Exactly 15 s is old enough. A creation time that cannot be read does not hold the job back, as
  // it would otherwise wait for ever. The third job is held by its parent id, which starts with
  // temp_ and does not yet name a folder of the service.
  const auto exactly = insert_job({.created_at = "2025-12-31T23:59:45+00:00"});
  const auto unreadable = insert_job({.created_at = "yesterday"});
  const auto temp = insert_job(
      {.target_json = R"({"AddToShare":{"share_id":"s1","parent_folder_id":"temp_6f1c"}})"});
  for (auto id : {exactly, unreadable, temp}) ASSERT_TRUE(visit(id));
  EXPECT_EQ(state_of(exactly), "\"Hashing\"");
  EXPECT_EQ(state_of(unreadable), "\"Hashing\"");
  EXPECT_EQ(state_of(temp), "\"Pending\"");
}

// 4194304 bytes are exactly 4 MiB and fill one chunk; one byte more needs a second. The count is
// rounded up, so a single byte still gets a chunk. The steps that follow rely on these three
// columns instead of measuring the file again.
TEST_F(UploadStepsTest, HashingStoresDigestSizeAndChunkCount) {
  struct Case {
    std::size_t size;
    std::int32_t chunks;
  } cases[] = {{4194304, 1}, {4194305, 2}, {1, 1}};
  for (const Case& c : cases) {
    const std::string contents = pattern_bytes(c.size);
    const auto id = staged_job(
        contents, {.file_name = "h" + std::to_string(c.size), .state_json = "\"Hashing\""});
    ASSERT_TRUE(visit(id));
    EXPECT_EQ(state_of(id), "\"CreatingSession\"");
    EXPECT_EQ(column_of(id, "file_hash"), hash::Sha256::of(contents));
    EXPECT_EQ(column_of(id, "file_size"), std::to_string(c.size));
    EXPECT_EQ(column_of(id, "total_chunks"), std::to_string(c.chunks));
  }
}

// The session is still opened, with size 0, and completed; just the sending of chunks falls away,
// so the service ends up with an empty file and the history has its entry.
TEST_F(UploadStepsTest, AnEmptyFileGoesUpWithNoChunk) {
  const auto id = staged_job(
      "",
      {.target_json = R"({"AddToWorkspace":{"workspace_id":"ws1","parent_folder_id":"root"}})"});
  drive(id);
  EXPECT_FALSE(row_exists(id));
  EXPECT_TRUE(fake_file("a.txt") == std::string());
  EXPECT_TRUE(requests_on("/v1.0/upload/upload-1/chunk/").empty());
  EXPECT_EQ(requests_on("/v1.0/upload")[0].form_value("size"), "0");
  EXPECT_EQ(transfers(), (std::vector<std::vector<std::string>>{
                             {"upload", "completed", "a.txt", "0", "ws1", "NULL", "NULL"}}));
}

// One byte over the limit is enough to fail, though the message still reads 40.0 GB because the
// size is rounded to one decimal. The check belongs to the hashing step, and the failure is
// entered in the transfer history.
TEST_F(UploadStepsTest, FileAboveFortyGibibytesFails) {
  const std::string path = stage("big.bin", "");
  std::filesystem::resize_file(path, kLargestUpload + 1);  // sparse: nothing is written
  const auto id =
      insert_job({.file_name = "big.bin", .temp_file_path = path, .state_json = "\"Hashing\""});
  ASSERT_TRUE(visit(id));
  EXPECT_EQ(state_of(id),
            R"x({"Failed":{"reason":"File is too large to upload (40.0 GB, max 40 GB)"}})x");
  const auto history = transfers();
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.front()[1], "failed");
  // 45097156608 is 42 times 1024 to the third power, so the GB in the message are counted in
  // powers of 1024.
  EXPECT_EQ(too_large_message(45097156608), "File is too large to upload (42.0 GB, max 40 GB)");
}

// A replacement names the file by file_id and gives no folder, under the action "update". The
// whole form is compared, so an added, missing or reordered field fails the test.
TEST_F(UploadStepsTest, ReplaceTargetOpensAnUpdateSession) {
  kestro::testing::add_fake_node(fake_.account(), "ws1", "file-9", "", "doc.txt", false);
  const std::string contents = pattern_bytes(1000);
  const auto id = staged_job(
      contents,
      {.file_name = "doc.txt",
       .target_json = R"({"ReplaceInWorkspace":{"workspace_id":"ws1","file_id":"file-9"}})",
       .state_json = "\"Hashing\""});
  ASSERT_TRUE(visit(id));
  ASSERT_TRUE(visit(id));
  EXPECT_EQ(state_of(id), R"({"Uploading":{"next_chunk_order":1}})");
  EXPECT_EQ(column_of(id, "api_session_id"), "upload-1");
  const auto create = requests_on("/v1.0/upload");
  ASSERT_EQ(create.size(), 1u);
  EXPECT_EQ(create[0].form, (kestro::testing::Pairs{{"action", "update"},
                                                    {"size", "1000"},
                                                    {"name", "doc.txt"},
                                                    {"hash", hash::Sha256::of(contents)},
                                                    {"hash_algo", "sha256"},
                                                    {"instance_id", "ws1"},
                                                    {"file_id", "file-9"}}));
  // Two visits remain after hashing and opening the session: the single chunk of 1000 bytes and
  // the completion. The file's contents are then the new ones.
  EXPECT_EQ(drive(id), 2);
  EXPECT_TRUE(fake_file("doc.txt") == contents);
}

TEST_F(UploadStepsTest, ChunkGeometryAtTheEdges) {
  // An exact multiple of the chunk size completes after its last full chunk; a staged copy that
  // shrank after hashing completes without sending; an order beyond the count sends nothing.
  const std::string contents = pattern_bytes(8 * kMiB);
  // The four visits are hashing, opening the session, chunk 1 and chunk 2. The visit that sends
  // the last chunk moves the job on to Completing itself, leaving the next order at 3, one past
  // the count.
  const auto id = staged_job(contents, {.state_json = "\"Hashing\""});
  ASSERT_TRUE(visit(id));
  ASSERT_TRUE(visit(id));
  ASSERT_TRUE(visit(id));
  ASSERT_TRUE(visit(id));
  EXPECT_EQ(state_of(id), "\"Completing\"");
  EXPECT_EQ(column_of(id, "next_chunk_order"), "3");
  EXPECT_EQ(requests_on("/v1.0/upload/upload-1/chunk/").size(), 2u);

  // Chunk 2 would start at 4 MiB, far beyond the ten bytes that are left, so there is nothing to
  // read and no request is made.
  const auto shrunk =
      staged_job(pattern_bytes(10), {.file_name = "s.bin",
                                     .api_session_id = "upload-1",
                                     .state_json = R"({"Uploading":{"next_chunk_order":2}})",
                                     .total_chunks = 3});
  // Order 1 is already above a count of 0. The file was not staged at all, and the job still moves
  // on instead of failing, so the count decides before the file is needed.
  const auto beyond = insert_job({.file_name = "gone.bin",
                                  .api_session_id = "upload-1",
                                  .state_json = R"({"Uploading":{"next_chunk_order":1}})",
                                  .total_chunks = 0});
  ASSERT_TRUE(visit(shrunk));
  ASSERT_TRUE(visit(beyond));
  EXPECT_EQ(state_of(shrunk), "\"Completing\"");
  EXPECT_EQ(state_of(beyond), "\"Completing\"");
  EXPECT_EQ(requests_on("/v1.0/upload/upload-1/chunk/").size(), 2u);
}

// The history stays empty for a job that is already Completed: its entry belongs to the completing
// step, and writing it here as well would list the upload twice if the application stopped between
// the two.
TEST_F(UploadStepsTest, CompletedJobIsOnlyCleanedUpAndUnreadableStateIsLeftAlone) {
  const auto done =
      staged_job("x", {.state_json = "\"Completed\"", .status_category = "completed"});
  ASSERT_TRUE(visit(done));
  EXPECT_FALSE(row_exists(done));
  EXPECT_TRUE(transfers().empty());
  EXPECT_EQ(fake_.request_count(), 0u);

  // The visit returns the parse error and leaves the text in the row as it was, so nothing is lost
  // by guessing at a state.
  const auto broken = insert_job({.state_json = "{\"Uploading\":"});
  auto visited = visit(broken);
  ASSERT_FALSE(visited);
  EXPECT_TRUE(visited.error().message().starts_with("Failed to parse UploadState: "));
  EXPECT_EQ(state_of(broken), "{\"Uploading\":");

  // The rows' category is active here, so it is the state that makes the visit do nothing: a
  // failed or paused job does not start again by being visited.
  for (const char* s :
       {R"({"Failed":{"reason":"x"}})", R"({"Paused":{"resume_from":"Hashing"}})"}) {
    const auto id = insert_job({.state_json = s});
    ASSERT_TRUE(visit(id));
    EXPECT_EQ(state_of(id), s);
  }
}

// The path begins with the staging folder's text but climbs out of it to home_/private. Both
// states matter, since hashing would read the file and completing would delete it as the job's
// staged copy.
TEST_F(UploadStepsTest, StagedPathOutsideTheStagingFolderFailsWithoutTouchingTheFile) {
  std::filesystem::create_directories(home_ / "private");
  const std::filesystem::path secret = home_ / "private" / "key.pem";
  std::ofstream(secret) << "secret";
  for (const char* state : {"\"Hashing\"", "\"Completing\""}) {
    const auto id =
        insert_job({.temp_file_path = (staging_ / ".." / ".." / "private" / "key.pem").string(),
                    .api_session_id = "upload-1",
                    .state_json = state});
    ASSERT_TRUE(visit(id));
    EXPECT_EQ(status_of(id), "failed") << state;
    EXPECT_NE(state_of(id).find("is outside the upload staging folders"), std::string::npos);
  }
  EXPECT_TRUE(std::filesystem::exists(secret));
  // The second job has a session id it could complete, so a count of zero shows that the path is
  // checked before the service is asked. Each of the two jobs still leaves an entry in the
  // history.
  EXPECT_EQ(fake_.request_count(), 0u);
  EXPECT_EQ(transfers().size(), 2u);
}

// The share has no parent workspace, just an organization, so the organization whose credits are
// refreshed has to be found through the share's row. The fake needs its routes and that
// organization in place before the job runs.
TEST_F(UploadStepsTest, CompletionRecordsRefreshesCreditsThenRemovesTheJob) {
  kestro::testing::insert_share(db(), "s1", "joined");
  sql("UPDATE shares SET parent_workspace = NULL, parent_org = 'org-1'");
  fake_.account().update([](kestro::testing::AccountData& d) {
    d.orgs.push_back(kestro::testing::FakeOrg{.id = "org-1",
                                              .domain = "acme",
                                              .name = "Acme",
                                              .credit_usage = kestro::testing::FakeCreditUsage{}});
  });
  kestro::testing::install_org_routes(fake_);
  const std::string contents = pattern_bytes(100);
  const auto id = staged_job(
      contents, {.target_json = R"({"AddToShare":{"share_id":"s1","parent_folder_id":"root"}})",
                 .state_json = "\"Hashing\""});
  // The four visits are hashing, opening the session, one chunk for the 100 bytes, and completing.
  EXPECT_EQ(drive(id), 4);
  const auto history = transfers();
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.front(), (std::vector<std::string>{"upload", "completed", "a.txt", "100",
                                                       "NULL", "s1", "NULL"}));
  EXPECT_TRUE(state_->get_org_credit_usage("org-1").has_value());
  EXPECT_EQ(events_->count("credit-usage-changed"), 1u);
}

// The application ended after the service completed the session but before the job stored
// it: the completion sent again finds the session done and the file in its folder.
TEST_F(UploadStepsTest, ACompletionSentAgainAfterAnInterruptedRunFindsTheFileInPlace) {
  kestro::testing::install_storage_routes(fake_);
  const std::string contents = pattern_bytes(300);
  add_landed_file(contents);
  fake_.account().update([](kestro::testing::AccountData& d) {
    kestro::testing::FakeUpload done;
    done.session_id = "done-1";
    done.completed = true;
    d.uploads.push_back(done);
  });
  struct Case {
    const char* name;
    std::string hash;
    bool completed;
  };
  // The staged contents are the same in both cases; what differs is the hash stored in the row. It
  // is compared with the file the service holds, so a matching name alone is not taken as proof
  // that the upload arrived.
  for (const Case& c :
       {Case{"the file with the job's hash", fake_sha256_of(contents), true},
        Case{"a file of that name with other contents", fake_sha256_of("x"), false}}) {
    SCOPED_TRACE(c.name);
    // The job and the history of the case before are cleared, so that history.front() belongs to
    // this case.
    sql("DELETE FROM upload_jobs");
    sql("DELETE FROM transfer_history");
    const auto id = staged_job(contents, {.file_size = 300,
                                          .file_hash = c.hash,
                                          .api_session_id = "done-1",
                                          .state_json = "\"Completing\"",
                                          .total_chunks = 1});
    drive(id);
    if (c.completed) {
      EXPECT_FALSE(row_exists(id));
      const auto history = transfers();
      ASSERT_FALSE(history.empty());
      EXPECT_EQ(history.front()[1], "completed");
      EXPECT_TRUE(
          log_.contains(Level::Info, kProcessorTarget, "Upload already completed on the service"));
    } else {
      EXPECT_NE(state_of(id).find("10507"), std::string::npos) << state_of(id);
    }
  }
  EXPECT_EQ(
      fake_.account().read([](const kestro::testing::AccountData& d) { return d.nodes.size(); }),
      2u);
}

// A new file handed over again after its first upload's answer was lost (the extension or the
// application killed): the service refuses the second opening for its name, the folder it
// lists holds the file with the job's contents, and the job is done with that file instead of
// failing or making a second copy. A file of that name with other contents is a refusal.
TEST_F(UploadStepsTest, ANewFileTheServiceAlreadyHoldsIsDoneInsteadOfFailingOrCopied) {
  kestro::testing::install_storage_routes(fake_);
  // Makes the fake refuse to open a session for a name its folder already has, with status 409,
  // instead of accepting a second file.
  fake_.account().update([](kestro::testing::AccountData& d) { d.upload_name_taken_status = 409; });
  const std::string contents = pattern_bytes(300);
  add_landed_file(contents);
  struct Case {
    const char* name;
    std::string staged;
    bool done;
  };
  // The other contents are one byte shorter, 299 instead of 300, under the same name. The job
  // starts at Pending, so its hash comes from the hashing step and is not set by the test as in
  // the test above.
  for (const Case& c : {Case{"the same contents", contents, true},
                        Case{"other contents", pattern_bytes(299), false}}) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM upload_jobs");
    sql("DELETE FROM transfer_history");
    const auto id = staged_job(
        c.staged,
        {.target_json = R"({"AddToWorkspace":{"workspace_id":"ws1","parent_folder_id":"f1"}})"});
    drive(id);
    if (c.done) {
      EXPECT_FALSE(row_exists(id));
      const auto history = transfers();
      ASSERT_FALSE(history.empty());
      EXPECT_EQ(history.front()[1], "completed");
      EXPECT_TRUE(log_.contains(Level::Info, kProcessorTarget,
                                "The service already holds the new file, it is done"));
    } else {
      ASSERT_TRUE(row_exists(id));
      EXPECT_EQ(column_of(id, "status_category"), "failed") << state_of(id);
    }
  }
  // Neither case gets past the opening of the session, so no chunk is sent even for the job that
  // ends as done.
  EXPECT_TRUE(requests_on("/v1.0/upload/upload-1/chunk/").empty());
  EXPECT_EQ(
      fake_.account().read([](const kestro::testing::AccountData& d) { return d.nodes.size(); }),
      2u);
}

}  // namespace
}  // namespace kestro::upload
