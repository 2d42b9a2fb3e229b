// The targeted sync and the container node pass over the fake service and a real database.

#include "sync/polls/targeted_sync.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/time/format.h"
#include "polls_fixture.h"
#include "state/container_state.h"

namespace kestro::sync::testing {
namespace {

using kestro::testing::ScriptedAnswer;

// Runs a sync of one container against a scripted service, then reads the outcome back from the
// database rows, the announced events, the anchor and the captured log. Set-up gives the workspace
// and the share one file each at the service, and the workspace also an old row for a file that
// the service does not list. What is left in the file table therefore tells whether a listing was
// stored and swept. Most cases go through the targeted sync with its skips and its token retry,
// while the last one calls the node pass directly.
class TargetedSyncTest : public PollsFixture {
 protected:
  // The file f-new exists only at the service and f-gone only as a row. A result of {f-new} thus
  // proves both storing and sweeping, and {f-gone} proves that neither took place.
  void SetUp() override {
    PollsFixture::SetUp();
    add_workspace_row("ws-1");
    add_share_row("sh-1");
    add_node("ws-1", "f-new", "", "new.txt");
    add_node("sh-1", "s-new", "", "shared.txt");
    // A row the service no longer has, older than any cut-off of the test.
    sql("INSERT INTO workspace_files (file_id, workspace_id, refreshed, name, parent, version, "
        "created, modified, size, hash, hash_algo, mimetype, mimecategory, restricted, dmca, "
        "locked) VALUES ('f-gone', 'ws-1', '2025-01-01T00:00:00+00:00', 'gone.txt', 'ws-1', 'v', "
        "'c', 'm', 0, '', '', '', '', 0, 0, 0)");
  }
};

TEST_F(TargetedSyncTest, ACompleteListingIsStoredSweptStampedAndAnnounced) {
  struct Case {
    ContainerKind container;
    std::string kind;
    std::vector<std::string> files;
  };
  const std::vector<Case> cases = {
      {ContainerKind::workspace("ws-1"), "workspace", {"f-new"}},
      {ContainerKind::share("sh-1"), "share", {"s-new"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // Both cases share one fixture, so the anchor and the event count carry over from the
    // workspace to the share. Comparing with the values from before keeps the second case valid,
    // as the anchor goes from 0 to 1 and then from 1 to 2.
    const std::uint64_t anchor_before = anchor();
    const std::size_t completes = events_->count("sync-complete");
    clock_.advance(std::chrono::seconds(5));
    // Taken after the clock has moved, and compared exactly below. This works because the clock
    // stands still while the sync runs.
    const std::string stamp = time::format_db_timestamp(clock_.utc_now());

    run_targeted_sync(app(), c.container);

    // For the workspace this also proves the sweep, since f-gone must have left. The share has no
    // stale row here, so it only shows the storing.
    EXPECT_EQ(file_ids(c.kind, c.container.id), c.files);
    const std::string table = c.kind == "workspace" ? "workspaces" : "shares";
    EXPECT_EQ(value("SELECT last_sync_activity FROM " + table + " WHERE " + c.kind + "_id = '" +
                    c.container.id + "'"),
              stamp);
    EXPECT_EQ(events_->count("sync-complete"), completes + 1);
    EXPECT_EQ(anchor(), anchor_before + 1);
    // The log is not cleared between the cases, so the last entry is the one that belongs to this
    // container.
    auto done = log_.all(Level::Info, kLongPoll, "Targeted sync completed");
    ASSERT_FALSE(done.empty());
    EXPECT_EQ(log_.field(done.back(), "container_id"), c.container.id);
    EXPECT_EQ(log_.field(done.back(), "label"), c.kind);
  }
}

TEST_F(TargetedSyncTest, SkipsChangeNothingAndAnnounceNothing) {
  const state::ContainerKey key{state::ContainerKind::Workspace, "ws-1"};
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::function<void()> undo;
    Level level;
    std::string message;
  };
  // Copied before any case runs, because the first case clears the sign-in and its undo needs the
  // old value. That undo expects the current sign-in to be empty.
  const auto auth = state_->get_current_auth();
  // The order matters: the case without a database has an empty undo, so the pool stays cleared
  // and no case may follow it.
  const std::vector<Case> cases = {
      {"signed out", [&] { state_->clear_auth(); },
       [&] { ASSERT_TRUE(state_->replace_auth_if_unchanged(std::nullopt, auth)); }, Level::Warn,
       "Not logged in; skipping targeted sync"},
      {"full cycle running", [&] { state_->is_syncing() = true; },
       [&] { state_->is_syncing() = false; }, Level::Debug,
       "Skipping targeted sync \u2014 full sync in progress"},
      {"container paused", [&] { state_->container_state().set_container_paused(key, true); },
       [&] { state_->container_state().set_container_paused(key, false); }, Level::Debug,
       "Skipping targeted sync \u2014 container state blocked"},
      {"no database", [&] { state_->clear_db_pool(); }, [] {}, Level::Warn,
       "No DB connection for targeted sync"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a message left by an earlier case could satisfy the check of a later one.
    log_.clear();
    c.arrange();
    run_targeted_sync(app(), ContainerKind::workspace("ws-1"));
    EXPECT_TRUE(log_.contains(c.level, kLongPoll, c.message)) << log_.dump();
    // No listing request means that the sync stopped before it asked the service. The zeros can be
    // absolute across the whole loop, because a skip must leave all of these counts alone.
    EXPECT_EQ(requests_of(listing_path("workspace", "ws-1")).size(), 0u);
    EXPECT_EQ(events_->count("sync-complete"), 0u);
    EXPECT_EQ(anchor(), 0u);
    EXPECT_FALSE(log_.contains(Level::Info, kLongPoll, "Targeted sync completed"));
    c.undo();
  }
}

TEST_F(TargetedSyncTest, AnAuthErrorIsRetriedOnceWithTheRefreshedToken) {
  // Only one answer is scripted, so the second request gets the normal listing with f-new.
  fake_.script(
      "GET", listing_path("workspace", "ws-1"),
      ScriptedAnswer::answer(kestro::testing::envelope_error(10008, "Token expired", 401)));
  run_targeted_sync(app(), ContainerKind::workspace("ws-1"));

  const auto listings = requests_of(listing_path("workspace", "ws-1"));
  // An assertion and not an expectation, because the next lines index both requests.
  ASSERT_EQ(listings.size(), 2u);
  EXPECT_EQ(listings[0].header("authorization"), "Bearer " + std::string(kAccessToken));
  // Checks only that the token changed between the two requests, not what the new one is.
  EXPECT_NE(listings[1].header("authorization"), listings[0].header("authorization"));
  // Only the second outcome counts: it was complete.
  EXPECT_EQ(file_ids("workspace", "ws-1"), std::vector<std::string>{"f-new"});
  EXPECT_NE(value("SELECT last_sync_activity FROM workspaces WHERE workspace_id = 'ws-1'"), "NULL");
}

TEST_F(TargetedSyncTest, AFailedRefreshAppliesTheFirstOutcomeAndStillAnnounces) {
  // The error repeats for every request, so a retry could not succeed by chance. The request count
  // below then shows that no retry was made.
  fake_.script("GET", listing_path("workspace", "ws-1"),
               ScriptedAnswer::answer(kestro::testing::envelope_error(10008, "Token expired", 401))
                   .forever());
  // A sign-in without a refresh token cannot be refreshed.
  auto auth = state_->get_current_auth();
  auto without = *auth;
  without.refresh_token.clear();
  // The swap takes effect only if the stored sign-in still equals the copy read above, hence the
  // assertion.
  ASSERT_TRUE(state_->replace_auth_if_unchanged(auth, without));

  run_targeted_sync(app(), ContainerKind::workspace("ws-1"));

  EXPECT_EQ(requests_of(listing_path("workspace", "ws-1")).size(), 1u);
  // No sweep and no stamp after an incomplete listing.
  EXPECT_EQ(file_ids("workspace", "ws-1"), std::vector<std::string>{"f-gone"});
  EXPECT_EQ(value("SELECT last_sync_activity FROM workspaces WHERE workspace_id = 'ws-1'"), "NULL");
  // Unlike a skip, a pass that ran and failed still announces itself and moves the anchor by one.
  EXPECT_EQ(events_->count("sync-complete"), 1u);
  EXPECT_EQ(anchor(), 1u);
}

TEST_F(TargetedSyncTest, ABillingErrorIsStoredForTheContainerWithoutSweepOrStamp) {
  fake_.script(
      "GET", listing_path("share", "sh-1"),
      ScriptedAnswer::answer(kestro::testing::envelope_error(1688, "Subscription required", 402)));
  // Set-up puts a stale row only into the workspace. The share needs its own, or a missing sweep
  // could not be told from a sweep with nothing to remove.
  sql("INSERT INTO share_files (file_id, share_id, refreshed, name, parent, version, created, "
      "modified, size, hash, hash_algo, mimetype, mimecategory, restricted, dmca, locked) VALUES "
      "('s-gone', 'sh-1', '2025-01-01T00:00:00+00:00', 'g', 'sh-1', 'v', 'c', 'm', 0, '', '', "
      "'', '', 0, 0, 0)");

  run_targeted_sync(app(), ContainerKind::share("sh-1"));

  auto billing = state_->container_state().get_billing_error(
      state::ContainerKey{state::ContainerKind::Share, "sh-1"});
  ASSERT_TRUE(billing);
  EXPECT_EQ(billing->kind, api::BillingErrorKind::SubscriptionRequired);
  // The old row survives and s-new is absent, so the failed listing neither swept nor stored.
  EXPECT_EQ(file_ids("share", "sh-1"), std::vector<std::string>{"s-gone"});
  EXPECT_EQ(value("SELECT last_sync_activity FROM shares WHERE share_id = 'sh-1'"), "NULL");
  // The container is now blocked: the next targeted sync skips it.
  log_.clear();
  run_targeted_sync(app(), ContainerKind::share("sh-1"));
  EXPECT_TRUE(log_.contains(Level::Debug, kLongPoll,
                            "Skipping targeted sync \u2014 container state blocked"));
}

TEST_F(TargetedSyncTest, ACompletePassClearsABillingErrorStoredMeanwhile) {
  const state::ContainerKey key{state::ContainerKind::Workspace, "ws-1"};
  // The error is stored before the pass starts. A targeted sync would skip a container blocked in
  // this way, which is why the node pass is called directly below.
  state_->container_state().set_container_billing_error(
      key, state::BillingError{api::BillingErrorKind::SubscriptionRequired, "earlier"});

  // Both stamps come from the same instant of the test clock, once in RFC 3339 form and once in
  // the form the database uses.
  run_container_node_pass(app(), db(), kAccessToken, ContainerKind::workspace("ws-1"),
                          time::format_rfc3339(clock_.utc_now()),
                          time::format_db_timestamp(clock_.utc_now()));

  EXPECT_FALSE(state_->container_state().get_billing_error(key));
  EXPECT_EQ(file_ids("workspace", "ws-1"), std::vector<std::string>{"f-new"});
}

}  // namespace
}  // namespace kestro::sync::testing
