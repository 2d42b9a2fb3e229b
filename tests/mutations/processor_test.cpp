// The mutation processor's loop: start-up recovery, the gates (container, debounce, back-off),
// the batch, the sync-in-progress skip, the offline pause and the resume, driven by the manual
// clock, by single passes and by the background start with the connectivity monitor.
#include "mutations/processor.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "mutations/hooks.h"
#include "processor_fixture.h"
#include "session/background.h"

namespace kestro::mutations {
namespace {

using log::Level;
using testing::AccountData;
using testing::FakeNode;
using testing::ScriptedAnswer;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

constexpr const char* kDelete = R"({"Delete":{}})";

class ProcessorTest : public testing::ProcessorFixture {
 protected:
  ~ProcessorTest() override { finish(); }

  // A job of an unknown container kind: it passes every gate and fails without a request.
  std::int32_t add_offline_job() { return add_job("delete", "n", kDelete, "file", "drive", "d1"); }

  // Runs the processor's loop on a thread of its own; the application's end stops it.
  class Loop {
   public:
    explicit Loop(ProcessorTest& test) : stop_(test.app().shutdown_token()) {
      MutationProcessor& processor = test.processor();
      thread_ = std::jthread([&processor] { processor.run(); });
    }
    ~Loop() { stop_.cancel(); }

   private:
    runtime::CancellationToken stop_;
    std::jthread thread_;
  };

  db::MutationJobRow row_of(std::int32_t id) {
    std::optional<db::PooledConnection> own = state_->get_pooled_connection();
    auto rows = db::load_all_records(**own, db::select_incomplete_mutation_jobs(),
                                     db::decode_mutation_job_row);
    EXPECT_TRUE(rows);
    for (const db::MutationJobRow& r : *rows) {
      if (r.id == id) return r;
    }
    ADD_FAILURE() << "no job " << id;
    return {};
  }
  std::string now_text() { return mutation_job_time(clock_); }
  std::string ago(std::chrono::milliseconds d) {
    return time::format_rfc3339(clock_.utc_now() - d);
  }
};

TEST_F(ProcessorTest, BackOffDoublesFromFiveSecondsUpToFiveMinutes) {
  const std::vector<std::pair<std::int32_t, std::int64_t>> table = {
      {0, 5},   {1, 10},  {2, 20},  {3, 40},   {4, 80},
      {5, 160}, {6, 300}, {7, 300}, {31, 300}, {-1, 300}};
  for (const auto& [n, secs] : table) EXPECT_EQ(mutation_backoff(n).count(), secs) << n;
}

TEST_F(ProcessorTest, GatesHoldJobsByContainerDebounceAndBackOff) {
  const std::int32_t id = add_offline_job();
  struct Case {
    const char* name;
    std::string container_type;
    std::string state_json;
    std::string updated_at;
    GateDecision expected;
  };
  const std::string retrying1 = R"({"Retrying":{"last_error":"x","retry_count":1}})";
  const std::string retrying7 = R"({"Retrying":{"last_error":"x","retry_count":7}})";
  const std::vector<Case> cases = {
      {"pending just changed", "workspace", "\"Pending\"", ago(4999ms), GateDecision::HoldDebounce},
      {"pending 5 s old", "workspace", "\"Pending\"", ago(5000ms), GateDecision::Process},
      {"pending stamp unreadable", "workspace", "\"Pending\"", "yesterday", GateDecision::Process},
      {"pending with a Z stamp", "workspace", "\"Pending\"",
       time::format_rfc3339_z(clock_.utc_now() - 1s), GateDecision::HoldDebounce},
      {"retry 1 after 9 s", "workspace", retrying1, ago(9s), GateDecision::HoldBackoff},
      {"retry 1 after 10 s", "workspace", retrying1, ago(10s), GateDecision::Process},
      {"retry 7 after 299 s", "workspace", retrying7, ago(299s), GateDecision::HoldBackoff},
      {"retry 7 after 300 s", "workspace", retrying7, ago(300s), GateDecision::Process},
      {"executing", "workspace", "\"Executing\"", now_text(), GateDecision::Process},
      {"unreadable state", "workspace", "\"Sleeping\"", now_text(), GateDecision::Process},
      {"blocked share", "share", "\"Pending\"", "old", GateDecision::HoldContainer},
      {"unknown container kind", "drive", "\"Pending\"", "old", GateDecision::Process},
  };
  state_->container_state().set_container_paused({state::ContainerKind::Share, "d1"}, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db::MutationJobRow job = row_of(id);
    job.container_type = c.container_type;
    job.state_json = c.state_json;
    job.updated_at = c.updated_at;
    EXPECT_EQ(mutation_job_gate(app(), job), c.expected);
  }
  auto line = log_.find(Level::Trace, kProcessorLogTarget, "Mutation job still in debounce period");
  ASSERT_TRUE(line);
  EXPECT_EQ(kestro::testing::LogCapture::field(*line, "remaining_secs"), "1");
  EXPECT_TRUE(log_.contains(Level::Debug, kProcessorLogTarget,
                            "Skipping mutation — container state blocked"));
}

TEST_F(ProcessorTest, APassTakesTheTwentyOldestJobsAndTheRestFollowNext) {
  // Deletes of nodes the service has: each is done at once and ends `Pushed`.
  for (int i = 0; i < 25; ++i) {
    add_node("ws1", "n-" + std::to_string(i), "", "n" + std::to_string(i), false);
    add_job("delete", "n-" + std::to_string(i), kDelete, "file");
  }
  pass();
  EXPECT_EQ(value("SELECT group_concat(id) FROM mutation_jobs WHERE status_category = 'active'"),
            "21,22,23,24,25");
  EXPECT_EQ(value("SELECT count(*) FROM mutation_jobs WHERE status_category = 'pushed'"), "20");
  pass();
  EXPECT_EQ(value("SELECT count(*) FROM mutation_jobs WHERE status_category = 'pushed'"), "25");
}

TEST_F(ProcessorTest, JobsHeldBackTakeNoPlaceInThePass) {
  // 25 jobs of a blocked container and 20 in back-off stand before the one that may go.
  state_->container_state().set_container_paused({state::ContainerKind::Workspace, "wsx"}, true);
  for (int i = 0; i < 25; ++i) add_job("delete", "held", kDelete, "file", "workspace", "wsx");
  for (int i = 0; i < 20; ++i) {
    set_job(add_offline_job(), R"({"Retrying":{"last_error":"x","retry_count":3}})", "retrying",
            now_text());
  }
  const std::int32_t free = add_offline_job();
  pass();
  EXPECT_EQ(
      job(free),
      R"(retrying {"Retrying":{"last_error":"Unknown container type: drive","retry_count":1}})");
  EXPECT_EQ(log_.count(Level::Info, kProcessorLogTarget, "Processing mutation job"), 1u);
}

// Jobs that name nodes the service does not know yet never stall the queue: those waiting for
// something that may still create the node take no place, and a wait ends when nothing can.
TEST_F(ProcessorTest, JobsOfTemporaryNodesNeverStallTheQueue) {
  const auto temp = [](const std::string& kind, int i) {
    return fmt::format("temp_{}{:04}-0000-4000-8000-000000000000", kind, i);
  };
  // Files created and deleted before any sync listed them: nothing will create them.
  std::vector<std::int32_t> gone;
  for (int i = 0; i < 25; ++i) gone.push_back(add_job("delete", temp("dddd", i), kDelete, "file"));
  // Files renamed while their upload still runs: they wait for it.
  std::vector<std::int32_t> waiting;
  for (int i = 0; i < 25; ++i) {
    kestro::testing::insert_upload(
        db(), R"({"NewFile":{"workspace_id":"ws1","parent_id":"root","temp_id":")" +
                  temp("aaaa", i) + "\"}}");
    waiting.push_back(add_job("rename", temp("aaaa", i),
                              R"({"Rename":{"old_name":"a","new_name":"b"}})", "file"));
  }
  // A move of a file that nothing creates any more cannot be sent.
  const std::int32_t stranded = add_job(
      "move", temp("eeee", 0), R"({"Move":{"old_parent_id":"ws1","new_parent_id":"fa"}})", "file");
  add_node("ws1", "d1", "", "doc", false);
  const std::int32_t real =
      add_job("rename", "d1", R"({"Rename":{"old_name":"doc","new_name":"doc2"}})", "file");

  pass();

  EXPECT_EQ(job(real), "pushed \"Pushed\"");
  for (std::int32_t id : gone) EXPECT_EQ(job(id), "gone");
  for (std::int32_t id : waiting) EXPECT_EQ(job(id), "active \"Pending\"");
  EXPECT_EQ(job(stranded),
            "failed " + std::string(R"({"Failed":{"reason":"Node )") + temp("eeee", 0) +
                R"( was never created on the service and nothing is left to create it"}})");
  EXPECT_EQ(storage_calls(),
            std::vector<std::string>{"POST /v1.0/workspace/ws1/storage/d1/update"});
}

TEST_F(ProcessorTest, NoBatchWhileASyncCycleRuns) {
  const std::int32_t id = add_offline_job();
  state_->is_syncing().store(true);
  pass();
  EXPECT_EQ(job(id), "active \"Pending\"");
  EXPECT_TRUE(log_.contains(Level::Debug, kProcessorLogTarget,
                            "MutationProcessor: skipping batch, sync in progress"));
  state_->is_syncing().store(false);
  pass();
  EXPECT_EQ(job_column(id, "status_category"), "retrying");
}

TEST_F(ProcessorTest, RecoveryResetsInterruptedJobsAndKeepsTheOthers) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"\"Executing\"", "active"},
      {"\"Paused\"", "paused"},
      {R"({"Retrying":{"last_error":"x","retry_count":2}})", "retrying"},
      {"\"Pushed\"", "pushed"},
      {"\"Pending\"", "active"},
      {"not json", "active"},
      {R"({"Failed":{"reason":"x"}})", "failed"},
  };
  std::vector<std::int32_t> ids;
  for (const auto& [state, status] : rows) {
    ids.push_back(add_offline_job());
    set_job(ids.back(), state, status);
  }
  EXPECT_EQ(recover_incomplete_mutation_jobs(app()), std::set<std::int32_t>{ids[0]});
  EXPECT_EQ(job(ids[0]), "active \"Pending\"");
  EXPECT_EQ(job(ids[1]), "active \"Pending\"");
  EXPECT_EQ(job_column(ids[0], "updated_at"), now_text());
  EXPECT_EQ(job(ids[2]), R"(retrying {"Retrying":{"last_error":"x","retry_count":2}})");
  EXPECT_EQ(job(ids[3]), "pushed \"Pushed\"");
  EXPECT_EQ(job(ids[4]), "active \"Pending\"");
  EXPECT_EQ(job_column(ids[4], "updated_at"), "old");
  EXPECT_EQ(job(ids[5]), "active not json");
  EXPECT_EQ(job(ids[6]), R"(failed {"Failed":{"reason":"x"}})");
  EXPECT_EQ(
      log_.count(Level::Info, kProcessorLogTarget, "Resetting mutation job to Pending on recovery"),
      2u);
  auto line =
      log_.find(Level::Info, kProcessorLogTarget, "Resetting mutation job to Pending on recovery");
  EXPECT_EQ(kestro::testing::LogCapture::field(*line, "state"), "Executing");
  EXPECT_TRUE(log_.contains(Level::Error, kProcessorLogTarget,
                            "Failed to parse mutation state on recovery"));
}

TEST_F(ProcessorTest, ATransitionOfADeletedRowIsNoError) {
  const db::MutationJobRow job = row_of(add_offline_job());
  sql("DELETE FROM mutation_jobs");
  EXPECT_TRUE(transition_mutation_job(app(), job, StatePushed{}));
  EXPECT_TRUE(log_.contains(Level::Debug, kProcessorLogTarget, "Mutation job state transitioned"));
  state_->clear_db_pool();
  Status without = transition_mutation_job(app(), job, StatePushed{});
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().message(), "No DB connection");
}

TEST_F(ProcessorTest, OfflinePassesPauseWhatBecomesActiveAndTheFirstOnlinePassResumesIt) {
  processor().resume_pending = false;
  const std::int32_t first = add_offline_job();
  state_->online()->store(false);
  pass();
  EXPECT_EQ(job(first), "paused \"Pending\"");
  const std::int32_t second = add_offline_job();
  pass();
  EXPECT_EQ(job(second), "paused \"Pending\"");
  EXPECT_EQ(log_.count(Level::Info, kProcessorLogTarget,
                       "Paused active mutations due to connectivity loss"),
            2u);
  state_->online()->store(true);
  pass();
  // Made active with a fresh stamp, so the debounce holds them for 5 s.
  EXPECT_EQ(job(first), "active \"Pending\"");
  EXPECT_EQ(job_column(second, "updated_at"), now_text());
  clock_.advance(5s);
  pass();
  EXPECT_EQ(job_column(first, "status_category"), "retrying");
  EXPECT_EQ(job_column(second, "status_category"), "retrying");
}

TEST_F(ProcessorTest, JobsLeftPausedByAnEarlierRunAreResumedOnTheFirstOnlinePass) {
  const std::int32_t id = add_offline_job();
  set_job(id, "\"Pending\"", "paused");  // the application quit while offline
  pass();
  EXPECT_EQ(job(id), "active \"Pending\"");
  EXPECT_FALSE(processor().resume_pending);
}

TEST_F(ProcessorTest, TheLoopRecoversFirstAndLoadsTheFirstBatchAfterTheFirstWait) {
  const std::int32_t crashed = add_offline_job();
  set_job(crashed, "\"Executing\"", "active");
  Loop loop(*this);
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_TRUE(log_.contains(Level::Info, kProcessorLogTarget, "MutationProcessor starting"));
  EXPECT_EQ(job(crashed), "active \"Pending\"");  // reset, with a fresh stamp
  clock_.advance(5s);  // the poll interval ends and the debounce has passed
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_EQ(job_column(crashed, "status_category"), "retrying");

  // A wake-up ends the wait at once.
  const std::int32_t woken = add_offline_job();
  notify_->notify_one();
  ASSERT_TRUE(
      log_.wait_for(Level::Debug, kProcessorLogTarget, "MutationProcessor woken by notify"));
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_EQ(job_column(woken, "status_category"), "retrying");
}

TEST_F(ProcessorTest, TheLoopWaitsForTheDatabaseInTwoSecondSteps) {
  state_->clear_db_pool();
  Loop loop(*this);
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_TRUE(
      log_.contains(Level::Debug, kProcessorLogTarget, "MutationProcessor waiting for DB pool..."));
  EXPECT_EQ(clock_.next_deadline(), clock_.steady_now() + 2s);
  state_->set_db_pool(database_.pool());
  clock_.advance(2s);
  ASSERT_TRUE(log_.wait_for(Level::Info, kProcessorLogTarget,
                            "MutationProcessor: recovering incomplete jobs from previous run"));
}

// The whole start: the connectivity monitor takes the service offline after three failed
// pings, the processor pauses the queued job, and once two pings succeed again the monitor
// wakes the processor, which resumes the job and sends it.
TEST_F(ProcessorTest, JobsPauseWhileTheServiceIsUnreachableAndResumeWhenTheMonitorSeesIt) {
  install_mutation_hooks(hooks_);
  add_node("ws1", "d1", "", "doc", false);
  fake_.script("GET", "/current/ping/", ScriptedAnswer::status(500).repeat(3));
  session::start_background_processors_once(app());
  // The monitor's 15 s interval and the processor's 5 s poll.
  const auto settle = [&] { ASSERT_TRUE(clock_.wait_for_sleepers(2)); };
  for (int i = 0; i < 3; ++i) {
    settle();
    clock_.advance(15s);
    ASSERT_TRUE(fake_.wait_for_request(static_cast<std::size_t>(i + 1)));
  }
  for (int i = 0; i < 1000 && state_->online()->load(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(state_->online()->load());

  const std::int32_t id =
      add_job("rename", "d1", R"({"Rename":{"old_name":"doc","new_name":"x"}})", "file");
  settle();
  clock_.advance(5s);  // an offline pass
  ASSERT_TRUE(log_.wait_for(Level::Info, kProcessorLogTarget,
                            "Paused active mutations due to connectivity loss"));
  EXPECT_EQ(job(id), "paused \"Pending\"");

  // Two good pings bring the service back; the monitor wakes the processor.
  for (int i = 0; i < 2; ++i) {
    settle();
    clock_.advance(15s);
  }
  ASSERT_TRUE(
      log_.wait_for(Level::Debug, kProcessorLogTarget, "MutationProcessor woken by notify"));
  settle();
  EXPECT_TRUE(state_->online()->load());
  EXPECT_EQ(job(id), "active \"Pending\"");
  clock_.advance(5s);  // past the debounce of the resume
  ASSERT_TRUE(log_.wait_for(Level::Info, kProcessorLogTarget,
                            "Mutation job pushed, awaiting sync confirmation"));
  EXPECT_EQ(service_node("d1"), "ws1//x");
}

}  // namespace
}  // namespace kestro::mutations
