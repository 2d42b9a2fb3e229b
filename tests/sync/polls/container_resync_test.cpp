// The container resync over the fake service's workspace, share and storage routes and a real
// database: skips, sweeps after successful lists only, node passes for new containers only, and
// the restart of the long polls.

#include "sync/polls/container_resync.h"

#include <gtest/gtest.h>

#include <functional>

#include "polls_fixture.h"
#include "state/container_state.h"

namespace kestro::sync::testing {
namespace {

using kestro::testing::ScriptedAnswer;

// Runs the container resync against a fake service and a real database and checks what it fetches,
// deletes, walks and restarts. Tests put containers into the local tables, on the service or in
// both; the difference between the two sides decides whether a container counts as known, new or
// gone. Results are read from the tables, the requests the service received, the captured log and
// the long-poll token, whose cancellation shows that the polls were restarted.
class ContainerResyncTest : public PollsFixture {
 protected:
  // The kind serves as table prefix and column name: "share" gives share_files and share_id. The
  // container id is stored as the parent too. Values are pasted into the SQL unescaped, so ids
  // must not contain quotes.
  void add_file_row(const std::string& kind, const std::string& container, const std::string& id) {
    sql("INSERT INTO " + kind + "_files (file_id, " + kind +
        "_id, refreshed, name, parent, version, created, modified, size, hash, hash_algo, "
        "mimetype, mimecategory, restricted, dmca, locked) VALUES ('" +
        id + "', '" + container + "', 'r', 'n', '" + container +
        "', 'v', 'c', 'm', 0, '', '', '', '', 0, 0, 0)");
  }
};

TEST_F(ContainerResyncTest, SkipsLeaveTheListsAndTheLongPollsAlone) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::function<void()> undo;
    Level level;
    std::string message;
  };
  // Kept so that the signed-out case can put the same sign-in back for the cases after it.
  const auto auth = state_->get_current_auth();
  // The case without a database comes last because its undo does nothing: the pool stays cleared
  // for the rest of the test.
  const std::vector<Case> cases = {
      {"signed out", [&] { state_->clear_auth(); },
       [&] { ASSERT_TRUE(state_->replace_auth_if_unchanged(std::nullopt, auth)); }, Level::Warn,
       "Not logged in; skipping container resync"},
      {"full cycle running", [&] { state_->is_syncing() = true; },
       [&] { state_->is_syncing() = false; }, Level::Debug,
       "Skipping container resync \u2014 full sync in progress"},
      {"no database", [&] { state_->clear_db_pool(); }, [] {}, Level::Warn,
       "No DB connection for container resync"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    // Each case gets a new token, which a restart of the long polls would cancel. Finding it still
    // valid shows that the resync returned before that step.
    const runtime::CancellationToken polls = state_->renew_long_poll_token();
    c.arrange();
    resync_containers(app());
    EXPECT_TRUE(log_.contains(c.level, kEventsPoll, c.message)) << log_.dump();
    EXPECT_FALSE(polls.is_cancelled());
    // The count is never reset, so it also proves that no earlier case sent a request.
    EXPECT_EQ(fake_.request_count(), 0u);
    EXPECT_EQ(events_->count("sync-complete"), 0u);
    EXPECT_FALSE(log_.contains(Level::Info, kEventsPoll, "Container resync completed"));
    c.undo();
  }
}

TEST_F(ContainerResyncTest, AnUnchangedSetStillRestartsTheLongPollsAndAnnounces) {
  add_workspace_row("ws-1");
  serve_workspace("ws-1");
  // Stands for the polls running before the resync. Afterwards this token must be cancelled while
  // the state holds a new, live one.
  const runtime::CancellationToken before = state_->renew_long_poll_token();

  resync_containers(app());

  EXPECT_TRUE(before.is_cancelled());
  EXPECT_FALSE(state_->long_poll_token().is_cancelled());
  EXPECT_FALSE(log_.contains(Level::Info, kEventsPoll, "Syncing nodes for new containers"));
  // The workspace is known on both sides, so its nodes are not listed again.
  EXPECT_EQ(requests_of(listing_path("workspace", "ws-1")).size(), 0u);
  EXPECT_TRUE(log_.contains(Level::Info, kLongPoll, "Starting long-poll tasks"));
  EXPECT_TRUE(wait_for_requests(poll_path("ws-1"), 1));
  EXPECT_EQ(events_->count("sync-complete"), 1u);
  EXPECT_EQ(anchor(), 1u);
  EXPECT_TRUE(log_.contains(Level::Info, kEventsPoll, "Container resync completed"));
}

TEST_F(ContainerResyncTest, NewContainersAreWalkedAndStampedAndGetALongPoll) {
  add_workspace_row("ws-1");
  serve_workspace("ws-1");
  serve_share("sh-new");
  add_node("sh-new", "s-1", "", "shared.txt");
  // The service has this file but the local table does not. It stays missing after the resync,
  // which shows that a known workspace is not walked.
  add_node("ws-1", "w-1", "", "known.txt");

  resync_containers(app());

  auto fresh = log_.find(Level::Info, kEventsPoll, "Syncing nodes for new containers");
  ASSERT_TRUE(fresh) << log_.dump();
  EXPECT_EQ(log_.field(*fresh, "new_workspaces"), "[]");
  EXPECT_EQ(log_.field(*fresh, "new_shares"), R"(["sh-new"])");
  EXPECT_EQ(file_ids("share", "sh-new"), std::vector<std::string>{"s-1"});
  EXPECT_EQ(file_ids("workspace", "ws-1"), std::vector<std::string>{});
  const std::string stamp =
      value("SELECT last_sync_activity FROM shares WHERE share_id = 'sh-new'");
  // Rules out an unset stamp first; otherwise the comparisons below could agree on a missing
  // value.
  EXPECT_NE(stamp, "NULL");
  // The map is seeded with the same stamp, which the new share's first poll sends.
  EXPECT_EQ(state_->last_activity()->get("sh-new"), stamp);
  // The long poll runs in the background, so the test waits for its request before indexing into
  // the list.
  ASSERT_TRUE(wait_for_requests(poll_path("sh-new"), 1));
  EXPECT_EQ(requests_of(poll_path("sh-new"))[0].query_value("lastactivity"), stamp);
}

TEST_F(ContainerResyncTest, OnlyTheListThatWasFetchedIsSwept) {
  add_workspace_row("ws-gone");
  add_file_row("workspace", "ws-gone", "wf-1");
  add_share_row("sh-kept");
  add_file_row("share", "sh-kept", "sf-1");
  // The shares list fails on every attempt, while the workspaces list succeeds and comes back
  // empty. An empty answer therefore removes ws-gone and its file, but a failed one must not be
  // read as "no shares" and remove sh-kept.
  fake_.script("GET", "/v1.0/user/me/list/shares/", ScriptedAnswer::status(500, "{}").forever());
  clock_.advance(std::chrono::seconds(1));  // past the rows' stamps

  resync_containers(app());

  EXPECT_EQ(value("SELECT count(*) FROM workspaces WHERE workspace_id = 'ws-gone'"), "0");
  EXPECT_EQ(file_ids("workspace", "ws-gone"), std::vector<std::string>{});
  EXPECT_EQ(value("SELECT count(*) FROM shares WHERE share_id = 'sh-kept'"), "1");
  EXPECT_EQ(file_ids("share", "sh-kept"), std::vector<std::string>{"sf-1"});
  EXPECT_TRUE(log_.contains(Level::Info, kEventsPoll, "Container resync completed"));
}

TEST_F(ContainerResyncTest, ANewContainerOfAPausedOrganisationIsNotWalked) {
  // The organisation is paused and is tied to the workspace below by the domain "acme".
  sql("INSERT INTO orgs (org_id, refreshed, domain, name, paused) VALUES ('org-1', "
      "'2026-01-01T00:00:00+00:00', 'acme', 'Acme', 1)");
  fake_.account().update([](kestro::testing::AccountData& d) {
    kestro::testing::FakeWorkspace w;
    w.id = "ws-acme";
    w.folder_name = "ws-acme";
    w.name = "ws-acme";
    w.user_status = "joined";
    w.org_domain = "acme";
    d.workspaces.push_back(std::move(w));
  });
  add_node("ws-acme", "a-1", "", "a.txt");

  resync_containers(app());

  auto skipped = log_.find(Level::Debug, kEventsPoll,
                           "Skipping new workspace node sync \u2014 container state blocked");
  ASSERT_TRUE(skipped) << log_.dump();
  EXPECT_EQ(log_.field(*skipped, "ws_id"), "ws-acme");
  // No listing request was sent, so the walk was skipped before it reached the service.
  EXPECT_EQ(requests_of(listing_path("workspace", "ws-acme")).size(), 0u);
  auto started = log_.find(Level::Info, kLongPoll, "Starting long-poll tasks");
  ASSERT_TRUE(started);
  // The blocked workspace is still counted when the long polls start; its own poll is then
  // skipped, as the next check shows.
  EXPECT_EQ(log_.field(*started, "workspaces"), "1");
  EXPECT_TRUE(
      log_.contains(Level::Debug, kLongPoll, "Skipping long-poll \u2014 container state blocked"));
}

}  // namespace
}  // namespace kestro::sync::testing
