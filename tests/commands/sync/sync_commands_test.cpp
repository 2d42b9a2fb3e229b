// Sync control and status through the dispatcher, on a database a real cycle filled.
#include "commands/sync/sync_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "commands/support/synced_fixture.h"
#include "core/runtime/notify.h"
#include "support/fake_kestro/routes/envelope.h"
#include "timers/timers.h"

namespace kestro::commands {
namespace {

using testing::sql;
using testing::text;

class SyncCommandsTest : public testing::SyncedFixture {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(sync_once()); }

  // Inserts a queue row directly. The state and the status category are independent here, so a
  // test can combine them freely, even with text that does not parse. The timestamps hold the
  // marker 'old', which lets a test see whether a command touched the row.
  void upload(const std::string& state_json, const std::string& status, int total = 0, int next = 1,
              const std::string& path = "/tmp/a") {
    sql(db(),
        "INSERT INTO upload_jobs (file_name, temp_file_path, target_json, state_json, "
        "status_category, total_chunks, next_chunk_order, created_at, updated_at) "
        "VALUES ('a.txt', ?, '{}', ?, ?, ?, ?, 'old', 'old')",
        {text(path), text(state_json), text(status), db::BindValue(total), db::BindValue(next)});
  }
  std::vector<std::string> column(const std::string& select) {
    return testing::column(db(), select);
  }
  // Waits until no cycle holds the in-progress flag.
  void wait_idle() {
    // At least 4000 times 5 ms, about 20 s, before giving up. The assertion after the loop tells a
    // timeout from success, and callers wrap this in ASSERT_NO_FATAL_FAILURE to stop there.
    for (int i = 0; i < 4000 && state_->is_syncing().load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(state_->is_syncing().load());
  }
};

TEST_F(SyncCommandsTest, TheStatusFollowsItsRulesInOrder) {
  EXPECT_EQ(call("get_sync_status").json, "\"Connected\"");
  state_->sync_paused().store(true);
  EXPECT_EQ(call("get_sync_status").json, "\"Paused\"");
  // The pause flag is still set, so this answer shows that being offline outranks being paused.
  state_->online()->store(false);
  EXPECT_EQ(call("get_sync_status").json, "\"Offline\"");
  state_->online()->store(true);
  state_->sync_paused().store(false);
  // Set by hand with an empty queue: a running cycle alone is enough for "Syncing", with all
  // counts at zero.
  state_->is_syncing().store(true);
  EXPECT_EQ(
      call("get_sync_status").json,
      R"({"Syncing":{"processing_count":0,"uploading_count":0,"total_chunks":0,"completed_chunks":0}})");
  state_->is_syncing().store(false);
  // Jobs only in "paused" or "failed" are not counted.
  upload("\"Pending\"", "paused");
  upload(R"({"Failed":{"reason":"x"}})", "failed");
  EXPECT_EQ(call("get_sync_status").json, "\"Connected\"");
}

TEST_F(SyncCommandsTest, QueuedUploadsAreCountedByTheirProgressLabel) {
  upload("\"Pending\"", "active");
  upload(R"({"Uploading":{"next_chunk_order":2}})", "active", 3, 2);
  upload(
      R"({"Retrying":{"resume_from":{"Uploading":{"next_chunk_order":1}},"retry_count":1,"last_error":"x"}})",
      "retrying", 4, 1);
  upload("not json", "active");
  upload("\"Pending\" x", "active");
  upload(R"({"Paused":{"resume_from":"Completing"}})", "active", 2, 2);
  upload("\"Completed\"", "active");
  // Uploading counts the three rows whose state is or resumes to Uploading or Completing. Their
  // totals give 3 + 4 + 2 = 9 chunks, and their next_chunk_order values give 2 + 1 + 2 = 5. The
  // other four rows count as processing: the pending one, the two that do not parse and the
  // completed one that is still "active".
  EXPECT_EQ(
      call("get_sync_status").json,
      R"({"Syncing":{"processing_count":4,"uploading_count":3,"total_chunks":9,"completed_chunks":5}})");
}

TEST_F(SyncCommandsTest, PauseThenResumeMovesTheUploadsAndTheTimer) {
  auto notify = std::make_shared<runtime::Notify>();
  state_->set_upload_notify(notify);
  upload("\"Pending\"", "active");
  upload("\"Pending\"", "retrying");
  ASSERT_TRUE(state_->is_timer_running(state::TimerId::sync_timer()));
  // The cycle in SetUp may already have announced changes, so later checks are relative to this
  // count.
  const std::size_t changed = events_->count("sync-status-changed");

  EXPECT_EQ(call("pause_sync").json, "null");
  EXPECT_TRUE(state_->sync_paused().load());
  EXPECT_FALSE(state_->is_timer_running(state::TimerId::sync_timer()));
  // Pausing moves only "active" rows. The retrying one keeps its category, so resuming cannot
  // mistake it for a paused upload.
  EXPECT_EQ(column("SELECT status_category FROM upload_jobs ORDER BY id"),
            (std::vector<std::string>{"paused", "retrying"}));
  EXPECT_EQ(events_->count("sync-status-changed"), changed + 1);
  EXPECT_EQ(call("get_sync_status").json, "\"Paused\"");
  EXPECT_EQ(call("pause_sync").json, "null");  // again: nothing to stop, still announced
  EXPECT_EQ(events_->count("sync-status-changed"), changed + 2);
  // Neither pause may signal the uploads; the permit checked after the resume is therefore the
  // resume's own.
  EXPECT_FALSE(notify->has_permit());

  const std::size_t cycles = events_->count("sync-complete");
  EXPECT_EQ(call("resume_sync").json, "null");
  EXPECT_FALSE(state_->sync_paused().load());
  EXPECT_EQ(column("SELECT status_category FROM upload_jobs ORDER BY id"),
            (std::vector<std::string>{"active", "retrying"}));
  // SQLite yields 0 for the row the commands updated and 1 for the retrying row, whose timestamp
  // is still the marker.
  EXPECT_EQ(column("SELECT updated_at = 'old' FROM upload_jobs ORDER BY id"),
            (std::vector<std::string>{"0", "1"}));
  EXPECT_TRUE(notify->has_permit());
  EXPECT_TRUE(state_->is_timer_running(state::TimerId::sync_timer()));
  EXPECT_TRUE(wait_for_event("sync-complete", cycles + 1));  // the timer's first cycle at once
}

TEST_F(SyncCommandsTest, ResumeWithoutASignInStartsNoTimer) {
  ASSERT_EQ(call("pause_sync").json, "null");
  ASSERT_EQ(call("logout").json, "null");
  ASSERT_FALSE(state_->get_current_auth());
  // Without a session the resume still clears the pause flag and succeeds, but starts no timer.
  EXPECT_EQ(call("resume_sync").json, "null");
  EXPECT_FALSE(state_->sync_paused().load());
  EXPECT_FALSE(state_->is_timer_running(state::TimerId::sync_timer()));
  // So the next sign-in can start its SyncTimer.
  connection_.reset();
  const authorization::StoredAuth auth = sign_in();
  // Establishing a session starts the sync timer itself, so it would collide with one left over
  // from the resume.
  EXPECT_TRUE(session::establish_session(app(), auth.auth_token, auth.expires_at, auth.user_id,
                                         auth.user_email, auth.refresh_token));
}

TEST_F(SyncCommandsTest, APauseOutlastsALogoutAndTheNextSignIn) {
  // Mounted first, so that there is a mount state whose survival of the logout can be checked.
  ASSERT_EQ(call("mount_filesystem").json, "null");
  ASSERT_EQ(call("pause_sync").json, "null");
  ASSERT_EQ(call("logout").json, "null");
  connection_.reset();
  // The domain is gone, the mount state is not.
  EXPECT_NE(call("get_mount_state").value.find("Mounted"), nullptr);
  const authorization::StoredAuth auth = sign_in();
  ASSERT_TRUE(session::establish_session(app(), auth.auth_token, auth.expires_at, auth.user_id,
                                         auth.user_email, auth.refresh_token));
  // The pause flag belongs to the application state and not to the session, so a new sign-in does
  // not lift it.
  EXPECT_EQ(call("get_sync_status").json, "\"Paused\"");
}

TEST_F(SyncCommandsTest, ResumeWhileTheTimerRunsLogsAndGoesOn) {
  ASSERT_TRUE(state_->is_timer_running(state::TimerId::sync_timer()));
  const std::size_t cycles = events_->count("sync-complete");
  // The timer is already running, so starting it again fails. That is only logged: the command
  // still answers null, and no extra cycle has completed by the check below.
  EXPECT_EQ(call("resume_sync").json, "null");
  EXPECT_TRUE(log_.contains(log::Level::Warn, kSyncCommandsTarget,
                            "Failed to restart sync timer on resume"));
  EXPECT_EQ(events_->count("sync-complete"), cycles);
}

TEST_F(SyncCommandsTest, TwoTriggersAtOnceRunOneCycle) {
  const std::size_t lists = requests_to("/v1.0/orgs/list");
  const std::size_t cycles = events_->count("sync-complete");
  // Holding the organisation list keeps the first cycle in progress while the second trigger is
  // handled. Otherwise the first could finish early and both would answer "Sync started".
  fake_.script("GET", "/v1.0/orgs/list", testing::ScriptedAnswer::hold_then_route());
  // `call` builds the shell on demand, but call_together is used on the runtime directly, so the
  // shell must be built here first.
  shell();
  const auto answers = runtime_->call_together({{"trigger_sync", ""}, {"trigger_sync", ""}});
  ASSERT_EQ(answers.size(), 2u);
  std::vector<std::string> texts{answers[0].json, answers[1].json};
  // Sorted so that the check does not depend on which of the two triggers won the flag.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"\"Sync already in progress\"", "\"Sync started\""}))
      << log_.dump();
  // The cycle is held at its organisation list; let it go once the request is there.
  ASSERT_TRUE(fake_.wait_for_held(1));
  fake_.release_hangs();
  ASSERT_TRUE(wait_for_event("sync-complete", cycles + 1));
  // "sync-complete" is announced before the in-progress flag is released, so without this wait the
  // trigger below could be refused.
  ASSERT_NO_FATAL_FAILURE(wait_idle());
  EXPECT_EQ(requests_to("/v1.0/orgs/list"), lists + 1);
  EXPECT_EQ(events_->count("sync-complete"), cycles + 1);
  EXPECT_EQ(call("trigger_sync").json, "\"Sync started\"");  // the flag was let go
  ASSERT_TRUE(wait_for_event("sync-complete", cycles + 2));
}

TEST_F(SyncCommandsTest, TriggerNeedsASignInAndDoesNothingWhilePaused) {
  state_->sync_paused().store(true);
  const std::size_t cycles = events_->count("sync-complete");
  // A trigger during a pause is still answered as started; the missing "sync-complete" shows that
  // no cycle ran to its end.
  EXPECT_EQ(call("trigger_sync").json, "\"Sync started\"");
  // The event count means something only after the started work has let go of the flag.
  ASSERT_NO_FATAL_FAILURE(wait_idle());
  EXPECT_EQ(events_->count("sync-complete"), cycles);

  ASSERT_EQ(call("logout").json, "null");
  EXPECT_EQ(call("trigger_sync").error(), "Not logged in");
  // A refused trigger must not keep the flag, or each later trigger would be told that a sync is
  // in progress.
  EXPECT_FALSE(state_->is_syncing().load());
  // With both refusals applying, the running sync is reported ahead of the missing sign-in.
  state_->is_syncing().store(true);
  EXPECT_EQ(call("trigger_sync").error(), "Sync already in progress");
  // No cycle owns this flag, so the test has to clear it itself.
  state_->is_syncing().store(false);
}

TEST_F(SyncCommandsTest, CancelDeletesTheQueueAndOnlyStagedFiles) {
  const std::filesystem::path staging = container() / "uploads";
  std::filesystem::create_directories(staging);
  std::ofstream(staging / "one") << "1";
  std::ofstream(home_ / "outside.txt") << "keep";
  // One row per category: a staged file that exists, a staged file that is missing, a file
  // outside, a path that starts in the staging folder but climbs out through "..", and a completed
  // upload that must stay.
  upload("\"Pending\"", "active", 0, 1, (staging / "one").string());
  upload("\"Pending\"", "retrying", 0, 1, (staging / "gone").string());
  upload("\"Pending\"", "paused", 0, 1, (home_ / "outside.txt").string());
  upload("\"Pending\"", "failed", 0, 1, (staging / ".." / ".." / "outside.txt").string());
  upload("\"Completed\"", "completed", 0, 1, (staging / "done").string());
  const std::size_t changed = events_->count("sync-status-changed");

  // The answer counts deleted rows, not files: 4 of the 5 rows go, although only one file is
  // removed.
  EXPECT_EQ(call("cancel_all_uploads").json, "4");
  EXPECT_EQ(column("SELECT status_category FROM upload_jobs"),
            std::vector<std::string>{"completed"});
  EXPECT_FALSE(std::filesystem::exists(staging / "one"));
  EXPECT_TRUE(std::filesystem::exists(home_ / "outside.txt"));
  EXPECT_EQ(events_->count("sync-status-changed"), changed + 1);
  auto done = log_.find(log::Level::Info, kSyncCommandsTarget, "Cancelled all uploads");
  ASSERT_TRUE(done);
  EXPECT_EQ(testing::LogCapture::field(*done, "count"), "4");
  // A staged file that is already missing counts as removed and raises no warning.
  EXPECT_FALSE(log_.contains(log::Level::Warn, kSyncCommandsTarget,
                             "Failed to remove temp file for cancelled upload"));
  // The two paths outside the staging folders are named; the missing staged file is not.
  EXPECT_EQ(log_.count(log::Level::Warn, kSyncCommandsTarget,
                       "Left a cancelled upload's file outside the staging folders"),
            2u);

  // The completed row is still in the table, and it is not counted.
  EXPECT_EQ(call("cancel_all_uploads").json, "0");
  ASSERT_EQ(call("logout").json, "null");
  connection_.reset();
  EXPECT_EQ(call("cancel_all_uploads").error(), "No database connection");
}

TEST(UploadProgressLabelTest, NestedStatesTakeTheirResumedLabel) {
  // Paused and Retrying take the label of the state they resume, through several levels: Paused
  // around Retrying around Hashing gives kProcessing. Completed and Failed have no label.
  const std::pair<std::string, std::optional<ProgressLabel>> cases[] = {
      {"\"Pending\"", ProgressLabel::kProcessing},
      {"\"Hashing\"", ProgressLabel::kProcessing},
      {"\"CreatingSession\"", ProgressLabel::kProcessing},
      {R"({"Uploading":{"next_chunk_order":1}})", ProgressLabel::kUploading},
      {"\"Completing\"", ProgressLabel::kUploading},
      {"\"Completed\"", std::nullopt},
      {R"({"Failed":{"reason":"x"}})", std::nullopt},
      {R"({"Paused":{"resume_from":{"Retrying":{"resume_from":"Hashing","retry_count":1,"last_error":""}}}})",
       ProgressLabel::kProcessing},
  };
  for (const auto& [text, label] : cases) {
    auto state = upload::parse_upload_state(text);
    // Stops at a text that does not parse, since the state is dereferenced next; the text is
    // printed to identify the case.
    ASSERT_TRUE(state) << text;
    EXPECT_EQ(upload_progress_label(*state), label) << text;
  }
}

}  // namespace
}  // namespace kestro::commands
