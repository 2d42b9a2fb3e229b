/*
 * Drives upload jobs through single visits against the fake service and checks what each error
 * leaves in the job's row, the transfer history, the log and the shared app state. Most tests seed
 * a job that is one request away from its first chunk, script the answer to that request before
 * calling visit, then read the row back. Depending on the error, the job fails, retries within a
 * budget, pauses, opens a new session, takes a new name, or keeps its state until a token works.
 */
#include "upload/errors.h"

#include <gtest/gtest.h>

#include <string>

#include "support/fake_kestro/routes/storage_routes.h"
#include "upload_fixture.h"

namespace kestro::upload {
namespace {

using log::Level;
using testing::kAccessToken;

// Every job here is a 10-byte file whose next visit sends its first chunk (or opens its
// session), so each test scripts the answer that one request gets.
class UploadErrorsTest : public testing::UploadFixture {
 protected:
  // Fills in what the test left out. A state of "Pending" counts as left out and becomes chunk 1
  // of 1, so a single accepted chunk leads to "Completing"; another state, such as
  // "CreatingSession", is kept.
  std::int32_t uploading_job(testing::TestJob job = {}) {
    stage(job.file_name, "0123456789");
    job.file_size = 10;
    job.file_hash = "ab";
    job.total_chunks = 1;
    if (job.state_json == "\"Pending\"") job.state_json = R"({"Uploading":{"next_chunk_order":1}})";
    if (!job.api_session_id) job.api_session_id = open_session();
    return insert_job(job);
  }
  // A session on the fake for the 10-byte file.
  std::string open_session() {
    // Writes the session straight into the account's data, so no opening request is made. The
    // serial is taken inside the update, which gives several jobs in one test distinct session
    // ids.
    return fake_.account().update([](kestro::testing::AccountData& d) {
      kestro::testing::FakeUpload u;
      u.session_id = "upload-s" + std::to_string(d.next_serial++);
      u.action = "create";
      u.size = 10;
      u.name = "a.txt";
      u.hash = kestro::testing::fake_sha256_hex("0123456789");
      u.hash_algo = "sha256";
      u.instance_id = "ws1";
      u.folder_id = "root";
      d.uploads.push_back(u);
      return u.session_id;
    });
  }
};

TEST_F(UploadErrorsTest, BillingErrorFailsTheJobAndBlocksItsContainer) {
  const auto id = uploading_job();
  script_chunk_error(1696, "Credit limit exceeded", 402);
  ASSERT_TRUE(visit(id));
  // The job's reason carries the code as a prefix, while the container's billing error and the
  // history row below keep the bare message.
  EXPECT_EQ(state_of(id), R"({"Failed":{"reason":"API error 1696: Credit limit exceeded"}})");
  auto billing = state_->container_state().get_billing_error(
      state::ContainerKey{state::ContainerKind::Workspace, "ws1"});
  ASSERT_TRUE(billing);
  EXPECT_EQ(billing->kind, api::BillingErrorKind::CreditLimitExceeded);
  EXPECT_EQ(billing->message, "Credit limit exceeded");
  // The last column, index 6, is the error text; later tests read it as history.back()[6] or
  // history.front()[6].
  EXPECT_EQ(
      transfers(),
      (std::vector<std::vector<std::string>>{{"upload", "failed", "a.txt", "10", "ws1", "NULL",
                                              "Billing error: Credit limit exceeded"}}));
  EXPECT_TRUE(log_.contains(Level::Warn, kProcessorTarget, "Upload failed due to billing error"));
}

TEST_F(UploadErrorsTest, RejectedTokenIsRefreshedAndTheNextVisitSucceeds) {
  const auto id = uploading_job();
  // Makes the app's token stale but leaves the refresh tokens in place, so the refresh can
  // succeed. The first visit is spent on that refresh and the chunk order stays at 1.
  fake_.account().update([](kestro::testing::AccountData& d) { d.access_token = "someone-else"; });
  ASSERT_TRUE(visit(id));
  EXPECT_EQ(state_of(id), R"({"Uploading":{"next_chunk_order":1}})");
  EXPECT_TRUE(log_.contains(Level::Info, kProcessorTarget,
                            "Token refreshed, upload will retry next cycle"));
  EXPECT_NE(state_->get_current_auth()->auth_token, kAccessToken);
  ASSERT_TRUE(visit(id));
  EXPECT_EQ(state_of(id), "\"Completing\"");
  EXPECT_TRUE(transfers().empty());
}

// An upload under way at sign-out: its token revoked, the refresh refused. It keeps its state
// (here the chunk it was sending) and goes on at the user's next sign-in, as the jobs not yet
// started do, instead of failing "Authentication expired".
TEST_F(UploadErrorsTest, AnUploadUnderWayAtSignOutWaitsForTheNextSignIn) {
  const auto id = uploading_job();
  fake_.account().update([](kestro::testing::AccountData& d) {
    d.access_token = "revoked";
    d.refresh_tokens.clear();
  });
  // The account is set up as in the refused refresh test below; this flag alone turns a failure
  // into a wait. It has to be set while the visit runs.
  state_->signing_out().store(true);
  ASSERT_TRUE(visit(id));
  state_->signing_out().store(false);
  EXPECT_EQ(state_of(id), R"({"Uploading":{"next_chunk_order":1}})");
  EXPECT_TRUE(log_.contains(Level::Info, kProcessorTarget,
                            "Signed out during the upload, it waits for the next sign-in"));
  EXPECT_TRUE(transfers().empty());

  // Signed in again as the same user: the upload goes on where it was.
  fake_.account().update([](kestro::testing::AccountData& d) { d.access_token = kAccessToken; });
  // The chunk order was kept, so this visit sends chunk 1 and the job moves on.
  ASSERT_TRUE(visit(id));
  EXPECT_EQ(state_of(id), "\"Completing\"");
}

// Without the sign-out flag a refused refresh is final for the job, yet the history gets no row,
// unlike the other failures here.
TEST_F(UploadErrorsTest, RefusedRefreshFailsTheJobWithoutATransferRow) {
  const auto id = uploading_job();
  fake_.account().update([](kestro::testing::AccountData& d) {
    d.access_token = "someone-else";
    d.refresh_tokens.clear();
  });
  ASSERT_TRUE(visit(id));
  EXPECT_EQ(state_of(id), R"({"Failed":{"reason":"Authentication expired"}})");
  EXPECT_TRUE(transfers().empty());
}

TEST_F(UploadErrorsTest, UnreachableServicePausesTheJobAndMarksItOffline) {
  // Starts at 2 so the test can show that an outage does not use up the retry budget: the count is
  // still 2 after the pause.
  const auto id = uploading_job({.retry_count = 2});
  processor().app = unreachable_app();
  ASSERT_TRUE(visit(id));
  // The interrupted state is wrapped whole, so resuming returns to the same chunk.
  EXPECT_EQ(state_of(id), R"({"Paused":{"resume_from":{"Uploading":{"next_chunk_order":1}}}})");
  EXPECT_EQ(status_of(id), "paused");
  EXPECT_EQ(column_of(id, "retry_count"), "2");
  EXPECT_FALSE(state_->online()->load());
  // This mark makes the processor unpause the job even if the service is back online before its
  // next wake-up.
  EXPECT_TRUE(processor().resume_needed->load());
  EXPECT_TRUE(transfers().empty());
}

TEST_F(UploadErrorsTest, ClientErrorsAreNotRetried) {
  // Status and code both count. Code 1605 fails with 400 or 409 but not with 429, 401 or 500,
  // whereas 164299 fails even with 500. Code 10507 fails here with 404 and a text that names no
  // session; the invalid session test below gets a new session for it.
  struct Case {
    std::int64_t code;
    int status;
    bool fails;
  } cases[] = {
      {1605, 400, true},  {10507, 404, true}, {164299, 500, true}, {1605, 409, true},
      {1605, 429, false}, {1605, 401, false}, {1605, 500, false},
  };
  for (const Case& c : cases) {
    const auto id = uploading_job();
    script_chunk_error(c.code, "Nope", c.status);
    ASSERT_TRUE(visit(id));
    const std::string expected_text = "API error " + std::to_string(c.code) + ": Nope";
    if (c.fails) {
      EXPECT_EQ(state_of(id), R"({"Failed":{"reason":")" + expected_text + R"("}})") << c.code;
      const auto history = transfers();
      ASSERT_FALSE(history.empty());
      // The history grows across the loop's cases, so the newest row is the one to read.
      EXPECT_EQ(history.back()[6], "Non-retryable: " + expected_text);
    } else {
      // Only failure is ruled out, whatever state the job goes to instead.
      EXPECT_NE(status_of(id), "failed") << c.code << " " << c.status;
    }
  }
}

TEST_F(UploadErrorsTest, TakenNameIsRenamedAndTheUploadGoesOnUnderTheNewName) {
  fake_.account().update([](kestro::testing::AccountData& d) { d.upload_name_taken_status = 200; });
  // With these two names taken, the openings try "report.pdf", "report (1).pdf" and "report
  // (2).pdf" in turn, and the third succeeds. The number is replaced each time, not added to the
  // earlier one.
  kestro::testing::add_fake_node(fake_.account(), "ws1", "n1", "", "report.pdf", false);
  kestro::testing::add_fake_node(fake_.account(), "ws1", "n2", "", "report (1).pdf", false);
  stage("report.pdf", "0123456789");
  const auto id = insert_job(
      {.file_name = "report.pdf",
       .target_json = R"({"AddToWorkspace":{"workspace_id":"ws1","parent_folder_id":"root"}})",
       .state_json = "\"Hashing\""});
  EXPECT_EQ(drive(id), 1 + 3 + 1 + 1);  // hash, three openings, one chunk, completion
  EXPECT_FALSE(row_exists(id));
  const auto names = requests_on("/v1.0/upload");
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[1].form_value("name"), "report (1).pdf");
  EXPECT_EQ(names[2].form_value("name"), "report (2).pdf");
  EXPECT_EQ(log_.count(Level::Info, kProcessorTarget, "Renaming for conflict"), 2u);
  const auto history = transfers();
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.front()[2], "report (2).pdf");
}

TEST_F(UploadErrorsTest, EleventhConflictFailsTheJob) {
  // Ten renames are already used up, so the next conflict ends the job instead of trying suffix
  // 11.
  const auto id = uploading_job({.state_json = "\"CreatingSession\"", .rename_suffix = 10});
  script_create_error(1658, "A file with this name already exists", 200);
  ASSERT_TRUE(visit(id));
  EXPECT_EQ(state_of(id), R"({"Failed":{"reason":"Max rename attempts exceeded"}})");
  const auto history = transfers();
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.front()[6], "Max rename attempts exceeded");
}

TEST_F(UploadErrorsTest, InvalidSessionOpensANewOneWithinTheBudget) {
  const auto id = uploading_job({.retry_count = 3});
  script_chunk_error(10507, "The upload session is not valid", 200);
  ASSERT_TRUE(visit(id));
  EXPECT_EQ(state_of(id), "\"CreatingSession\"");
  // The old session id is dropped along with the state, so the next visit has to open a fresh
  // session.
  EXPECT_EQ(column_of(id, "api_session_id"), "");
  EXPECT_EQ(column_of(id, "retry_count"), "4");

  // The budget ends when the count would reach 5: the job above went from 3 to 4 and lives on,
  // this one starts at 4 and fails.
  const auto spent = uploading_job({.file_name = "b.txt", .retry_count = 4});
  script_chunk_error(10507, "The upload session is not valid", 200);
  ASSERT_TRUE(visit(spent));
  const std::string reason =
      "Max retries exceeded (session invalid): API error 10507: The upload session is not valid";
  EXPECT_EQ(state_of(spent), R"({"Failed":{"reason":")" + reason + R"("}})");
  const auto history = transfers();
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.back()[6], reason);

  EXPECT_TRUE(is_session_error("upload session expired"));
  EXPECT_TRUE(is_session_error("the session is not valid"));
  EXPECT_TRUE(is_session_error("invalid session"));
  // The text must mention a session; "not valid" alone could be about something else and must not
  // discard a session.
  EXPECT_FALSE(is_session_error("not valid"));
}

TEST_F(UploadErrorsTest, OtherErrorsRetryUntilTheBudgetIsSpent) {
  const auto id = uploading_job({.retry_count = 3});
  script_chunk_error(1, "Internal", 500);
  ASSERT_TRUE(visit(id));
  // The count is stored twice, in the state and in its own column, and both must agree.
  EXPECT_EQ(
      state_of(id),
      R"({"Retrying":{"resume_from":{"Uploading":{"next_chunk_order":1}},"retry_count":4,"last_error":"API error 1: Internal"}})");
  EXPECT_EQ(status_of(id), "retrying");
  EXPECT_EQ(column_of(id, "retry_count"), "4");
  // The next visit returns to the resumed state.
  ASSERT_TRUE(visit(id));
  EXPECT_EQ(state_of(id), R"({"Uploading":{"next_chunk_order":1}})");
  // Scripted only now because the visit before it just restored the state and sent no chunk. The
  // count stays at 4 through that return, so this error is the fifth and ends the job.
  script_chunk_error(1, "Internal", 500);
  ASSERT_TRUE(visit(id));
  EXPECT_EQ(state_of(id), R"({"Failed":{"reason":"Max retries exceeded: API error 1: Internal"}})");
  const auto history = transfers();
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.back()[6], "Max retries exceeded: API error 1: Internal");
}

TEST_F(UploadErrorsTest, MissingStagedFileFailsTheJob) {
  // Nothing is staged for this job, so hashing finds no file. It fails at once, with no retry.
  const auto id = insert_job({.state_json = "\"Hashing\""});
  ASSERT_TRUE(visit(id));
  EXPECT_EQ(state_of(id), R"({"Failed":{"reason":"Temp file missing"}})");
  const auto history = transfers();
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.front()[6], "Temp file missing");
  auto warn = log_.find(Level::Warn, kProcessorTarget, "Upload step error");
  ASSERT_TRUE(warn);
  const auto error = log_.field(*warn, "error");
  ASSERT_TRUE(error);
  // The log keeps the path and the system's error text, while the row and the history hold only
  // the short reason.
  EXPECT_NE(error->find("Temp file not found at " + (staging_ / "a.txt").string() +
                        ": No such file or directory (os error 2)"),
            std::string::npos);
}

TEST_F(UploadErrorsTest, CompletingWithoutSessionRetries) {
  // Inserted directly because uploading_job would open a session for it. The missing id is handled
  // as an ordinary retryable error and raises the count to 1.
  const auto id = insert_job({.state_json = "\"Completing\""});
  stage("a.txt", "x");
  ASSERT_TRUE(visit(id));
  EXPECT_EQ(
      state_of(id),
      R"({"Retrying":{"resume_from":"Completing","retry_count":1,"last_error":"No API session ID for completion"}})");
}

}  // namespace
}  // namespace kestro::upload
