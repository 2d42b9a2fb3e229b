// The events poll over the fake service's events search, a real database and a manual clock:
// the batch's activity rows, storage events deduplicated into targeted syncs, lifecycle events
// answered by one container resync, and the loop's waits, refreshes and back-offs.

#include "sync/polls/events_poll.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <ostream>

#include "core/time/format.h"
#include "polls_fixture.h"
#include "support/printers/sync_printers.h"
#include "sync/polls/long_poll.h"

namespace kestro::sync::testing {
namespace {

using kestro::testing::ScriptedAnswer;

// Runs the events poll loop in the background against a fake service and a clock that moves only
// when a test advances it. The usual path is start(), which waits for the loop's first sleep, then
// next_round(), which lets one wait pass and returns when the loop sleeps again or has ended. In
// between, the loop searches from the last event timestamp, stores the batch and triggers resyncs
// or targeted syncs. Tests then read the tables, the requests, the log and that timestamp, which
// decides where the next search begins.
constexpr std::string_view kSince = "2026-01-01T00:00:00.000000Z";
constexpr std::string_view kSearch = "/v1.0/events/search/";

// Leaves out an id by default, so that an event can name a workspace, a share, both or neither.
db::EventEntry event(std::string name, std::optional<std::string> category,
                     std::optional<std::string> workspace_id = std::nullopt,
                     std::optional<std::string> share_id = std::nullopt) {
  db::EventEntry e;
  e.name = std::move(name);
  e.category = std::move(category);
  e.workspace_id = std::move(workspace_id);
  e.share_id = std::move(share_id);
  return e;
}

TEST(EventKinds, LifecycleNamesAreMatchedExactly) {
  for (const char* name :
       {"workspace_created", "workspace_deleted", "workspace_updated", "workspace_member_added",
        "workspace_member_removed", "share_created", "share_deleted", "share_updated",
        "share_member_added", "share_member_removed"}) {
    EXPECT_TRUE(is_lifecycle_event(name)) << name;
  }
  // One near miss for each way a loose match could go wrong: empty, a bare prefix, different case,
  // a trailing space, and a real event that is not a lifecycle one.
  for (const char* name : {"", "workspace", "Workspace_created", "share_created ", "file_added"}) {
    EXPECT_FALSE(is_lifecycle_event(name)) << name;
  }
}

TEST(EventKinds, StorageEventsNameEachContainerOnceInOrderOfFirstMention) {
  const std::vector<db::EventEntry> events = {
      event("file_added", "storage", "ws-1"),
      event("comment", "comments", "ws-0"),                     // not storage
      event("share_deleted", "storage", std::nullopt, "sh-0"),  // lifecycle only
      event("file_moved", "storage", "ws-2", "sh-1"),           // workspace before share
      event("file_added", "storage", "ws-1"),
      event("file_added", "Storage", "ws-3"),  // category compared exactly
      event("file_added", std::nullopt, "ws-4"),
      event("file_deleted", "storage", std::nullopt, "sh-1"),
      event("file_deleted", "storage", "sh-1"),  // a workspace id equal to a share id
  };
  // Nine events give four containers. ws-1 comes from the first event and its repeat is dropped;
  // ws-2 and share sh-1 come from the move that names both. The last event adds workspace "sh-1",
  // since the kind is part of what makes two containers equal. ws-0, ws-3 and ws-4 fail on the
  // category, and sh-0 on its lifecycle name.
  const std::vector<ContainerKind> expected = {
      ContainerKind::workspace("ws-1"), ContainerKind::workspace("ws-2"),
      ContainerKind::share("sh-1"), ContainerKind::workspace("sh-1")};
  EXPECT_EQ(storage_event_containers(events), expected);
}

class EventsPollTest : public PollsFixture {
 protected:
  // The base set-up has to run first, since it provides the state written to here. Without a
  // timestamp the loop would skip its searches.
  void SetUp() override {
    PollsFixture::SetUp();
    state_->set_last_event_timestamp(std::string(kSince));
  }

  // Returns only once the loop is asleep. If the clock were advanced earlier, the loop would
  // measure its wait from the later time and sleep on.
  void start() {
    token_ = state_->renew_events_poll_token();
    ASSERT_TRUE(start_events_poll_loop(app(), token_));
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
  }

  // Lets the interval pass and waits until the loop is back in a wait.
  void next_round(time::Duration wait = kEventsPollInterval) {
    // Checks the exact length of the wait before passing it, so a loop that backs off when it
    // should not, or the reverse, fails here.
    ASSERT_TRUE(sleeping_for(wait));
    clock_.advance(wait);
    // The second condition covers a loop that ended during the round and will never sleep again.
    ASSERT_TRUE(eventually([&] { return clock_.sleepers() >= 1 || app().tasks().running() == 0; }));
  }

  // Compares the next deadline with the current time plus the expected wait. It polls because the
  // loop reaches its wait on another thread.
  bool sleeping_for(time::Duration after) {
    return eventually([&] {
      auto next = clock_.next_deadline();
      return next && *next == clock_.steady_now() + after;
    });
  }

  // Copies the current sign-in and changes only the two tokens. The replacement succeeds only if
  // the sign-in is still the one just read.
  void replace_sign_in(std::string access_token, std::string refresh_token) {
    auto current = state_->get_current_auth();
    auto next = *current;
    next.auth_token = std::move(access_token);
    next.refresh_token = std::move(refresh_token);
    ASSERT_TRUE(state_->replace_auth_if_unchanged(current, next));
  }

  // Position of the first event with this message in the log, or the log's size.
  std::size_t position(std::string_view message, std::string_view container_id = {}) const {
    const auto all = log_.events();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].message != message) continue;
      // An empty container id accepts the first line with that message, whichever container it
      // belongs to.
      if (!container_id.empty() && log_.field(all[i], "container_id") != container_id) continue;
      return i;
    }
    return all.size();
  }

  // Renewed by each start(), so one test can run several loops in turn.
  runtime::CancellationToken token_;
};

// Three of the four events are storage events. They mention ws-1 three times and sh-1 once, and
// should lead to one listing each; the comment on ws-2 is stored but syncs nothing.
TEST_F(EventsPollTest, StorageEventsAreStoredAndSyncEachContainerOnce) {
  add_workspace_row("ws-1");
  add_workspace_row("ws-2");
  add_share_row("sh-1");
  add_node("ws-1", "f-1", "", "a.txt");
  add_node("sh-1", "s-1", "", "b.txt");
  add_event("e1", "file_added", "storage", "ws-1");
  add_event("e2", "file_moved", "storage", "ws-1", "sh-1");
  add_event("e3", "file_added", "storage", "ws-1");
  add_event("e4", "comment_added", "comments", "ws-2");
  start();
  next_round();

  const auto searches = requests_of(std::string(kSearch));
  // Four events do not fill a page of 50, so no second page is asked for.
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(searches[0].query_value("user_id"), "u1");
  EXPECT_EQ(searches[0].query_value("created-min"), kSince);
  EXPECT_EQ(searches[0].query_value("limit"), "50");
  EXPECT_EQ(searches[0].query_value("offset"), "0");

  EXPECT_EQ(requests_of(listing_path("workspace", "ws-1")).size(), 1u);
  EXPECT_EQ(requests_of(listing_path("share", "sh-1")).size(), 1u);
  EXPECT_EQ(requests_of(listing_path("workspace", "ws-2")).size(), 0u);
  EXPECT_EQ(file_ids("workspace", "ws-1"), std::vector<std::string>{"f-1"});
  EXPECT_EQ(file_ids("share", "sh-1"), std::vector<std::string>{"s-1"});
  auto detected =
      log_.find(Level::Info, kEventsPoll, "Storage events detected, triggering targeted syncs");
  ASSERT_TRUE(detected);
  EXPECT_EQ(log_.field(*detected, "storage_containers"), R"([Workspace("ws-1"), Share("sh-1")])");
  // The syncs run in the order of first mention: ws-1 from e1, then sh-1 from e2.
  EXPECT_LT(position("Targeted sync completed", "ws-1"),
            position("Targeted sync completed", "sh-1"));

  // The clock has not moved since the round began, so this is also the time the loop saw. The
  // rows' fetched_at and the new timestamp can therefore be compared exactly.
  const std::string handled = time::format_db_timestamp(clock_.utc_now());
  EXPECT_EQ(column("SELECT event_id FROM activity_events ORDER BY event_id"),
            (std::vector<std::string>{"e1", "e2", "e3", "e4"}));
  EXPECT_EQ(value("SELECT DISTINCT fetched_at FROM activity_events"), handled);
  EXPECT_EQ(state_->get_last_event_timestamp(), handled);
  EXPECT_FALSE(log_.contains(Level::Info, kEventsPoll, "Lifecycle events detected"));
}

TEST_F(EventsPollTest, ABusyWindowIsReadPageByPage) {
  // With pages of 50, 120 events need three requests, at offsets 0, 50 and 100, the last returning
  // 20 events.
  for (int i = 0; i < 120; ++i) {
    char id[16];
    // Zero padding keeps the ids unique and equally long, from e000 to e119.
    std::snprintf(id, sizeof id, "e%03d", i);
    add_event(id, "comment_added", "comments");
  }
  start();
  next_round();
  const auto searches = requests_of(std::string(kSearch));
  ASSERT_EQ(searches.size(), 3u);
  for (std::size_t i = 0; i < searches.size(); ++i) {
    EXPECT_EQ(searches[i].query_value("offset"), std::to_string(i * 50));
    EXPECT_EQ(searches[i].query_value("limit"), "50");
    // The start of the window stays the same across the pages. If it moved between them, the
    // offsets would count from a different list.
    EXPECT_EQ(searches[i].query_value("created-min"), kSince);
  }
  // Counting distinct ids shows that the pages neither skipped an event nor returned one in place
  // of another.
  EXPECT_EQ(value("SELECT count(DISTINCT event_id) FROM activity_events"), "120");
}

// The next window starts when the search began, however long the search itself or the
// handling of its batch takes.
struct SlowStep {
  const char* name;
  bool search;  // the search is slow; otherwise the batch's targeted sync is
};

// Makes GoogleTest print the step's name instead of the bytes of the struct.
void PrintTo(const SlowStep& step, std::ostream* os) { *os << step.name; }

// A suite of its own, so that only the window test runs once per step.
class EventsPollWindowTest : public EventsPollTest,
                             public ::testing::WithParamInterface<SlowStep> {};

TEST_P(EventsPollWindowTest, EventsCreatedMeanwhileAreFoundByTheNextSearch) {
  add_workspace_row("ws-1");
  add_event("e1", "file_added", "storage", "ws-1", std::nullopt, "2026-01-01T00:00:30.000000Z");
  // Picks the request to hold: the search itself, or the node listing that the targeted sync makes
  // for e1.
  const std::string held =
      GetParam().search ? std::string(kSearch) : listing_path("workspace", "ws-1");
  // The held search must still return e1 once it is released, or no targeted sync would follow and
  // the wait for its log line would fail.
  fake_.script("GET", held,
               GetParam().search ? ScriptedAnswer::hold_then_route() : ScriptedAnswer::hold());
  start();
  ASSERT_TRUE(sleeping_for(kEventsPollInterval));
  clock_.advance(kEventsPollInterval);
  // Taken before the held step uses up any time, so this is the moment the search began.
  const std::string searched_at = time::format_db_timestamp(clock_.utc_now());
  // The held step takes ten seconds; an event is created meanwhile.
  ASSERT_TRUE(fake_.wait_for_held(1));
  clock_.advance(std::chrono::seconds(10));
  // With the search starting at T, the step ends at T+10 and this event is created at T+5. A
  // window starting at the end of the step would miss it; one starting at T finds it.
  add_event("e2", "comment_added", "comments", std::nullopt, std::nullopt,
            time::format_db_timestamp(clock_.utc_now() - std::chrono::seconds(5)));
  fake_.release_hangs();
  // The clock stands still after the release, so the log line is what tells the test that the
  // batch has been handled.
  ASSERT_TRUE(wait_for_log(Level::Info, kLongPoll, "Targeted sync completed"));
  ASSERT_TRUE(sleeping_for(kEventsPollInterval));
  // Ten seconds have passed on the clock, yet the stored time is still the start of the search.
  EXPECT_EQ(state_->get_last_event_timestamp(), searched_at);

  next_round();
  const auto searches = requests_of(std::string(kSearch));
  ASSERT_EQ(searches.size(), 2u);
  EXPECT_EQ(searches[1].query_value("created-min"), searched_at);
  EXPECT_EQ(column("SELECT event_id FROM activity_events ORDER BY event_id"),
            (std::vector<std::string>{"e1", "e2"}));
}

INSTANTIATE_TEST_SUITE_P(SlowSteps, EventsPollWindowTest,
                         ::testing::Values(SlowStep{"slow_search", true},
                                           SlowStep{"slow_batch", false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Covers two ways of not being joined: a row with the status "left", and no row at all. Both have
// a file on the service, so a sync that went ahead would leave a trace in workspace_files.
TEST_F(EventsPollTest, StorageEventsOfContainersNotJoinedSyncNothing) {
  add_workspace_row("ws-left", "left");
  add_node("ws-left", "l-1", "", "l.txt");
  add_node("ws-unknown", "u-1", "", "u.txt");
  add_event("e1", "file_added", "storage", "ws-left");
  add_event("e2", "file_added", "storage", "ws-unknown");
  start();
  next_round();
  EXPECT_EQ(
      log_.count(Level::Debug, kLongPoll, "Skipping targeted sync \u2014 container not joined"),
      2u);
  EXPECT_EQ(requests_of(listing_path("workspace", "ws-left")).size(), 0u);
  EXPECT_EQ(requests_of(listing_path("workspace", "ws-unknown")).size(), 0u);
  EXPECT_EQ(value("SELECT count(*) FROM workspace_files"), "0");
  EXPECT_EQ(events_->count("sync-complete"), 0u);
}

TEST_F(EventsPollTest, AnEmptyBatchOnlyMovesTheTimestamp) {
  start();
  next_round();
  EXPECT_EQ(requests_of(std::string(kSearch)).size(), 1u);
  // The timestamp moves on even when nothing was found, so the next search does not cover the same
  // quiet period again.
  EXPECT_EQ(state_->get_last_event_timestamp(), time::format_db_timestamp(clock_.utc_now()));
  EXPECT_EQ(value("SELECT count(*) FROM activity_events"), "0");
  EXPECT_EQ(events_->count("sync-complete"), 0u);
}

TEST_F(EventsPollTest, WithoutATimestampTheSearchIsSkippedAndTheLoopGoesOn) {
  // Undoes what SetUp stored, before the loop starts.
  state_->set_last_event_timestamp(std::nullopt);
  start();
  next_round();
  EXPECT_TRUE(log_.contains(Level::Debug, kEventsPoll,
                            "No last event timestamp set; skipping events poll"));
  EXPECT_EQ(requests_of(std::string(kSearch)).size(), 0u);
  state_->set_last_event_timestamp(std::string(kSince));
  // The same loop searches as soon as a timestamp exists, so the skipped round did not end it.
  next_round();
  EXPECT_EQ(requests_of(std::string(kSearch)).size(), 1u);
}

TEST_F(EventsPollTest, LifecycleEventsRunOneResyncThatSyncsOnlyTheNewContainers) {
  add_workspace_row("ws-old");
  add_workspace_row("ws-gone");
  sql("INSERT INTO workspace_files (file_id, workspace_id, refreshed, name, parent, version, "
      "created, modified, size, hash, hash_algo, mimetype, mimecategory, restricted, dmca, "
      "locked) VALUES ('g-1', 'ws-gone', 'r', 'g', 'ws-gone', 'v', 'c', 'm', 0, '', '', '', '', "
      "0, 0, 0)");
  // The service lists ws-old and ws-new, while the local table has ws-old and ws-gone. That makes
  // one known, one new and one removed workspace.
  serve_workspace("ws-old");
  serve_workspace("ws-new");
  add_node("ws-new", "n-1", "", "new.txt");
  add_node("ws-old", "o-1", "", "old.txt");
  add_event("e1", "workspace_created", "workspace", "ws-new");
  add_event("e2", "workspace_member_added", "workspace", "ws-new");
  // Filed under storage but with a lifecycle name, so it counts towards the resync and must not
  // start a targeted sync for sh-9.
  add_event("e3", "share_deleted", "storage", std::nullopt, "sh-9");
  add_event("e4", "file_added", "storage", "ws-old");
  start();
  next_round();

  auto lifecycle = log_.find(Level::Info, kEventsPoll, "Lifecycle events detected");
  ASSERT_TRUE(lifecycle) << log_.dump();
  // Three lifecycle events are named in the log, but the next check finds only one resync for all
  // of them.
  EXPECT_EQ(log_.field(*lifecycle, "event_names"),
            R"(["workspace_created", "workspace_member_added", "share_deleted"])");
  EXPECT_EQ(log_.count(Level::Info, kEventsPoll, "Container resync completed"), 1u);
  auto fresh = log_.find(Level::Info, kEventsPoll, "Syncing nodes for new containers");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(log_.field(*fresh, "new_workspaces"), R"(["ws-new"])");
  EXPECT_EQ(log_.field(*fresh, "new_shares"), "[]");

  // The new workspace was walked by the resync, the known one only by its storage event's
  // targeted sync, after the resync.
  EXPECT_EQ(requests_of(listing_path("workspace", "ws-new")).size(), 1u);
  EXPECT_EQ(requests_of(listing_path("workspace", "ws-old")).size(), 1u);
  // The order matters because a targeted sync skips containers that are not joined locally, and
  // the resync is what brings the local set up to date.
  EXPECT_LT(position("Container resync completed"), position("Targeted sync completed", "ws-old"));
  EXPECT_EQ(file_ids("workspace", "ws-new"), std::vector<std::string>{"n-1"});
  EXPECT_NE(value("SELECT last_sync_activity FROM workspaces WHERE workspace_id = 'ws-new'"),
            "NULL");
  // The workspace the service no longer lists is gone with its files.
  EXPECT_EQ(value("SELECT count(*) FROM workspaces WHERE workspace_id = 'ws-gone'"), "0");
  EXPECT_EQ(file_ids("workspace", "ws-gone"), std::vector<std::string>{});

  // The long polls were restarted for the current set.
  auto polls = log_.find(Level::Info, kLongPoll, "Starting long-poll tasks");
  ASSERT_TRUE(polls);
  // ws-old and ws-new; ws-gone was removed before the polls were started.
  EXPECT_EQ(log_.field(*polls, "workspaces"), "2");
  EXPECT_TRUE(wait_for_requests(poll_path("ws-new"), 1));
  EXPECT_TRUE(wait_for_requests(poll_path("ws-old"), 1));
  EXPECT_EQ(requests_of(poll_path("ws-gone")).size(), 0u);
  EXPECT_EQ(events_->count("sync-complete"), 2u);  // the resync and the targeted sync
}

TEST_F(EventsPollTest, A401RefreshesTheTokenAndSearchesTheSameWindowAfterTheInterval) {
  // The access token is one the service answers with 401, while the refresh token is valid, so the
  // refresh can succeed.
  replace_sign_in("stale-token", std::string(kestro::testing::kRefreshToken));
  start();
  next_round();
  EXPECT_TRUE(log_.contains(Level::Warn, kEventsPoll,
                            "Events poll received 401, requesting token refresh"));
  EXPECT_TRUE(log_.contains(Level::Info, kEventsPoll, "Token refreshed, retrying events poll"));
  // The refused search must not move the window, or events from that time would never be asked
  // for.
  EXPECT_EQ(state_->get_last_event_timestamp(), kSince);
  next_round(kEventsPollInterval);  // no backoff after a refresh
  const auto searches = requests_of(std::string(kSearch));
  ASSERT_EQ(searches.size(), 2u);
  EXPECT_EQ(searches[0].header("authorization"), "Bearer stale-token");
  // Read from the state after the refresh, so the check does not depend on what the new token
  // looks like.
  EXPECT_EQ(searches[1].header("authorization"),
            "Bearer " + state_->get_current_auth()->auth_token);
  EXPECT_EQ(searches[1].query_value("created-min"), kSince);
}

TEST_F(EventsPollTest, ARejectedRefreshEndsTheLoop) {
  // With an empty refresh token there is no way to get a new access token, so the loop stops
  // instead of waiting.
  replace_sign_in("stale-token", "");
  start();
  next_round();
  EXPECT_TRUE(wait_for_log(Level::Warn, kEventsPoll, "Auth expired, stopping events poll"));
  // The log line alone would not show that the background task has really finished.
  EXPECT_TRUE(tasks_idle());
}

TEST_F(EventsPollTest, AFailedSearchBacksOffAndAsksForTheSameWindowAgain) {
  // Only one answer is scripted, so the second search gets the normal route.
  fake_.script("GET", std::string(kSearch), ScriptedAnswer::status(500, "{}"));
  start();
  next_round();
  auto failed = log_.find(Level::Warn, kEventsPoll, "Events poll request failed");
  ASSERT_TRUE(failed) << log_.dump();
  EXPECT_NE(log_.field(*failed, "error")->find("status 500"), std::string::npos);
  EXPECT_EQ(state_->get_last_event_timestamp(), kSince);
  // After the back-off the loop goes through a full interval before it searches again. That is why
  // the request count is still 1 after this round and reaches 2 only after the next.
  next_round(kEventsPollErrorBackoff);
  ASSERT_TRUE(sleeping_for(kEventsPollInterval));
  EXPECT_EQ(requests_of(std::string(kSearch)).size(), 1u);
  next_round(kEventsPollInterval);
  const auto searches = requests_of(std::string(kSearch));
  ASSERT_EQ(searches.size(), 2u);
  EXPECT_EQ(searches[1].query_value("created-min"), kSince);
}

TEST_F(EventsPollTest, ARefreshThatCannotReachTheServiceBacksOff) {
  replace_sign_in("stale-token", std::string(kestro::testing::kRefreshToken));
  // Closes the connection twice in a row, so that a second try at the refresh fails like the
  // first.
  fake_.script("POST", "/v1.0/oauth/token", ScriptedAnswer::close().repeat(2));
  start();
  next_round();
  EXPECT_TRUE(log_.contains(Level::Warn, kEventsPoll, "Token refresh failed, backing off"))
      << log_.dump();
  // Unlike a rejected refresh, one that got no answer leaves the loop running, in the longer wait.
  EXPECT_TRUE(sleeping_for(kEventsPollErrorBackoff));
}

TEST_F(EventsPollTest, ABatchThatCannotBeStoredIsStillHandled) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string warning;
    std::string targeted;  // what the targeted sync logs
  };
  // The case without a database comes last because nothing restores the pool. The trigger of the
  // first case stays too, but it no longer matters once the pool is gone.
  const std::vector<Case> cases = {
      {"insert refused",
       [&] {
         sql("CREATE TRIGGER refuse_events BEFORE INSERT ON activity_events BEGIN SELECT "
             "RAISE(ABORT, 'refused by test'); END");
       },
       "Failed to store activity events in DB", "Targeted sync completed"},
      {"no database", [&] { state_->clear_db_pool(); },
       "No DB connection for storing activity events", "No DB connection for targeted sync"},
  };
  add_workspace_row("ws-1");
  add_event("e1", "file_added", "storage", "ws-1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    // The previous case moved the timestamp on, so it is set back to let this one fetch e1 again.
    state_->set_last_event_timestamp(std::string(kSince));
    c.arrange();
    start();
    next_round();
    EXPECT_TRUE(log_.contains(Level::Warn, kEventsPoll, c.warning)) << log_.dump();
    EXPECT_FALSE(log_.contains(Level::Debug, kEventsPoll, "Stored activity events in DB"));
    // The targeted sync is attempted even though the batch was not stored. Without a database it
    // gets no further than its own warning.
    EXPECT_TRUE(log_.contains_message(c.targeted));
    // The window moves on: these events are not fetched again.
    EXPECT_EQ(state_->get_last_event_timestamp(), time::format_db_timestamp(clock_.utc_now()));
    // The loop of this case must be gone before the next start(), or two loops would share the
    // clock and the log.
    state_->cancel_events_poll();
    ASSERT_TRUE(tasks_idle());
  }
}

TEST_F(EventsPollTest, CancellationEndsTheLoopInEveryWait) {
  struct Case {
    std::string name;
    std::function<void()> reach;  // brings the loop into the wait
    std::string message;
  };
  // The message names the wait that was interrupted, so each case also proves that the loop was
  // where the test meant it to be. The first case needs no step, because start() already returns
  // with the loop in its interval.
  const std::vector<Case> cases = {
      {"interval", [] {}, "Events poll loop cancelled"},
      {"search",
       [&] {
         fake_.script("GET", std::string(kSearch), ScriptedAnswer::hold());
         clock_.advance(kEventsPollInterval);
         // Cancelling before the request has arrived could hit the loop outside the search and
         // give another message.
         ASSERT_TRUE(fake_.wait_for_held(1));
       },
       "Events poll cancelled during API call"},
      {"backoff",
       [&] {
         fake_.script("GET", std::string(kSearch), ScriptedAnswer::status(503, "{}"));
         // Passes the interval and runs the failing search, which leaves the loop at the start of
         // its back-off.
         next_round();
         ASSERT_TRUE(sleeping_for(kEventsPollErrorBackoff));
       },
       "Events poll cancelled during error backoff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    start();
    c.reach();
    state_->cancel_events_poll();
    // The clock is not advanced after the cancellation, so the loop can only end by being woken
    // from its wait.
    EXPECT_TRUE(tasks_idle());
    EXPECT_TRUE(log_.contains(Level::Debug, kEventsPoll, c.message)) << log_.dump();
    // Frees the request held by the search case so that it does not linger into the next one.
    fake_.release_hangs();
  }
}

}  // namespace
}  // namespace kestro::sync::testing
