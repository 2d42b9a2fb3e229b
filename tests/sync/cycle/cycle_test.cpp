// The sync cycle over the fake service and a real database: what a full cycle mirrors and
// announces, what a later cycle sweeps, the skips, the ends without a database and the one
// cycle at a time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/log/level.h"
#include "core/time/format.h"
#include "sync/cycle/cycle_fixture.h"

namespace kestro::sync::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

constexpr std::string_view kSync = "kestro_desktop_lib::sync";
const std::vector<std::string> kFullCycleEvents{"sync-status-changed", "sync-complete",
                                                "sync-status-changed"};
const std::vector<std::string> kCutShortEvents{"sync-status-changed", "sync-status-changed"};

class SyncCycleTest : public CycleFixture {
 protected:
  // One organisation with a workspace, a second organisation with a workspace of its own, two
  // shares; a small tree in each container.
  void add_account() {
    add_org("o1");
    add_org("o2");
    add_workspace("w1", "o1");
    add_workspace("w2", "o2");
    add_share("s1");
    add_share("s2");
    add_node("w1", "w1-docs", "", "docs", true);
    add_node("w1", "w1-a", "w1-docs", "a.txt", false);
    add_node("w1", "w1-b", "", "b.txt", false);
    add_node("w2", "w2-c", "", "c.txt", false);
    add_node("s1", "s1-d", "", "d.txt", false);
    add_node("s1", "s1-sub", "", "sub", true);
    add_node("s2", "s2-e", "", "e.txt", false);
  }

  std::string stamp_now() const { return time::format_db_timestamp(clock_.utc_now()); }

  // The payload of the last "sync-complete": none (success) or the failure's text.
  std::optional<std::string> completion_failure() const {
    std::optional<std::string> out;
    for (const auto& event : events_->events()) {
      if (event.name != "sync-complete") continue;
      out = event.payload && event.payload->is_string() ? std::optional(event.payload->as_string())
                                                        : std::nullopt;
      EXPECT_TRUE(!event.payload || event.payload->is_string()) << "a payload that is no text";
    }
    return out;
  }
};

TEST_F(SyncCycleTest, FullCycleMirrorsTheAccountAndTellsEveryoneInOrder) {
  add_account();
  const std::string stamp = stamp_now();
  run_cycle();

  EXPECT_THAT(column("SELECT org_id FROM orgs ORDER BY org_id"), ElementsAre("o1", "o2"));
  EXPECT_THAT(column("SELECT workspace_id FROM workspaces ORDER BY workspace_id"),
              ElementsAre("w1", "w2"));
  EXPECT_THAT(column("SELECT share_id FROM shares ORDER BY share_id"), ElementsAre("s1", "s2"));
  EXPECT_THAT(column("SELECT folder_id || '<' || parent FROM workspace_folders"),
              ElementsAre("w1-docs<w1"));
  EXPECT_THAT(column("SELECT file_id || '<' || parent FROM workspace_files"),
              UnorderedElementsAre("w1-a<w1-docs", "w1-b<w1", "w2-c<w2"));
  EXPECT_THAT(column("SELECT folder_id || '<' || parent FROM share_folders"),
              ElementsAre("s1-sub<s1"));
  EXPECT_THAT(column("SELECT file_id || '<' || parent FROM share_files"),
              UnorderedElementsAre("s1-d<s1", "s2-e<s2"));
  // Every completely listed container carries the cycle's stamp.
  EXPECT_THAT(column("SELECT last_sync_activity FROM workspaces"), ElementsAre(stamp, stamp));
  EXPECT_THAT(column("SELECT last_sync_activity FROM shares"), ElementsAre(stamp, stamp));

  EXPECT_EQ(cycle_events(), kFullCycleEvents);
  EXPECT_EQ(completion_failure(), std::nullopt);
  EXPECT_EQ(events_->names().front(), "sync-status-changed");
  EXPECT_EQ(events_->names().back(), "sync-status-changed");
  EXPECT_EQ(events_->count("credit-usage-changed"), 1u);
  EXPECT_FALSE(state_->is_syncing().load());

  auto completed = log_.find(log::Level::Info, kSync, "Sync cycle completed");
  ASSERT_TRUE(completed) << log_.dump();
  EXPECT_EQ(log_.field(*completed, "duration_ms"), "0");  // the manual clock stood still
  EXPECT_TRUE(log_.contains(log::Level::Info, kSync, "Wrote initial_sync_complete flag"));
  EXPECT_EQ(container_file("initial_sync_complete"), "1");
  EXPECT_EQ(anchor(), 1u);
  EXPECT_EQ(state_->get_org_credit_usage("o1").value_or(state::CreditUsage{}).org_id, "o1");

  // The polls run again, from the cycle's start on.
  EXPECT_EQ(state_->get_last_event_timestamp(), stamp);
  EXPECT_FALSE(state_->long_poll_token().is_cancelled());
  EXPECT_FALSE(state_->events_poll_token().is_cancelled());
  EXPECT_EQ(state_->last_activity()->get("w1"), stamp);
  EXPECT_EQ(state_->last_activity()->get("s2"), stamp);
  for (const char* id : {"w1", "w2", "s1", "s2"}) {
    const std::string poll = std::string("/v1.0/activity/poll/") + id + "/";
    bool seen = false;
    for (int i = 0; i < 200 && !seen; ++i, std::this_thread::sleep_for(10ms)) {
      seen = requests_to(poll) > 0;
    }
    EXPECT_TRUE(seen) << "no long poll of " << id;
  }
  EXPECT_TRUE(log_.wait_for(log::Level::Info, "kestro_desktop_lib::sync::events_poll",
                            "Starting events poll loop"));
  // The loop searches after its first minute, from the cycle's stamp on.
  std::optional<std::string> created_min;
  for (int i = 0; i < 200 && !created_min; ++i, std::this_thread::sleep_for(10ms)) {
    clock_.advance(60s);
    for (const auto& request : fake_.requests()) {
      if (request.path == "/v1.0/events/search/") created_min = request.query_value("created-min");
    }
  }
  EXPECT_EQ(created_min, stamp);
  // The folder-icon task makes its four attempts (three retries) on its own.
  constexpr std::string_view kIcons = "kestro_desktop_lib::vfs::file_provider::icons";
  std::size_t retries = 0;
  for (int i = 0; i < 500 && retries < 3; ++i, std::this_thread::sleep_for(10ms)) {
    retries = log_.count(log::Level::Info, kIcons, "apply_folder_icons: retrying after delay");
  }
  EXPECT_EQ(retries, 3u) << log_.dump();
}

TEST_F(SyncCycleTest, SecondCycleSweepsWhatTheServiceNoLongerListsAndRenewsThePolls) {
  add_account();
  run_cycle();
  const runtime::CancellationToken first_long_polls = state_->long_poll_token();
  const runtime::CancellationToken first_events_poll = state_->events_poll_token();

  remove_from_account("o2");
  remove_from_account("w2");
  remove_from_account("s2");
  remove_from_account("w1-a");
  remove_from_account("s1-sub");
  clock_.advance(2s);  // the second cycle's rows sort after the first one's
  events_->clear();
  run_cycle();

  EXPECT_THAT(column("SELECT org_id FROM orgs"), ElementsAre("o1"));
  EXPECT_THAT(column("SELECT workspace_id FROM workspaces"), ElementsAre("w1"));
  EXPECT_THAT(column("SELECT share_id FROM shares"), ElementsAre("s1"));
  EXPECT_THAT(column("SELECT file_id FROM workspace_files"), ElementsAre("w1-b"));
  EXPECT_THAT(column("SELECT folder_id FROM workspace_folders"), ElementsAre("w1-docs"));
  EXPECT_THAT(column("SELECT file_id FROM share_files"), ElementsAre("s1-d"));
  EXPECT_TRUE(column("SELECT folder_id FROM share_folders").empty());

  EXPECT_EQ(cycle_events(), kFullCycleEvents);
  EXPECT_EQ(container_file("initial_sync_complete"), "1");
  EXPECT_EQ(anchor(), 2u);
  // Only the second cycle's polls hold live tokens.
  EXPECT_TRUE(first_long_polls.is_cancelled());
  EXPECT_TRUE(first_events_poll.is_cancelled());
  EXPECT_FALSE(state_->long_poll_token().is_cancelled());
  EXPECT_FALSE(state_->events_poll_token().is_cancelled());
  EXPECT_EQ(state_->get_last_event_timestamp(), stamp_now());
}

// On a fresh database the share list arrives before the workspaces are stored. A share inside
// a joined workspace must still be left out in the first cycle: stored and walked there, it
// would be swept in the second and reported deleted to the File Provider.
TEST_F(SyncCycleTest, AShareInsideAJoinedWorkspaceIsNeverStoredEvenWhenTheWorkspacesComeLate) {
  add_org("o1");
  add_workspace("w1", "o1");
  add_share("s1");
  add_share("s2");
  account([](AccountData& data) { data.shares.front().parent_workspace = "w1"; });
  add_node("s1", "s1-d", "", "d.txt", false);
  add_node("s2", "s2-e", "", "e.txt", false);
  // The workspace list answers late, as a slow service would: the share list is in first.
  json::Value workspaces = json::Value::array();
  fake_.account().read([&](const AccountData& data) {
    for (const auto& w : data.workspaces) workspaces.push(kestro::testing::workspace_value(w));
  });
  json::Value payload = json::Value::object();
  payload.add("workspaces", std::move(workspaces));
  fake_.script("GET", std::string(kWorkspacesPath),
               ScriptedAnswer::answer(kestro::testing::envelope_ok(payload)).after(300ms));

  run_cycle();

  EXPECT_THAT(column("SELECT workspace_id FROM workspaces"), ElementsAre("w1"));
  EXPECT_THAT(column("SELECT share_id FROM shares"), ElementsAre("s2"));
  EXPECT_EQ(requests_to("/v1.0/share/s1/storage/root/list"), 0u);
  EXPECT_TRUE(column("SELECT file_id FROM share_files WHERE share_id = 's1'").empty());

  clock_.advance(2s);
  run_cycle();
  EXPECT_THAT(column("SELECT share_id FROM shares"), ElementsAre("s2"));
  EXPECT_EQ(container_file("deleted_identifiers"), std::nullopt);
}

// The share step runs on the cycle's own thread, which already holds the cycle's span: its
// events carry the span once, like those of the steps on threads of their own.
TEST_F(SyncCycleTest, EveryListStepsEventsCarryTheCycleSpanOnce) {
  add_org("o1");
  add_workspace("w1", "o1");
  add_share("s1");
  run_cycle();

  for (const auto& [target, message] :
       {std::pair{"kestro_desktop_lib::sync::share", "Synced shares"},
        std::pair{"kestro_desktop_lib::sync::workspace", "Synced workspaces"},
        std::pair{"kestro_desktop_lib::sync::org", "Synced organizations"}}) {
    auto line = log_.find(log::Level::Debug, target, message);
    ASSERT_TRUE(line) << message << "\n" << log_.dump();
    std::size_t cycle_spans = 0;
    for (const auto& span : line->spans) cycle_spans += span.name == "sync_logged_in_user";
    EXPECT_EQ(cycle_spans, 1u) << message;
  }
}

// The sign-in's token has expired at the service: the list steps meet the authentication
// error, the token is refreshed once, and the lists and the containers are synced with the
// new one.
TEST_F(SyncCycleTest, ExpiredTokenIsRefreshedOnceAndTheListsAndContainersAreSyncedAgain) {
  add_account();
  run_cycle();
  remove_from_account("w2");
  account([](AccountData& data) { data.access_token = "access-replaced-at-the-service"; });
  clock_.advance(2s);
  events_->clear();

  run_cycle();

  EXPECT_EQ(requests_to("/v1.0/oauth/token"), 1u) << log_.dump();
  const std::optional<authorization::StoredAuth> auth = state_->get_current_auth();
  ASSERT_TRUE(auth);
  EXPECT_NE(auth->auth_token, kestro::testing::kAccessToken);
  // The lists ran again with the new token: the workspace the service dropped is gone.
  EXPECT_THAT(column("SELECT workspace_id FROM workspaces ORDER BY workspace_id"),
              ElementsAre("w1"));
  const std::string stamp = stamp_now();
  EXPECT_THAT(column("SELECT last_sync_activity FROM shares"), ElementsAre(stamp, stamp));
  EXPECT_EQ(cycle_events(), kFullCycleEvents);
  EXPECT_EQ(completion_failure(), std::nullopt);
}

// A dead sign-in on a database that holds no container yet: the lists are all the cycle has,
// so they must ask for a new token themselves. The service refuses the refresh too: the
// sign-in ends ("auth-expired") instead of staying signed in with nothing synced.
TEST_F(SyncCycleTest, ADeadSignInOnAFreshDatabaseIsRefreshedFromTheListsAndEndsWhenRefused) {
  add_account();
  account([](AccountData& data) {
    data.access_token = "access-replaced-at-the-service";
    data.refresh_tokens.clear();
  });

  run_cycle();

  EXPECT_EQ(requests_to("/v1.0/oauth/token"), 1u) << log_.dump();
  EXPECT_THAT(events_->names(), ::testing::Contains("auth-expired"));
  EXPECT_THAT(column("SELECT count(*) FROM workspaces"), ElementsAre("0"));
  EXPECT_THAT(completion_failure().value_or("<success>"),
              ::testing::StartsWith("Failed to fetch orgs: "));
}

TEST_F(SyncCycleTest, MarkerIsReplacedWithTheOneByte) {
  std::ofstream(container() / "initial_sync_complete") << "stale contents\n";
  run_cycle();
  EXPECT_EQ(container_file("initial_sync_complete"), "1");
}

TEST_F(SyncCycleTest, MarkerThatCannotBeWrittenIsLoggedAndTheCycleGoesOn) {
  std::filesystem::create_directories(container() / "initial_sync_complete" / "in-the-way");
  run_cycle();
  EXPECT_TRUE(log_.contains(log::Level::Warn, kSync, "Failed to write initial_sync_complete flag"))
      << log_.dump();
  EXPECT_EQ(anchor(), 1u);
  EXPECT_FALSE(state_->events_poll_token().is_cancelled());
  EXPECT_EQ(cycle_events(), kFullCycleEvents);
}

TEST_F(SyncCycleTest, PausedOrSignedOutCycleTouchesNothing) {
  struct Case {
    const char* name;
    bool paused;
    bool signed_in;
    const char* logged;
  };
  add_account();
  for (const Case& c : {Case{"paused", true, true, "Skipping sync - paused by user"},
                        Case{"signed out", false, false, "Skipping sync - not logged in"},
                        Case{"both", true, false, "Skipping sync - paused by user"}}) {
    SCOPED_TRACE(c.name);
    state_->sync_paused().store(c.paused);
    if (!c.signed_in) state_->clear_auth();
    const runtime::CancellationToken long_polls = state_->long_poll_token();
    const runtime::CancellationToken events_poll = state_->events_poll_token();
    log_.clear();
    fake_.clear_requests();

    run_cycle();

    EXPECT_TRUE(log_.contains(log::Level::Debug, kSync, "Sync timer tick"));
    EXPECT_TRUE(log_.contains(log::Level::Debug, kSync, c.logged)) << log_.dump();
    EXPECT_EQ(log_.count(log::Level::Debug, kSync, "Skipping sync - not logged in"),
              std::string_view(c.logged) == "Skipping sync - not logged in" ? 1u : 0u);
    EXPECT_TRUE(events_->names().empty());
    EXPECT_EQ(fake_.request_count(), 0u);
    EXPECT_FALSE(long_polls.is_cancelled());
    EXPECT_FALSE(events_poll.is_cancelled());
    EXPECT_FALSE(state_->is_syncing().load());
    EXPECT_TRUE(column("SELECT org_id FROM orgs").empty());

    state_->sync_paused().store(false);
    (void)state_->replace_auth_if_unchanged(std::nullopt, sign_in());
  }
}

TEST_F(SyncCycleTest, CycleThatFindsTheMarkTakenIsSkipped) {
  add_account();
  state_->is_syncing().store(true);
  const runtime::CancellationToken long_polls = state_->long_poll_token();
  const runtime::CancellationToken events_poll = state_->events_poll_token();

  run_cycle();

  EXPECT_TRUE(log_.contains(log::Level::Debug, kSync, "Skipping sync - already in progress"));
  EXPECT_TRUE(events_->names().empty());
  EXPECT_EQ(fake_.request_count(), 0u);
  EXPECT_FALSE(long_polls.is_cancelled());
  EXPECT_FALSE(events_poll.is_cancelled());
  EXPECT_TRUE(state_->is_syncing().load());  // still the other cycle's
}

TEST_F(SyncCycleTest, OnlyOneOfTwoOverlappingCyclesRuns) {
  add_account();
  hold_route(kOrgsPath);
  app();  // built on this thread before the other one uses it
  std::thread first([this] { run_cycle(); });
  ASSERT_TRUE(fake_.wait_for_held(1));
  EXPECT_TRUE(state_->is_syncing().load());

  run_cycle();  // falls into the first one
  EXPECT_TRUE(log_.contains(log::Level::Debug, kSync, "Skipping sync - already in progress"));
  EXPECT_TRUE(state_->is_syncing().load());
  EXPECT_EQ(cycle_events(), std::vector<std::string>{"sync-status-changed"});

  fake_.release_hangs();
  first.join();
  EXPECT_EQ(cycle_events(), kFullCycleEvents);
  EXPECT_EQ(requests_to(kOrgsPath), 1u);
  EXPECT_FALSE(state_->is_syncing().load());
}

TEST_F(SyncCycleTest, NoDatabaseForTheListStepsEndsTheCycleWithThePollsStopped) {
  add_account();
  state_->clear_db_pool();
  const runtime::CancellationToken long_polls = state_->long_poll_token();
  const runtime::CancellationToken events_poll = state_->events_poll_token();

  run_cycle();

  for (const char* message : {"Database pool not initialized \u2014 skipping org sync",
                              "Database pool not initialized \u2014 skipping workspace sync",
                              "Database pool not initialized \u2014 skipping share sync",
                              "Database pool not initialized \u2014 skipping sync"}) {
    EXPECT_EQ(log_.count(log::Level::Error, kSync, message), 1u) << message << log_.dump();
  }
  EXPECT_EQ(requests_to(kOrgsPath), 0u);
  EXPECT_EQ(cycle_events(), kCutShortEvents);
  EXPECT_FALSE(log_.contains_message("Sync cycle completed"));
  EXPECT_FALSE(container_file("initial_sync_complete"));
  EXPECT_EQ(anchor(), 0u);
  EXPECT_TRUE(long_polls.is_cancelled());
  EXPECT_TRUE(events_poll.is_cancelled());
  EXPECT_EQ(state_->long_poll_token(), long_polls);  // no fresh token, no poll running
  EXPECT_EQ(state_->events_poll_token(), events_poll);
  EXPECT_FALSE(state_->is_syncing().load());
}

TEST_F(SyncCycleTest, SignOutDuringTheNodeSyncsDropsTheirResults) {
  add_account();
  hold_route("/v1.0/workspace/w1/storage/root/list");
  app();
  std::thread cycle([this] { run_cycle(); });
  ASSERT_TRUE(fake_.wait_for_held(1));
  state_->clear_db_pool();
  fake_.release_hangs();
  cycle.join();

  EXPECT_EQ(log_.count(log::Level::Error, kSync,
                       "Database pool not initialized \u2014 skipping post-sync"),
            1u)
      << log_.dump();
  EXPECT_EQ(cycle_events(), kCutShortEvents);
  EXPECT_FALSE(log_.contains_message("Sync cycle completed"));
  EXPECT_FALSE(container_file("initial_sync_complete"));
  EXPECT_TRUE(state_->long_poll_token().is_cancelled());
  EXPECT_TRUE(state_->events_poll_token().is_cancelled());
  EXPECT_FALSE(state_->is_syncing().load());
  // The list steps had stored their rows; no container was stamped as synced.
  EXPECT_THAT(column("SELECT last_sync_activity FROM workspaces"), ElementsAre("NULL", "NULL"));
}

// Which list step the service refuses in the second cycle, and which of the rows the service
// stopped listing must survive it.
struct FailedStepCase {
  const char* name;
  std::vector<std::string_view> refused;
  const char* failure;  // how the cycle's failure begins
  bool org_kept;
  bool workspace_kept;
  bool share_kept;

  friend void PrintTo(const FailedStepCase& c, std::ostream* os) { *os << c.name; }
};

class FailedListStepTest : public SyncCycleTest,
                           public ::testing::WithParamInterface<FailedStepCase> {};

TEST_P(FailedListStepTest, KeepsTheRowsOfTheFailedStepAndFinishesTheCycle) {
  const FailedStepCase& c = GetParam();
  add_account();
  run_cycle();
  remove_from_account("o2");
  remove_from_account("w2");
  remove_from_account("s2");
  for (std::string_view path : c.refused) fail_route(path);
  clock_.advance(2s);
  events_->clear();
  fake_.clear_requests();

  run_cycle();

  EXPECT_EQ(column("SELECT count(*) FROM orgs WHERE org_id = 'o2'"),
            std::vector<std::string>{c.org_kept ? "1" : "0"});
  EXPECT_EQ(column("SELECT count(*) FROM workspaces WHERE workspace_id = 'w2'"),
            std::vector<std::string>{c.workspace_kept ? "1" : "0"});
  EXPECT_EQ(column("SELECT count(*) FROM workspace_files WHERE workspace_id = 'w2'"),
            std::vector<std::string>{c.workspace_kept ? "1" : "0"});
  EXPECT_EQ(column("SELECT count(*) FROM shares WHERE share_id = 's2'"),
            std::vector<std::string>{c.share_kept ? "1" : "0"});
  // The containers still stored are node-synced, whatever the lists did.
  EXPECT_GE(requests_to("/v1.0/workspace/w1/storage/root/list"), 1u);
  EXPECT_GE(requests_to("/v1.0/share/s1/storage/root/list"), 1u);
  EXPECT_EQ(cycle_events(), kFullCycleEvents);
  // The cycle ends as usual, but reports the step's failure rather than success.
  EXPECT_THAT(completion_failure().value_or("<success>"),
              ::testing::StartsWith(std::string(c.failure) + ": "));
  EXPECT_THAT(completion_failure().value_or(""), ::testing::HasSubstr("refused by test"));
  EXPECT_EQ(container_file("initial_sync_complete"), "1");
  EXPECT_FALSE(state_->events_poll_token().is_cancelled());
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FailedListStepTest,
    ::testing::Values(
        FailedStepCase{"orgs", {kOrgsPath}, "Failed to fetch orgs", true, false, false},
        FailedStepCase{
            "workspaces", {kWorkspacesPath}, "Failed to fetch workspaces", false, true, false},
        FailedStepCase{"shares", {kSharesPath}, "Failed to fetch shares", false, false, true},
        FailedStepCase{"all",
                       {kOrgsPath, kWorkspacesPath, kSharesPath},
                       "Failed to fetch orgs",
                       true,
                       true,
                       true}),
    [](const ::testing::TestParamInfo<FailedStepCase>& step) {
      return std::string(step.param.name);
    });

}  // namespace
}  // namespace kestro::sync::testing
