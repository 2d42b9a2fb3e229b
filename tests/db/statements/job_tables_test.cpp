// Upload and mutation jobs on a migrated file: column defaults, queue order and batch sizes,
// category moves, counters the database increments, and the temporary-identifier lookups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/statements/mutation_jobs.h"
#include "db/statements/upload_jobs.h"
#include "migrated_database.h"
#include "sample_records.h"
#include "support/printers/db_printers.h"

namespace kestro::db {
namespace {

using testing::kStamp1;
using testing::kStamp2;
using testing::MigratedDatabase;
using testing::mutation_job;

// Adds the job helpers to the migrated database. Each test starts with empty tables, so ids count
// from 1 in insertion order, and the tests below rely on that when they name jobs by number.
class JobTables : public MigratedDatabase {
 protected:
  // Upload jobs are inserted by the extension with a statement of its own; here the row gets
  // only the columns without a default.
  std::int64_t add_upload_job(const std::string& name, const std::string& category = "active",
                              const std::string& target = "{\"Workspace\":{\"id\":\"w1\"}}") {
    sql("INSERT INTO upload_jobs (file_name, temp_file_path, target_json, created_at, "
        "updated_at) VALUES (?, ?, ?, ?, ?)",
        {std::string(name), std::string("/tmp/") + name, std::string(target), std::string(kStamp1),
         std::string(kStamp1)});
    // Read straight after the insert, because a later insert on this connection would replace the
    // value.
    const std::int64_t id = db().last_insert_rowid();
    // The insert leaves the category to the column default, which is "active", so only other
    // categories need an update.
    if (category != "active") {
      sql("UPDATE upload_jobs SET status_category = ? WHERE id = ?", {std::string(category), id});
    }
    return id;
  }

  // Takes the first column of each row, so it suits only selects that return the job id first.
  std::vector<std::string> ids(const Select& select) { return texts(load(select)); }
};

// These defaults are what a newly added job starts from. The chunk order starts at 1, not 0, and
// the advance test further down counts from there.
TEST_F(JobTables, UploadJobDefaults) {
  add_upload_job("a.txt");
  EXPECT_EQ(sql_row("SELECT file_size, file_hash, api_session_id, state_json, status_category, "
                    "retry_count, max_retries, total_chunks, next_chunk_order, rename_suffix "
                    "FROM upload_jobs"),
            (Row{std::int64_t{0}, std::string(""), nullptr, std::string("\"Pending\""),
                 std::string("active"), std::int64_t{0}, std::int64_t{5}, std::int64_t{0},
                 std::int64_t{1}, std::int64_t{0}}));
}

TEST_F(JobTables, ProcessableUploadJobsAreTheFourOldestActiveOrRetrying) {
  // The paused, failed and completed jobs get ids 1, 2 and 3, so they are older than any job that
  // may run. A select that forgot the category filter would return them first.
  for (const char* category : {"paused", "failed", "completed"}) {
    add_upload_job(category, category);
  }
  add_upload_job("r", "retrying");
  for (int i = 0; i < 4; ++i) add_upload_job("a" + std::to_string(i));

  // Job 4 is retrying and 5 to 8 are active, so five jobs qualify and the limit of four leaves out
  // 8, the newest. Retrying and active jobs share one queue ordered by id.
  EXPECT_EQ(ids(select_processable_upload_jobs()), (std::vector<std::string>{"4", "5", "6", "7"}));
  // Unlike the processable select, this one has no limit of four and includes the paused job 1.
  // The failed job 2 and the completed job 3 stay out.
  EXPECT_EQ(ids(select_incomplete_upload_jobs()),
            (std::vector<std::string>{"1", "4", "5", "6", "7", "8"}));
  EXPECT_EQ(load(select_cancellable_upload_jobs()).size(), 7u);
  EXPECT_EQ(load(select_upload_job_progress()).size(), 5u);

  // From here the deletes build on each other: this one removes job 3, the list removes 1 and 2,
  // and the single delete removes 4, which leaves 5 to 8.
  EXPECT_EQ(run(delete_upload_jobs_in_status(UploadStatusCategory::Completed)), 1);
  const std::vector<std::int32_t> cancel = {1, 2, 99};
  // Id 99 matches no row and is skipped without an error, so three ids give a count of 2.
  EXPECT_EQ(run(delete_upload_jobs_by_ids(cancel)), 2);
  // An empty list deletes nothing; it must not turn into a delete without a condition.
  EXPECT_EQ(run(delete_upload_jobs_by_ids({})), 0);
  EXPECT_EQ(run(delete_upload_job(4)), 1);
  EXPECT_EQ(texts(sql("SELECT id FROM upload_jobs ORDER BY id")),
            (std::vector<std::string>{"5", "6", "7", "8"}));
}

TEST_F(JobTables, UploadJobProgressAndConflictRename) {
  const auto id = static_cast<std::int32_t>(add_upload_job("a.txt"));
  // The chunk count is stored as the caller passes it, along with the hash and the size.
  EXPECT_EQ(run(update_upload_job_file_info(std::string(64, 'f'), 4194305, 2, kStamp2, id)), 1);
  EXPECT_EQ(run(update_upload_job_session_id(std::string("session-1"), kStamp2, id)), 1);
  // The statement adds one in the database, so the caller need not know the current value. Two
  // calls take the default 1 to 3, as the row check below shows.
  EXPECT_EQ(run(advance_upload_job_next_chunk(kStamp2, id)), 1);
  EXPECT_EQ(run(advance_upload_job_next_chunk(kStamp2, id)), 1);
  EXPECT_EQ(run(increment_upload_job_retry_count(kStamp2, id)), 1);
  EXPECT_EQ(sql_row("SELECT file_size, total_chunks, api_session_id, next_chunk_order, "
                    "retry_count, updated_at, created_at FROM upload_jobs"),
            (Row{std::int64_t{4194305}, std::int64_t{2}, std::string("session-1"), std::int64_t{3},
                 std::int64_t{1}, std::string(kStamp2), std::string(kStamp1)}));

  // Sets an absolute position where the advance above adds one, so it can also move back, here
  // from 3 to 2.
  EXPECT_EQ(run(update_upload_job_next_chunk(2, kStamp2, id)), 1);
  // The rename also clears the session id, which was "session-1" until now, but leaves the chunk
  // position at 2. A caller that wants to start again from another chunk has to set it separately.
  EXPECT_EQ(run(update_upload_job_conflict_rename("a (1).txt", 1, kStamp2, id)), 1);
  EXPECT_EQ(sql_row("SELECT file_name, rename_suffix, api_session_id, next_chunk_order "
                    "FROM upload_jobs"),
            (Row{std::string("a (1).txt"), std::int64_t{1}, nullptr, std::int64_t{2}}));

  // A session error stores an empty text; an absent identifier stores NULL.
  EXPECT_EQ(run(update_upload_job_session_id(std::string(), kStamp2, id)), 1);
  EXPECT_EQ(sql_row("SELECT api_session_id FROM upload_jobs"), (Row{std::string("")}));
  EXPECT_EQ(run(update_upload_job_session_id(std::nullopt, kStamp2, id)), 1);
  EXPECT_EQ(sql_row("SELECT api_session_id FROM upload_jobs"), (Row{nullptr}));
  // A job that no longer exists changes nothing and is no error.
  EXPECT_EQ(run(advance_upload_job_next_chunk(kStamp2, 999)), 0);
}

TEST_F(JobTables, PauseAndResumeMoveWholeCategoriesAndKeepTheState) {
  const auto a = static_cast<std::int32_t>(add_upload_job("a"));
  add_upload_job("b");
  add_upload_job("c", "failed");
  // Gives job a a state other than the default, so that the final check can tell a kept state from
  // a reset one.
  run(update_upload_job_state("{\"Uploading\":{}}", UploadStatusCategory::Active, kStamp1, a));

  // The new category comes first and the one to move from comes last; swapping them would move the
  // wrong jobs. Jobs a and b are active and move, while the failed c stays.
  EXPECT_EQ(run(update_upload_jobs_status_category(UploadStatusCategory::Paused, kStamp2,
                                                   UploadStatusCategory::Active)),
            2);
  // Pausing takes jobs out of the queue through the category alone, without touching their state
  // text.
  EXPECT_TRUE(load(select_processable_upload_jobs()).empty());
  EXPECT_EQ(run(update_upload_jobs_status_category(UploadStatusCategory::Active, kStamp2,
                                                   UploadStatusCategory::Paused)),
            2);
  // After pausing and resuming, a still has its "Uploading" state and c is still failed, so the
  // category moves changed nothing but the jobs they named.
  EXPECT_EQ(sql("SELECT state_json, status_category FROM upload_jobs ORDER BY id"),
            (std::vector<Row>{{std::string("{\"Uploading\":{}}"), std::string("active")},
                              {std::string("\"Pending\""), std::string("active")},
                              {std::string("\"Pending\""), std::string("failed")}}));
}

TEST_F(JobTables, UploadTargetLookupIsLooseAndTheRewriteIsExact) {
  add_upload_job("exact", "active", "{\"Folder\":{\"parent\":\"temp_ab\"}}");
  add_upload_job("case", "active", "{\"Folder\":{\"parent\":\"TEMP_AB\"}}");
  add_upload_job("wildcard", "active", "{\"Folder\":{\"parent\":\"tempXab\"}}");
  add_upload_job("other", "active", "{\"Folder\":{\"parent\":\"real\"}}");
  // LIKE's "_" and letter case rules make the lookup wider than the identifier.
  EXPECT_EQ(ids(select_upload_jobs_with_target_like("temp_ab")),
            (std::vector<std::string>{"1", "2", "3"}));
  // The rewrite names job 1 by id, so the two jobs that only look alike keep their targets. A
  // caller has to pick the exact matches from the wide lookup first.
  EXPECT_EQ(run(update_upload_job_target("{\"Folder\":{\"parent\":\"real-ab\"}}", kStamp2, 1)), 1);
  // Job 4 holds just "real", which is shorter than the text searched for, so it does not match.
  EXPECT_EQ(ids(select_upload_jobs_with_target_like("real-ab")), (std::vector<std::string>{"1"}));
}

TEST_F(JobTables, MutationJobInsertKeepsTheColumnDefaults) {
  // With no type given, mutation_job builds a delete, as the first column checked below shows.
  EXPECT_EQ(run(insert_mutation_job(mutation_job("n1", MutationStatusCategory::Active))), 1);
  EXPECT_EQ(
      sql_row("SELECT mutation_type, state_json, status_category, retry_count, "
              "max_retries, error_message, created_at, updated_at FROM mutation_jobs"),
      (Row{std::string("delete"), std::string("\"Pending\""), std::string("active"),
           std::int64_t{0}, std::int64_t{5}, nullptr, std::string(kStamp1), std::string(kStamp1)}));
}

TEST_F(JobTables, EnqueueingADeleteCancelsOnlyUnsentFolderCreations) {
  // The inserts get ids 1 to 8 in this order, and all but two belong to the case being narrowed
  // down. Each job that must survive differs from the deleted ones in one respect: its category,
  // type, node or state.
  run(insert_mutation_job(mutation_job("temp_1", MutationStatusCategory::Active, "mkdir")));
  run(insert_mutation_job(mutation_job("temp_1", MutationStatusCategory::Retrying, "mkdir")));
  run(insert_mutation_job(mutation_job("temp_1", MutationStatusCategory::Paused, "mkdir")));
  run(insert_mutation_job(mutation_job("temp_1", MutationStatusCategory::Active, "rename")));
  run(insert_mutation_job(mutation_job("temp_2", MutationStatusCategory::Active, "mkdir")));
  run(insert_mutation_job(mutation_job("n1", MutationStatusCategory::Pushed, "rename")));
  run(insert_mutation_job(mutation_job("n1", MutationStatusCategory::Active, "rename")));
  MutationJobRecord sending = mutation_job("temp_1", MutationStatusCategory::Active, "mkdir");
  // The category stays active while a job is being sent, so only the state text separates this job
  // from job 1. Deleting by category alone would remove a creation already under way.
  sending.state_json = "\"Executing\"";
  run(insert_mutation_job(sending));

  // The pending and the retrying creation go; the paused one and the one being sent stay.
  EXPECT_EQ(run(delete_node_mutation_jobs_of_type("temp_1", "mkdir")), 2);
  // Removes job 6 but not 7, which has the same node and type and differs only in category. With 1
  // and 2 gone already, jobs 3, 4, 5, 7 and 8 remain.
  EXPECT_EQ(run(delete_node_mutation_jobs_in_status("n1", MutationStatusCategory::Pushed)), 1);
  EXPECT_EQ(sql("SELECT id FROM mutation_jobs ORDER BY id"), (std::vector<Row>{{std::int64_t{3}},
                                                                               {std::int64_t{4}},
                                                                               {std::int64_t{5}},
                                                                               {std::int64_t{7}},
                                                                               {std::int64_t{8}}}));
}

TEST_F(JobTables, AClaimChangesTheJobOnlyWhileItIsTheLoadedOne) {
  run(insert_mutation_job(mutation_job("n1", MutationStatusCategory::Active)));
  // The job id is fixed at 1, so only the node and the payload vary. They stand for what the
  // caller loaded earlier, and a result of 0 tells it that the row no longer matches and must not
  // be run.
  const auto claim = [&](const char* node, const char* payload) {
    return run(claim_mutation_job("\"Executing\"", MutationStatusCategory::Active, kStamp2, 1, node,
                                  payload));
  };
  EXPECT_EQ(claim("n2", "{\"Delete\":{}}"), 0);
  // The node matches but the payload differs, so the claim fails; both have to agree with the row.
  EXPECT_EQ(claim("n1", "{\"Delete\":[]}"), 0);
  EXPECT_EQ(sql_row("SELECT state_json FROM mutation_jobs"), (Row{std::string("\"Pending\"")}));
  // The same call with the stored values changes the row, which shows that the two refusals above
  // came from the mismatch and not from the job's state.
  EXPECT_EQ(claim("n1", "{\"Delete\":{}}"), 1);
  EXPECT_EQ(sql_row("SELECT state_json, status_category, updated_at FROM mutation_jobs"),
            (Row{std::string("\"Executing\""), std::string("active"), std::string(kStamp2)}));
}

TEST_F(JobTables, MutationQueueSelectsInIdOrder) {
  run(insert_mutation_job(mutation_job("p", MutationStatusCategory::Paused)));
  run(insert_mutation_job(mutation_job("f", MutationStatusCategory::Failed)));
  run(insert_mutation_job(mutation_job("s", MutationStatusCategory::Pushed)));
  // Jobs 4 to 24 alternate between active and retrying, which makes 21 that may run, one more than
  // the batch size of 20.
  for (int i = 0; i < 21; ++i) {
    run(insert_mutation_job(
        mutation_job("n" + std::to_string(i), i % 2 == 0 ? MutationStatusCategory::Active
                                                         : MutationStatusCategory::Retrying)));
  }
  const std::vector<std::string> processable = ids(select_processable_mutation_jobs());
  ASSERT_EQ(processable.size(), 20u);
  EXPECT_EQ(processable.front(), "4");
  // The batch runs from 4 to 23 without a gap, so both categories are taken in one id order and
  // job 24 waits for a later batch.
  EXPECT_EQ(processable.back(), "23");
  // A failed job is returned by none of the queue's selects.
  const std::vector<std::string> incomplete = ids(select_incomplete_mutation_jobs());
  // All 24 jobs except the failed one, and with no batch limit. Ids 1 and 3 are next to each other
  // because the failed job was 2.
  EXPECT_EQ(incomplete.size(), 23u);
  EXPECT_EQ(incomplete[0], "1");
  // The pushed job still counts as incomplete, although it is not in the processable batch.
  EXPECT_EQ(incomplete[1], "3");
}

TEST_F(JobTables, PendingSetSelectsArePerContainer) {
  run(insert_mutation_job(mutation_job("a", MutationStatusCategory::Pushed, "rename", "w1")));
  run(insert_mutation_job(mutation_job("b", MutationStatusCategory::Active, "rename", "w1")));
  run(insert_mutation_job(mutation_job("c", MutationStatusCategory::Paused, "rename", "w1")));
  run(insert_mutation_job(mutation_job("d", MutationStatusCategory::Failed, "rename", "w1")));
  run(insert_mutation_job(mutation_job("e", MutationStatusCategory::Active, "rename", "w2")));
  MutationJobRecord share_job = mutation_job("f", MutationStatusCategory::Active, "rename", "w1");
  // Shares the id w1 with the workspace jobs, so a select that compared only the container id
  // would return f as well.
  share_job.container_type = "share";
  run(insert_mutation_job(share_job));

  auto node_ids = [&](const Select& s) {
    std::vector<std::string> out;
    // The node id is the sixth column of these selects, so a change to their column order has to
    // be followed here.
    for (const Row& row : load(s)) out.push_back(text(row.at(5)));
    return out;
  };
  EXPECT_EQ(node_ids(select_container_mutation_jobs_in_status(MutationStatusCategory::Pushed,
                                                              "workspace", "w1")),
            (std::vector<std::string>{"a"}));
  // Active and paused jobs are returned together. The pushed a and the failed d are left out by
  // category, e by its container id and f by its container type.
  EXPECT_EQ(node_ids(select_container_mutation_jobs_in_statuses("workspace", "w1")),
            (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(node_ids(select_container_mutation_jobs_in_statuses("workspace", "w9")).empty());
}

TEST_F(JobTables, RetriesPauseAndResumeOfMutationJobs) {
  run(insert_mutation_job(mutation_job("a", MutationStatusCategory::Active)));
  run(insert_mutation_job(mutation_job("b", MutationStatusCategory::Retrying)));
  // Both calls add one in the database, so the count is 2 below without the test ever passing it a
  // number.
  EXPECT_EQ(run(increment_mutation_job_retry_count(kStamp2, 1)), 1);
  EXPECT_EQ(run(increment_mutation_job_retry_count(kStamp2, 1)), 1);
  // Only job 1 is active. Job 2 is retrying and is not paused with it, so pausing every unfinished
  // job takes more than this one call.
  EXPECT_EQ(run(update_mutation_jobs_status_category(MutationStatusCategory::Paused, kStamp2,
                                                     MutationStatusCategory::Active)),
            1);
  // The pause writes the category and the update time; the retry count and the state text pass
  // through unchanged.
  EXPECT_EQ(sql_row("SELECT retry_count, status_category, state_json, updated_at "
                    "FROM mutation_jobs WHERE id = 1"),
            (Row{std::int64_t{2}, std::string("paused"), std::string("\"Pending\""),
                 std::string(kStamp2)}));
  // Moving back changes one row again, as job 2 was never paused.
  EXPECT_EQ(run(update_mutation_jobs_status_category(MutationStatusCategory::Active, kStamp2,
                                                     MutationStatusCategory::Paused)),
            1);
  // State and category are written by one statement, so no reader can see a pushed state beside a
  // retrying category.
  EXPECT_EQ(
      run(update_mutation_job_state("{\"Pushed\":{}}", MutationStatusCategory::Pushed, kStamp2, 2)),
      1);
  EXPECT_EQ(texts(sql("SELECT status_category FROM mutation_jobs ORDER BY id")),
            (std::vector<std::string>{"active", "pushed"}));
  EXPECT_EQ(sql_row("SELECT state_json, status_category, updated_at FROM mutation_jobs "
                    "WHERE id = 2"),
            (Row{std::string("{\"Pushed\":{}}"), std::string("pushed"), std::string(kStamp2)}));
  EXPECT_EQ(run(delete_mutation_job(2)), 1);
  // The row is already gone, so the repeated delete reports 0 instead of an error.
  EXPECT_EQ(run(delete_mutation_job(2)), 0);
}

TEST_F(JobTables, JobsReferencingATemporaryNode) {
  MutationJobRecord by_node = mutation_job("temp_ab", MutationStatusCategory::Active, "mkdir");
  MutationJobRecord by_payload = mutation_job("x", MutationStatusCategory::Active, "move");
  // Here the identifier occurs only inside the payload, not in the node column. A lookup by node
  // alone would miss this job and leave it pointing at the temporary node.
  by_payload.payload_json = "{\"Move\":{\"new_parent\":\"temp_ab\"}}";
  MutationJobRecord by_case = mutation_job("y", MutationStatusCategory::Active, "move");
  by_case.payload_json = "{\"Move\":{\"new_parent\":\"TEMP_AB\"}}";
  MutationJobRecord unrelated = mutation_job("z", MutationStatusCategory::Active, "move");
  for (const auto& job : {by_node, by_payload, by_case, unrelated}) run(insert_mutation_job(job));

  // LIKE ignores ASCII case, so the lookup returns the third job too; callers re-check.
  EXPECT_EQ(ids(select_mutation_jobs_referencing_node("temp_ab")),
            (std::vector<std::string>{"1", "2", "3"}));
  // The identifier can sit in either place, so replacing it takes two statements: the node column
  // for job 1 and the payload for job 2.
  EXPECT_EQ(run(update_mutation_job_node_id("real-ab", kStamp2, 1)), 1);
  EXPECT_EQ(run(update_mutation_job_payload("{\"Move\":{\"new_parent\":\"real-ab\"}}", kStamp2, 2)),
            1);
  // Job 3 is still found under the old identifier only because letter case is ignored. It never
  // held that exact text, so an empty result is no sign to wait for after a rewrite.
  EXPECT_EQ(ids(select_mutation_jobs_referencing_node("temp_ab")), (std::vector<std::string>{"3"}));
  EXPECT_EQ(ids(select_mutation_jobs_referencing_node("real-ab")),
            (std::vector<std::string>{"1", "2"}));
}

}  // namespace
}  // namespace kestro::db
