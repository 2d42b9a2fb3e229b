// A failed step of a mutation job against the fake service, by class: billing, authentication,
// network, non-retryable and retryable failures, with the back-off between retries on the
// manual clock and the retry limit.
#include "mutations/error_handling.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "processor_fixture.h"

namespace kestro::mutations {
namespace {

using log::Level;
using testing::AccountData;
using testing::FakeNode;
using testing::ScriptedAnswer;
using namespace std::chrono_literals;

// The payload's old name matches the node that SetUp adds, d1 "doc", and kUpdate is the path its
// rename is posted to. Scripting or counting that one path therefore controls and observes the
// renames of these tests.
constexpr const char* kRename = R"({"Rename":{"old_name":"doc","new_name":"doc2"}})";
constexpr const char* kUpdate = "/v1.0/workspace/ws1/storage/d1/update";

class ErrorHandlingTest : public testing::ProcessorFixture {
 protected:
  // d1 hangs at the root of ws1 with an empty parent id, which is why a renamed node later reads
  // "ws1//doc2", with nothing between the slashes.
  void SetUp() override {
    ProcessorFixture::SetUp();
    add_node("ws1", "d1", "", "doc", false);
  }
  std::int32_t add_rename() { return add_job("rename", "d1", kRename, "file"); }
  // Counts requests that reached the path, refused ones included, so a test can tell a job that
  // was held back from one that was sent and failed.
  std::size_t updates() const { return requests_to(kUpdate); }
};

// Each row scripts one failure for the same rename, runs one pass and reads the job back. The
// service's code outweighs the HTTP status: code 164299 fails for good although its status is 500,
// while 401 and 402 with the plain codes 2 and 3 are merely retried.
TEST_F(ErrorHandlingTest, TheClassOfAServiceErrorDecidesTheNextState) {
  struct Case {
    const char* name;
    std::int64_t code;
    const char* text;
    int status;
    std::string expected;  // "<category> <state_json>"
  };
  const std::string error_of = "API error ";
  const std::vector<Case> cases = {
      {"not found", 1650, "The node does not exist", 404,
       R"(failed {"Failed":{"reason":"API error 1650: The node does not exist"}})"},
      {"final code", 164299, "Final", 500,
       R"(failed {"Failed":{"reason":"API error 164299: Final"}})"},
      {"server error", 1, "Oops", 500,
       R"(retrying {"Retrying":{"last_error":"API error 1: Oops","retry_count":1}})"},
      {"401 without an auth code", 2, "No", 401,
       R"(retrying {"Retrying":{"last_error":"API error 2: No","retry_count":1}})"},
      {"402 without a billing code", 3, "Pay", 402,
       R"(retrying {"Retrying":{"last_error":"API error 3: Pay","retry_count":1}})"},
      {"429", 4, "Slow down", 429,
       R"(retrying {"Retrying":{"last_error":"API error 4: Slow down","retry_count":1}})"},
      {"a network text inside a service error", 5, "Gateway timed out", 504, R"(paused "Paused")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one database and one node, so the job of the previous row is removed to leave
    // the new one alone in its pass.
    sql("DELETE FROM mutation_jobs");
    // A row that pauses its job switches this flag off, and an offline pass loads no jobs. Setting
    // it again here keeps the rows independent of their order.
    state_->online()->store(true);
    fail_route("POST", kUpdate, c.code, c.text, c.status);
    const std::int32_t id = add_rename();
    pass();
    EXPECT_EQ(job(id), c.expected);
    EXPECT_EQ(state_->online()->load(), c.expected.starts_with("paused") ? false : true);
    // Only a retryable failure uses up an attempt; failed and paused jobs keep a count of 0.
    EXPECT_EQ(job_column(id, "retry_count"), c.expected.starts_with("retrying") ? "1" : "0");
  }
  auto line =
      log_.find(Level::Warn, kProcessorLogTarget, "Mutation failed with non-retryable API error");
  ASSERT_TRUE(line);
  EXPECT_EQ(kestro::testing::LogCapture::field(*line, "error_code"), "1650");
}

TEST_F(ErrorHandlingTest, ABillingErrorFailsTheJobAndBlocksItsContainer) {
  fail_route("POST", kUpdate, 1696, "Credit limit exceeded", 402);
  const std::int32_t id = add_rename();
  // Queued in the same container and the same batch, so only the block raised by the first failure
  // can keep it from being sent.
  const std::int32_t next = add_job("delete", "d1", R"({"Delete":{}})", "file");
  pass();
  EXPECT_EQ(job(id), R"(failed {"Failed":{"reason":"API error 1696: Credit limit exceeded"}})");
  const auto billing =
      state_->container_state().get_billing_error({state::ContainerKind::Workspace, "ws1"});
  ASSERT_TRUE(billing);
  EXPECT_EQ(billing->kind, api::BillingErrorKind::CreditLimitExceeded);
  EXPECT_EQ(billing->message, "Credit limit exceeded");
  // The next job of the container is held back from now on.
  EXPECT_EQ(job(next), "active \"Pending\"");
  EXPECT_EQ(requests_to("/v1.0/workspace/ws1/storage/d1/delete"), 0u);
  auto line = log_.find(Level::Warn, kProcessorLogTarget, "Mutation failed due to billing error");
  ASSERT_TRUE(line);
  EXPECT_EQ(kestro::testing::LogCapture::field(*line, "kind"), "CreditLimitExceeded");
}

TEST_F(ErrorHandlingTest, ARejectedTokenIsRefreshedAndTheJobSentAgainAfterTheDebounce) {
  // The scripted refusal meets the first update only; the second one reaches the fake service,
  // which then renames d1.
  fail_route("POST", kUpdate, 10008, "Token rejected", 401);
  const std::int32_t id = add_rename();
  pass();
  EXPECT_EQ(job(id), "active \"Pending\"");
  // A refresh does not count as a failed attempt, so an expired token cannot eat into the retry
  // limit.
  EXPECT_EQ(job_column(id, "retry_count"), "0");
  const auto auth = state_->get_current_auth();
  ASSERT_TRUE(auth);
  EXPECT_NE(auth->auth_token, kestro::testing::kAccessToken);
  EXPECT_TRUE(log_.contains(Level::Info, kProcessorLogTarget,
                            "Token refreshed, mutation will retry next cycle"));
  pass();  // still in its debounce
  EXPECT_EQ(updates(), 1u);
  clock_.advance(5s);
  pass();
  EXPECT_EQ(updates(), 2u);
  EXPECT_EQ(job(id), "pushed \"Pushed\"");
  EXPECT_EQ(service_node("d1"), "ws1//doc2");
}

TEST_F(ErrorHandlingTest, ARefusedRefreshEndsTheJobWithAuthenticationExpired) {
  // With no refresh token left on the service the refresh itself is refused, and there is no new
  // token to try the job with again.
  fake_.account().update([](AccountData& d) { d.refresh_tokens.clear(); });
  fail_route("POST", kUpdate, 10011, "Token expired", 401);
  const std::int32_t id = add_rename();
  pass();
  EXPECT_EQ(job(id), R"(failed {"Failed":{"reason":"Authentication expired"}})");
  EXPECT_EQ(events_->count("auth-expired"), 1u);
}

TEST_F(ErrorHandlingTest, AnUnreachableServicePausesTheJobAndTheRestOfTheBatchIsStillTried) {
  const std::int32_t first = add_rename();
  // Both jobs are loaded while the application still counts as online. The first failure clears
  // the flag but does not end the batch, hence two step errors below.
  const std::int32_t second = add_job("delete", "d1", R"({"Delete":{}})", "file");
  fake_.stop();  // every connection is refused from now on
  pass();
  EXPECT_EQ(job(first), "paused \"Paused\"");
  EXPECT_EQ(job(second), "paused \"Paused\"");
  EXPECT_FALSE(state_->online()->load());
  EXPECT_EQ(log_.count(Level::Warn, kProcessorLogTarget, "Mutation step error"), 2u);
  auto line = log_.find(Level::Warn, kProcessorLogTarget, "Mutation step error");
  ASSERT_TRUE(line);
  EXPECT_THAT(kestro::testing::LogCapture::field(*line, "error").value_or(""),
              ::testing::HasSubstr("connect error"));
  // The next pass is an offline pass: nothing is loaded.
  add_job("delete", "d1", R"({"Delete":{}})", "file");
  pass();
  EXPECT_EQ(log_.count(Level::Info, kProcessorLogTarget, "Processing mutation job"), 2u);
  // The third job is paused too, although the count of processed jobs stayed at 2: the offline
  // pass changes its state without trying it.
  EXPECT_EQ(value("SELECT group_concat(status_category) FROM mutation_jobs"),
            "paused,paused,paused");
}

TEST_F(ErrorHandlingTest, RetriesBackOffOnTheClockUntilTheMaximumFailsTheJob) {
  fake_.script("POST", kUpdate, ScriptedAnswer::status(500).forever());
  const std::int32_t id = add_rename();
  pass();
  ASSERT_EQ(updates(), 1u);
  // After failure n the job waits 5 × 2^n s: 10, 20, 40 and 80 s; the fifth failure ends it.
  for (int n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(job_column(id, "retry_count"), std::to_string(n));
    EXPECT_THAT(job(id), ::testing::StartsWith(R"(retrying {"Retrying":{"last_error":)"));
    EXPECT_THAT(job(id), ::testing::EndsWith(",\"retry_count\":" + std::to_string(n) + "}}"));
    const auto hold = std::chrono::seconds(5 << n);
    // Stopping one second short shows that the hold is not shorter than expected, and the trace
    // line must then report 1 second left. With n = 2 that is 19 s without a call, then the 20th
    // releases it.
    clock_.advance(hold - 1s);
    pass();
    EXPECT_EQ(updates(), static_cast<std::size_t>(n));
    // Earlier rounds left their own lines in the log, so only the last one belongs to this round.
    auto held = log_.all(Level::Trace, kProcessorLogTarget, "Mutation job still in backoff");
    ASSERT_FALSE(held.empty());
    EXPECT_EQ(kestro::testing::LogCapture::field(held.back(), "remaining_secs"), "1");
    clock_.advance(1s);
    pass();
    EXPECT_EQ(updates(), static_cast<std::size_t>(n + 1));
  }
  EXPECT_THAT(job(id), ::testing::StartsWith(
                           R"(failed {"Failed":{"reason":"Max retries exceeded: Failed to parse)"));
  // The fifth failure is not stored in the column, which keeps the 4 of the last retry, while the
  // log line reports 5.
  EXPECT_EQ(job_column(id, "retry_count"), "4");
  auto line = log_.find(Level::Error, kProcessorLogTarget,
                        "Max retries exceeded for mutation, marking as failed");
  ASSERT_TRUE(line);
  EXPECT_EQ(kestro::testing::LogCapture::field(*line, "retries"), "5");
  // An hour is far beyond the longest hold of 80 s, so a missing sixth call cannot be put down to
  // back-off.
  clock_.advance(1h);
  pass();
  EXPECT_EQ(updates(), 5u);  // a failed job is never loaded again
}

TEST_F(ErrorHandlingTest, AJobAllowedOneAttemptFailsOnItsFirstRetryableFailure) {
  fail_route("POST", kUpdate, 1, "Oops", 500);
  const std::int32_t id = add_rename();
  // Lowered after the job is queued and before the pass, so the first failure already reaches the
  // limit and no retrying state is seen.
  sql("UPDATE mutation_jobs SET max_retries = 1");
  pass();
  EXPECT_EQ(job(id), R"(failed {"Failed":{"reason":"Max retries exceeded: API error 1: Oops"}})");
}

TEST_F(ErrorHandlingTest, AConnectionClosedWithoutAnAnswerIsRetried) {
  // The request did reach the service, unlike a refused connection, so the job is retried and the
  // application stays online instead of pausing.
  fake_.script("POST", kUpdate, ScriptedAnswer::close());
  const std::int32_t id = add_rename();
  pass();
  EXPECT_EQ(job_column(id, "status_category"), "retrying");
  EXPECT_TRUE(state_->online()->load());
}

// The prefix "a: " shows that a pattern is found anywhere in the text. Both spellings of
// "connection refused" are accepted, but "Connection Refused" matches neither, and error number
// 110 is not among the recognised ones.
TEST(NetworkErrorText, EveryPatternIsRecognisedCaseSensitively) {
  for (const char* text :
       {"connection refused", "Connection refused", "dns error: x", "operation timed out",
        "tcp connect error: y", "network is unreachable", "No route to host", "(os error 101)",
        "(os error 111)", "(os error 113)"}) {
    EXPECT_TRUE(is_network_error_text(std::string("a: ") + text)) << text;
  }
  for (const char* text : {"Connection Refused", "DNS error", "Timed out", "os error 110"}) {
    EXPECT_FALSE(is_network_error_text(text)) << text;
  }
}

}  // namespace
}  // namespace kestro::mutations
