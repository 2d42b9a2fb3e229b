// The upload job of a new file, found from the file's temporary identifier through the name of
// its staged copy; while it is Pending it takes the file's new name and folder, or is dropped.
#include "jobs/upload/file_creation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "upload/upload_fixture.h"

namespace kestro::upload {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The staged copy of the file is named after this identifier with ".tmp" added, and that name is
// what links an upload job to the file.
constexpr const char* kCreationTemp = "temp_f11e0000-0000-4000-8000-000000000001";
constexpr const char* kAddToRoot =
    R"({"AddToWorkspace":{"workspace_id":"ws1","parent_folder_id":"root"}})";

class FileCreationTest : public testing::UploadFixture {
 protected:
  // The name of the staged copy, the state and the target are what the lookup tests vary; the
  // staged path is always built below the fixture's staging folder.
  std::int32_t creation(const std::string& staged_name, const std::string& state_json,
                        const std::string& target_json = kAddToRoot) {
    return insert_job({.temp_file_path = (staging_ / staged_name).string(),
                       .target_json = target_json,
                       .state_json = state_json});
  }
  // A failed load is recorded by the expectation and then yields an empty list, so a test
  // expecting no jobs still fails. The order of the loaded rows is kept for the callers that
  // compare it.
  std::vector<std::int32_t> found(const std::string& temp_id) {
    Result<std::vector<db::UploadJobRow>> jobs = load_file_creation_jobs(db(), temp_id);
    EXPECT_TRUE(jobs) << jobs.error().chain();
    std::vector<std::int32_t> ids;
    if (jobs) {
      for (const db::UploadJobRow& job : *jobs) ids.push_back(job.id);
    }
    return ids;
  }
};

TEST_F(FileCreationTest, OnlyAnAdditionStagedUnderTheExactIdentifierIsTheFilesCreation) {
  const std::string t(kCreationTemp);
  const std::int32_t workspace = creation(t + ".tmp", "\"Pending\"");
  // The second match is already Hashing and goes to a share: the lookup filters neither by state
  // nor by container. Refusing started jobs is left to the functions that redirect or cancel.
  const std::int32_t share = creation(t + ".tmp", "\"Hashing\"",
                                      R"({"AddToShare":{"share_id":"s1","parent_folder_id":"f"}})");
  // Not it: an edit of the file, LIKE's lookalikes, another name, an identifier in the folder.
  creation(t + ".tmp", "\"Pending\"",
           R"({"ReplaceInWorkspace":{"workspace_id":"ws1","file_id":")" + t + "\"}}");
  // The first lookalike has another character where LIKE's "_" matches anything, the second
  // differs in case, which LIKE ignores for ASCII letters. The next two add text before or after
  // the expected name.
  creation("tempXf11e0000-0000-4000-8000-000000000001.tmp", "\"Pending\"");
  creation("TEMP_f11e0000-0000-4000-8000-000000000001.tmp", "\"Pending\"");
  creation("x" + t + ".tmp", "\"Pending\"");
  creation(t + ".tmp.part", "\"Pending\"");
  creation("a.txt", "\"Pending\"",
           R"({"AddToWorkspace":{"workspace_id":"ws1","parent_folder_id":")" + t + "\"}}");

  EXPECT_THAT(found(t), ElementsAre(workspace, share));
  // A bare prefix of the staged names finds nothing, because the whole name must be equal.
  EXPECT_THAT(found("temp_"), IsEmpty());
  EXPECT_EQ(created_file_temp_id(job_row(workspace)), t);
  // Jobs are numbered in order of insertion, so two after the first is the replacement job. Its
  // staged copy has the right name, but a replacement does not create the file and thus yields no
  // identifier.
  EXPECT_EQ(created_file_temp_id(job_row(workspace + 2)), std::nullopt);
  EXPECT_EQ(staged_copy_name(t), t + ".tmp");
}

TEST_F(FileCreationTest, APendingCreationTakesTheNewDestinationAndAStartedOneDoesNot) {
  const std::int32_t id = creation(std::string(kCreationTemp) + ".tmp", "\"Pending\"");
  // The quotes in the new name check that it reaches the file_name column as plain text, without
  // the escaping used in the JSON columns.
  Result<bool> redirected = redirect_unsent_file_creation(
      db(), kCreationTemp, "b \"quoted\".txt", AddToWorkspace{"ws1", "folder-2"}, clock_);
  ASSERT_TRUE(redirected) << redirected.error().chain();
  EXPECT_TRUE(*redirected);
  EXPECT_EQ(column_of(id, "file_name"), "b \"quoted\".txt");
  EXPECT_EQ(column_of(id, "target_json"),
            R"({"AddToWorkspace":{"workspace_id":"ws1","parent_folder_id":"folder-2"}})");
  EXPECT_EQ(state_of(id), "\"Pending\"");

  // Each of these counts as started, even a retry that would resume from Pending: the outer state
  // decides, not the one nested in it.
  for (const char* started :
       {"\"Hashing\"", "\"CreatingSession\"", R"({"Uploading":{"next_chunk_order":1})",
        R"({"Retrying":{"resume_from":"Pending","retry_count":1,"last_error":"x"}})",
        R"({"Failed":{"reason":"x"}})"}) {
    SCOPED_TRACE(started);
    // The update needs no condition, as the test has a single job.
    sql("UPDATE upload_jobs SET state_json = ?", {text(started)});
    Result<bool> again = redirect_unsent_file_creation(db(), kCreationTemp, "c.txt",
                                                       AddToWorkspace{"ws1", "root"}, clock_);
    ASSERT_TRUE(again);
    // A refusal is a successful result holding false, not an error. The name below is still the
    // one from the first redirect, so nothing was written.
    EXPECT_FALSE(*again);
    EXPECT_EQ(column_of(id, "file_name"), "b \"quoted\".txt");
    Result<std::vector<std::string>> cancelled = cancel_unsent_file_creation(db(), kCreationTemp);
    ASSERT_TRUE(cancelled);
    EXPECT_THAT(*cancelled, IsEmpty());
    // A started job survives the cancellation, and the empty list tells the caller that there is
    // no staged copy to take over.
    EXPECT_TRUE(row_exists(id));
  }
  // An identifier without a job gives the same false as a started upload, so the result alone does
  // not tell the two apart.
  Result<bool> none =
      redirect_unsent_file_creation(db(), "temp_other", "c.txt", AddToWorkspace{"ws1", "root"});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(FileCreationTest, APendingCreationIsCancelledAndItsStagedCopyHandedBack) {
  const std::int32_t id = creation(std::string(kCreationTemp) + ".tmp", "\"Pending\"");
  sql("UPDATE upload_jobs SET status_category = 'paused'");  // paused in bulk, never sent
  // The state still says Pending although the category is now paused, and the state is what
  // decides. A bulk pause therefore does not stop an unsent creation from being dropped.
  Result<std::vector<std::string>> cancelled = cancel_unsent_file_creation(db(), kCreationTemp);
  ASSERT_TRUE(cancelled) << cancelled.error().chain();
  // The path is returned because deleting the row removes the job's record of it; the caller needs
  // it to deal with the staged copy.
  EXPECT_THAT(*cancelled, ElementsAre((staging_ / (std::string(kCreationTemp) + ".tmp")).string()));
  EXPECT_FALSE(row_exists(id));
}

}  // namespace
}  // namespace kestro::upload
