// Queuing jobs: the inserted row, superseded pushed jobs, and deletions that cancel a queued
// folder creation instead.
#include "jobs/mutations/enqueue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log/level.h"
#include "mutation_database.h"
#include "support/log_capture/log_capture.h"

namespace kestro::mutations {
namespace {

using kestro::testing::LogCapture;
using log::Level;
using ::testing::ElementsAre;

// The same text stands as "temp_id" in the payload below, so a seeded creation's node id and its
// payload name one folder. The "temp_" prefix matters: identifiers without exactly that prefix are
// treated as service identifiers further down.
constexpr const char* kEnqueuedTemp = "temp_0b7d-11";
constexpr const char* kMkdir =
    R"({"Mkdir":{"parent_id":"root","name":"New","temp_id":"temp_0b7d-11"}})";

// The base fixture supplies the database, the clock and the row helpers; the tests seed rows, make
// one or more enqueue calls and compare what the tables hold afterwards.
class EnqueueTest : public testing::MutationDatabase {
 protected:
  // Gives each row as "type status node", for example "move active n1". The order by id lets an
  // ordered match show that older rows kept their place and that the new job came last.
  std::vector<std::string> jobs() {
    return column(
        "SELECT mutation_type || ' ' || status_category || ' ' || node_id FROM mutation_jobs "
        "ORDER BY id");
  }
};

TEST_F(EnqueueTest, InsertsOnePendingRowWithTheTableDefaults) {
  LogCapture capture;
  ASSERT_TRUE(enqueue_mutation(db(), "rename", "share", "s1", "note", "n1", PayloadRename{"a", "b"},
                               clock_));
  // The whole row is compared as one text. In SQL, joining anything with NULL gives NULL, so
  // without coalesce the unset error message would wipe out the entire result. The 0 and 5 are the
  // retry count and its maximum.
  EXPECT_EQ(value("SELECT mutation_type || '|' || container_type || '|' || container_id || '|' || "
                  "node_type || '|' || node_id || '|' || payload_json || '|' || state_json || "
                  "'|' || status_category || '|' || retry_count || '|' || max_retries || '|' || "
                  "coalesce(error_message, 'NULL') || '|' || created_at || '|' || updated_at "
                  "FROM mutation_jobs"),
            R"(rename|share|s1|note|n1|{"Rename":{"old_name":"a","new_name":"b"}}|"Pending"|)"
            "active|0|5|NULL|2026-01-01T00:00:00+00:00|2026-01-01T00:00:00+00:00");
  auto line = capture.find(Level::Info, kEnqueueLogTarget, "Enqueued mutation job");
  ASSERT_TRUE(line);
  // The first element spells out std::pair so that the list's type can be deduced; the bare braces
  // after it are then converted to that type.
  for (const auto& [name, expected] : {std::pair{"mutation_type", "rename"},
                                       {"container_type", "share"},
                                       {"container_id", "s1"},
                                       {"node_type", "note"},
                                       {"node_id", "n1"}}) {
    EXPECT_EQ(LogCapture::field(*line, name), expected) << name;
  }
  // With no pushed job to remove, the deletion must stay silent rather than log a count of zero.
  EXPECT_FALSE(capture.contains(Level::Info, kEnqueueLogTarget,
                                "Deleted superseded pushed mutation jobs before new insert"));
}

TEST_F(EnqueueTest, DeletesOnlyTheNodesPushedJobsFirst) {
  LogCapture capture;
  // Without a type argument the helper's rows are of type "rename", as the expected rows below
  // show, whatever the payload says. Two pushed rows belong to n1 and one to n2, so a deletion
  // that ignored the node would count 3 instead of 2.
  add_job("n1", R"({"Delete":{}})", "pushed", "\"Pushed\"");
  add_job("n1", R"({"Delete":{}})", "pushed", "\"Pushed\"");
  add_job("n2", R"({"Delete":{}})", "pushed", "\"Pushed\"");
  // One row for each other status of the same node, none of which may be removed as superseded.
  for (const char* status : {"active", "retrying", "paused", "failed"}) add_job("n1", "{}", status);

  ASSERT_TRUE(enqueue_mutation(db(), "move", "workspace", "ws1", "file", "n1",
                               PayloadMove{"a", "b"}, clock_));

  auto line = capture.find(Level::Info, kEnqueueLogTarget,
                           "Deleted superseded pushed mutation jobs before new insert");
  ASSERT_TRUE(line);
  EXPECT_EQ(LogCapture::field(*line, "count"), "2");
  EXPECT_EQ(LogCapture::field(*line, "node_id"), "n1");
  // Seven rows were seeded, two went and one was added, which leaves these six.
  EXPECT_THAT(jobs(), ElementsAre("rename pushed n2", "rename active n1", "rename retrying n1",
                                  "rename paused n1", "rename failed n1", "move active n1"));
}

TEST_F(EnqueueTest, DeletingATemporaryNodeCancelsItsQueuedCreation) {
  // A creation that is waiting, for its first attempt or for a retry, can still be withdrawn.
  for (const auto& [status, state] :
       {std::pair{"active", "\"Pending\""},
        std::pair{"retrying", R"({"Retrying":{"last_error":"x","retry_count":1}})"}}) {
    SCOPED_TRACE(status);
    sql("DELETE FROM mutation_jobs");
    // Made anew in each pass, so that a message logged for the first state cannot satisfy the
    // check for the second.
    LogCapture capture;
    add_job(kEnqueuedTemp, kMkdir, status, state, "mkdir");
    ASSERT_TRUE(enqueue_delete(db(), "workspace", "ws1", "folder", kEnqueuedTemp, clock_));
    EXPECT_THAT(jobs(), ElementsAre());
    auto line = capture.find(Level::Info, kEnqueueLogTarget,
                             "Cancelled pending mkdir instead of enqueuing delete");
    ASSERT_TRUE(line);
    EXPECT_EQ(LogCapture::field(*line, "node_id"), kEnqueuedTemp);
    EXPECT_FALSE(capture.contains(Level::Info, kEnqueueLogTarget, "Enqueued mutation job"));
  }
}

TEST_F(EnqueueTest, ACreationBeingSentIsLeftToFinishAndTheDeleteWaitsForIt) {
  LogCapture capture;
  // The status is "active", as for a creation that gets cancelled; "Executing" in the state is
  // what keeps this row. A cancellation that went by the status column alone would fail here.
  add_job(kEnqueuedTemp, kMkdir, "active", "\"Executing\"", "mkdir");
  ASSERT_TRUE(enqueue_delete(db(), "workspace", "ws1", "folder", kEnqueuedTemp, clock_));
  // The delete names the temporary id; the creation's resolution rewrites it.
  EXPECT_THAT(jobs(), ElementsAre(std::string("mkdir active ") + kEnqueuedTemp,
                                  std::string("delete active ") + kEnqueuedTemp));
  EXPECT_FALSE(capture.contains(Level::Info, kEnqueueLogTarget,
                                "Cancelled pending mkdir instead of enqueuing delete"));
}

TEST_F(EnqueueTest, APausedFailedOrPushedCreationIsNotCancelled) {
  // Here the state is the cancellable "Pending" and the status is what protects the row, so both
  // columns have to agree before a creation is cancelled.
  add_job(kEnqueuedTemp, kMkdir, "paused", "\"Pending\"", "mkdir");
  add_job(kEnqueuedTemp, kMkdir, "failed", R"({"Failed":{"reason":"x"}})", "mkdir");
  add_job(kEnqueuedTemp, kMkdir, "pushed", "\"Pushed\"", "mkdir");
  ASSERT_TRUE(enqueue_delete(db(), "workspace", "ws1", "folder", kEnqueuedTemp, clock_));
  // The pushed creation goes as a superseded pushed job; the others stay.
  EXPECT_THAT(jobs(), ElementsAre(std::string("mkdir paused ") + kEnqueuedTemp,
                                  std::string("mkdir failed ") + kEnqueuedTemp,
                                  std::string("delete active ") + kEnqueuedTemp));
  EXPECT_EQ(value("SELECT payload_json FROM mutation_jobs WHERE mutation_type = 'delete'"),
            R"({"Delete":{}})");
}

TEST_F(EnqueueTest, ServiceIdentifiersNeverLookForCreations) {
  // Each of these is a service identifier, so an active "mkdir" row under it stays.
  for (const std::string id : {"temp", "tempX0b7d", "Temp_0b7d", "abc"}) {
    SCOPED_TRACE(id);
    sql("DELETE FROM mutation_jobs");
    add_job(id, kMkdir, "active", "\"Pending\"", "mkdir");
    ASSERT_TRUE(enqueue_delete(db(), "share", "s1", "file", id, clock_));
    EXPECT_THAT(jobs(), ElementsAre("mkdir active " + id, "delete active " + id));
  }
}

TEST_F(EnqueueTest, AFailingInsertIsAnsweredAndAFailingCancellationStopsTheDelete) {
  // RAISE(ABORT) makes the statement fail with the given text, so the message checked below shows
  // that the database's own error reaches the caller.
  sql("CREATE TRIGGER refuse_insert BEFORE INSERT ON mutation_jobs BEGIN "
      "SELECT RAISE(ABORT, 'insert refused'); END");
  Status inserted =
      enqueue_mutation(db(), "delete", "share", "s1", "file", "f1", PayloadDelete{}, clock_);
  ASSERT_FALSE(inserted);
  EXPECT_EQ(inserted.error().message(), "insert refused");

  // This trigger has to go before the next row is seeded, since it would refuse that insert as
  // well.
  sql("DROP TRIGGER refuse_insert");
  sql("CREATE TRIGGER refuse_delete BEFORE DELETE ON mutation_jobs BEGIN "
      "SELECT RAISE(ABORT, 'delete refused'); END");
  add_job(kEnqueuedTemp, kMkdir, "active", "\"Pending\"", "mkdir");
  Result<QueuedDelete> cancelled =
      enqueue_delete(db(), "share", "s1", "folder", kEnqueuedTemp, clock_);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "delete refused");
  // The failed cancellation leaves the creation in place and queues no delete beside it.
  EXPECT_THAT(jobs(), ElementsAre(std::string("mkdir active ") + kEnqueuedTemp));

  // With a service identifier the failing superseded-job deletion is dropped and the job goes in.
  ASSERT_TRUE(enqueue_delete(db(), "share", "s1", "file", "f1", clock_));
  EXPECT_THAT(jobs(),
              ElementsAre(std::string("mkdir active ") + kEnqueuedTemp, "delete active f1"));
}

// A new file: its upload job adds it to a folder and is tied to it by the staged copy's name.
class NewFileDeleteTest : public EnqueueTest {
 protected:
  static constexpr const char* kFile = "temp_f11e0000-0000-4000-8000-000000000001";
  // The same identifier with another character where "_" stands: LIKE matches it.
  static constexpr const char* kLookalike = "tempXf11e0000-0000-4000-8000-000000000001";

  // Returns the new row's id. SQLite keeps last_insert_rowid() per connection and changes it with
  // each insert, so it is read directly after this one.
  std::int32_t add_upload_job(const std::string& staged, const std::string& target_json,
                              const std::string& state_json, const std::string& status) {
    sql("INSERT INTO upload_jobs (file_name, temp_file_path, target_json, state_json, "
        "status_category, created_at, updated_at) VALUES ('a.txt', ?, ?, ?, ?, 'old', 'old')",
        {text(staged), text(target_json), text(state_json), text(status)});
    return std::stoi(value("SELECT last_insert_rowid()"));
  }
  // The target names just the workspace and the parent folder, so the staged file's name is the
  // one place in this row that holds the temporary identifier.
  std::int32_t add_creation(const std::string& temp_id, const std::string& state_json,
                            const std::string& status = "active") {
    return add_upload_job("/staging/uploads/" + temp_id + ".tmp",
                          R"({"AddToWorkspace":{"workspace_id":"ws1","parent_folder_id":"root"}})",
                          state_json, status);
  }
  // An edit of the new file made before it had its service identifier.
  std::int32_t add_edit(const std::string& temp_id) {
    // An edit is tied to the file the other way round: the staged name says nothing about it, and
    // the target's "file_id" holds the temporary identifier.
    return add_upload_job(
        "/staging/uploads/edit-1.tmp",
        R"({"ReplaceInWorkspace":{"workspace_id":"ws1","file_id":")" + temp_id + "\"}}",
        "\"Pending\"", "active");
  }
  std::vector<std::string> uploads() {
    return column("SELECT id || ' ' || state_json FROM upload_jobs ORDER BY id");
  }
};

TEST_F(NewFileDeleteTest, AnUnsentUploadIsCancelledWithItsEditsAndChangesAndNothingIsQueued) {
  LogCapture capture;
  add_creation(kFile, "\"Pending\"", "paused");  // paused in bulk: still never sent
  add_edit(kFile);
  // This row differs from the cancelled one in a single character of its staged name and must
  // survive, which a plain LIKE on the name would not ensure.
  const std::int32_t other = add_creation(kLookalike, "\"Pending\"");
  add_job(kFile, R"({"Rename":{"old_name":"a.txt","new_name":"b.txt"}})");

  Result<QueuedDelete> deleted = enqueue_delete(db(), "workspace", "ws1", "file", kFile, clock_);

  ASSERT_TRUE(deleted) << deleted.error().chain();
  EXPECT_FALSE(deleted->queued);
  // The match is ordered: the creation's staged copy comes first, then the edit's. The lookalike's
  // copy must not be listed, because its job still needs it.
  EXPECT_THAT(deleted->released_staged_copies,
              ElementsAre(std::string("/staging/uploads/") + kFile + ".tmp",
                          "/staging/uploads/edit-1.tmp"));
  EXPECT_THAT(uploads(), ElementsAre(std::to_string(other) + " \"Pending\""));
  EXPECT_THAT(jobs(), ElementsAre());
  EXPECT_TRUE(
      capture.contains(Level::Info, kEnqueueLogTarget,
                       "Cancelled unsent upload of a new file instead of enqueuing delete"));
}

TEST_F(NewFileDeleteTest, AnUploadUnderWayGetsTheDeleteAndTheEditsStillGo) {
  // A retry counts as under way even when it would resume from "Pending", unlike a folder
  // creation, which is still cancelled while retrying. The status stays "active" in each pass, so
  // the state alone decides.
  for (const char* state :
       {R"({"Uploading":{"next_chunk_order":2}})", "\"Hashing\"", "\"Completing\"",
        R"({"Retrying":{"resume_from":"Pending","retry_count":1,"last_error":"x"}})"}) {
    SCOPED_TRACE(state);
    sql("DELETE FROM upload_jobs");
    sql("DELETE FROM mutation_jobs");
    const std::int32_t creation = add_creation(kFile, state);
    add_edit(kFile);

    Result<QueuedDelete> deleted = enqueue_delete(db(), "workspace", "ws1", "file", kFile, clock_);

    ASSERT_TRUE(deleted) << deleted.error().chain();
    EXPECT_TRUE(deleted->queued);
    // The creation's own staged copy is not released, since its job stays and may still read it;
    // the edit's row is gone, so its copy is.
    EXPECT_THAT(deleted->released_staged_copies, ElementsAre("/staging/uploads/edit-1.tmp"));
    EXPECT_THAT(uploads(), ElementsAre(std::to_string(creation) + " " + state));
    EXPECT_THAT(jobs(), ElementsAre(std::string("delete active ") + kFile));
  }
}

TEST_F(NewFileDeleteTest, AFolderUnderTheSameIdentifierLeavesTheFilesUploadAlone) {
  add_creation(kFile, "\"Pending\"");
  // A folder under the same temporary identifier has no upload of its own.
  Result<QueuedDelete> folder = enqueue_delete(db(), "workspace", "ws1", "folder", kFile, clock_);
  ASSERT_TRUE(folder);
  // The upload is "Pending" and would be cancelled for a node of type "file"; the node type
  // "folder" is what makes the delete a queued job here.
  EXPECT_TRUE(folder->queued);
  EXPECT_EQ(uploads().size(), 1u);
}

}  // namespace
}  // namespace kestro::mutations
