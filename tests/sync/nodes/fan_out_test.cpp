// The node-sync phase of a cycle against the fake service: how many node syncs run at once,
// which containers run, and what the result handling makes of their outcomes, the auth retry
// included.
#include "sync/nodes/fan_out.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/log/level.h"
#include "core/time/format.h"
#include "db/pool/connection_customizer.h"
#include "db/pool/connection_manager.h"
#include "sync/nodes/auth_retry.h"
#include "sync/nodes/node_sync_fixture.h"

namespace kestro::sync::testing {
namespace {

using log::Level;
using state::ContainerKey;

constexpr std::string_view kCycleStamp = "2026-03-01T10:00:00.400000Z";
// Older than anything the clock stamps.
constexpr std::string_view kLongAgo = "2000-01-01T00:00:00+00:00";

class FanOutTest : public NodeSyncFixture {
 protected:
  db::PooledConnection cycle_connection() {
    auto connection = state_->get_pooled_connection();
    EXPECT_TRUE(connection);
    return std::move(*connection);
  }

  std::vector<NodeSyncTaskOutput> run_syncs() {
    return run_node_syncs(app(), cycle_connection(), kAccessToken);
  }

  // The phase's failure for the cycle's outcome.
  std::optional<std::string> apply(std::vector<NodeSyncTaskOutput> outputs) {
    // The cycle takes its cut-off before the node syncs; the manual clock stands still, so the
    // rows they wrote carry the same time, which is not before it.
    return apply_node_sync_results(app(), std::move(outputs), db(), kAccessToken,
                                   time::format_rfc3339(clock_.utc_now()), kCycleStamp);
  }

  static std::vector<std::string> names(const std::vector<NodeSyncTaskOutput>& outputs) {
    std::vector<std::string> out;
    for (const auto& output : outputs) out.push_back(to_string(output.container));
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string last_sync_activity(const std::string& table, const std::string& column_name,
                                 const std::string& id) {
    auto values =
        column("SELECT last_sync_activity FROM " + table + " WHERE " + column_name + " = ?", {id});
    return values.empty() ? "<no row>" : values.front();
  }

  void add_stale_file(const std::string& workspace_id, const std::string& file_id) {
    sql("INSERT INTO workspace_files (file_id, workspace_id, refreshed, name, parent, version, "
        "created, modified, size, hash, hash_algo, mimetype, mimecategory, restricted, dmca, "
        "locked) VALUES (?, ?, ?, 'stale.txt', ?, 'v', 'c', 'm', 1, '', '', '', '', 0, 0, 0)",
        {file_id, workspace_id, std::string(kLongAgo), workspace_id});
  }

  void add_pushed_rename(const std::string& workspace_id, const std::string& node_id,
                         const std::string& new_name) {
    sql("INSERT INTO mutation_jobs (mutation_type, container_type, container_id, node_type, "
        "node_id, payload_json, state_json, status_category, created_at, updated_at) VALUES "
        "('rename', 'workspace', ?, 'file', ?, ?, '\"Pushed\"', 'pushed', 'old', 'old')",
        {workspace_id, node_id,
         R"({"Rename":{"old_name":"before.txt","new_name":")" + new_name + R"("}})"});
  }

  std::size_t token_refreshes() const { return requests_to("/v1.0/oauth/token"); }
};

TEST(ContainerKindText, IsTheVariantWithTheQuotedIdentifierAndListsAreBracketed) {
  EXPECT_EQ(to_string(ContainerKind::workspace("ws-1")), "Workspace(\"ws-1\")");
  EXPECT_EQ(to_string(ContainerKind::share("a\"b\\c")), "Share(\"a\\\"b\\\\c\")");
  const std::vector<ContainerKind> list{ContainerKind::workspace("a"), ContainerKind::share("b")};
  EXPECT_EQ(to_string(list), "[Workspace(\"a\"), Share(\"b\")]");
  EXPECT_EQ(to_string(std::vector<ContainerKind>{}), "[]");
}

TEST_F(FanOutTest, NoJoinedContainersRunsNothing) {
  add_workspace("ws-invited", "invited");

  const auto outputs = run_syncs();

  EXPECT_TRUE(outputs.empty());
  EXPECT_EQ(fake_.request_count(), 0u);
  apply({});
}

TEST_F(FanOutTest, AtMostSixNodeSyncsRunAtOnce) {
  for (int i = 0; i < 8; ++i) {
    const std::string id = "ws" + std::to_string(i);
    add_workspace(id);
    add_node(id, id + "-file", "", "file.txt", false);
  }
  app();
  // Every root listing is held at the service until released, then answered as empty.
  kestro::testing::ScriptedAnswer held_listing = kestro::testing::ScriptedAnswer::hold();
  held_listing.response = kestro::testing::FakeResponse::json(
      R"({"result":true,"nodes":{"items":[]},"pagination":{"has_more":false,"page_size":100}})");
  fake_.script("GET", "/v1.0/workspace/{container_id}/storage/root/list", held_listing.repeat(8));

  std::vector<NodeSyncTaskOutput> outputs;
  db::PooledConnection connection = cycle_connection();
  std::thread cycle([&] { outputs = run_node_syncs(app(), std::move(connection), kAccessToken); });
  // Six node syncs wait for their listing, each holding its slot: no seventh request can come.
  const bool six_held = fake_.wait_for_held(6);
  const std::size_t arrived_with_six_held = fake_.request_count();
  fake_.release_hangs();
  // The last two start as slots free up; the first six may still be leaving the hold.
  const bool all_arrived = fake_.wait_for_request(8).has_value();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (fake_.held_count() != 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::size_t rest_held = fake_.held_count();
  fake_.release_hangs();
  cycle.join();

  EXPECT_TRUE(six_held);
  EXPECT_EQ(arrived_with_six_held, MAX_CONCURRENT_NODE_SYNCS);
  EXPECT_TRUE(all_arrived);
  EXPECT_EQ(rest_held, 2u);
  EXPECT_EQ(fake_.request_count(), 8u);
  ASSERT_EQ(outputs.size(), 8u);
  for (const auto& output : outputs) EXPECT_TRUE(output.outcome.listing_complete);
}

// A service whose every answer comes some milliseconds after its request: the node syncs
// widen their windows past kParallelListings listings each, and all of them together never
// have more than the account's listing permits in flight.
class SlowServiceFanOutTest : public NodeSyncFixture {
 protected:
  // Room for every connection the listings may open, and the idle ones they leave.
  SlowServiceFanOutTest() : NodeSyncFixture(96) {}
};

TEST_F(SlowServiceFanOutTest, WindowsWidenBehindLatencyWithinTheAccountsListingPermits) {
  std::vector<std::string> ids;
  std::size_t folders = 0;
  for (int i = 0; i < 6; ++i) {
    ids.push_back("ws" + std::to_string(i));
    add_workspace(ids.back());
    // Every node a folder, ten to a folder: 161 listings for each workspace.
    folders += add_tree(ids.back(), 160, 10, 1);
  }
  app();
  // Long enough that the writer keeps up even on a loaded machine, which the widening needs.
  fake_.set_answer_delay(std::chrono::milliseconds(40));
  auto connection = state_->get_pooled_connection();
  ASSERT_TRUE(connection);
  const std::vector<NodeSyncTaskOutput> outputs =
      run_node_syncs(app(), std::move(*connection), kAccessToken);

  ASSERT_EQ(outputs.size(), ids.size());
  for (const auto& output : outputs) EXPECT_TRUE(output.outcome.listing_complete);
  EXPECT_EQ(value("SELECT COUNT(*) FROM workspace_folders"), std::to_string(folders));
  // Six windows of kParallelListings would never have more than 24 at once.
  EXPECT_GT(fake_.most_in_flight(), MAX_CONCURRENT_NODE_SYNCS * kParallelListings);
  EXPECT_LE(fake_.most_in_flight(), static_cast<std::size_t>(app::kMaxListingRequestsInFlight));
}

// Connections that wait only 10 ms for another's write lock and take 5 ms to commit: a loaded
// machine, where a writer that meets the lock of others for its whole busy timeout gives up.
class SlowCommits final : public db::ConnectionCustomizer {
 public:
  Status on_acquire(db::Connection& connection) const override {
    KESTRO_TRY(connection.execute_batch("PRAGMA busy_timeout = 10;"));
    sqlite3_commit_hook(
        connection.handle(),
        [](void*) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          return 0;
        },
        nullptr);
    return ok();
  }
  std::string debug_name() const override { return "SlowCommits"; }
};

TEST_F(FanOutTest, SixNodeSyncsOnASlowDatabaseWhoseWriteLockIsHeldLoseNoListing) {
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    ids.push_back("ws" + std::to_string(i));
    add_workspace(ids.back());
    add_tree(ids.back(), 120, 30, 5);
  }
  auto slow = db::DbPool::build(
      std::make_shared<db::SqliteConnectionManager>(home_ / "user" / "sync_v1.db"),
      db::PoolConfig{
          .settings = {}, .customizer = std::make_shared<SlowCommits>(), .error_handler = {}});
  ASSERT_TRUE(slow) << slow.error().chain();
  state_->set_db_pool(*slow);
  app();

  // Another process's writer holds the write lock far beyond the busy timeout when the syncs
  // start, and lets it go only once a listing write has met it.
  auto holder = slow->get();
  ASSERT_TRUE(holder) << holder.error().chain();
  ASSERT_TRUE((*holder)->execute_batch("BEGIN IMMEDIATE;"));
  std::thread release([&] {
    (void)log_.wait_for(Level::Debug, "kestro_desktop_lib::sync::node_sync",
                        "Database busy, trying the listing write again", std::chrono::seconds(5));
    EXPECT_TRUE((*holder)->execute_batch("ROLLBACK;"));
  });

  const std::vector<NodeSyncTaskOutput> outputs = run_syncs();
  release.join();

  ASSERT_EQ(outputs.size(), 6u);
  for (const auto& output : outputs) {
    EXPECT_TRUE(output.outcome.listing_complete) << to_string(output.container);
  }
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    const auto [folders, files] = fake_.account().read([&](const kestro::testing::AccountData& d) {
      std::size_t f = 0, n = 0;
      for (const auto& node : d.nodes) {
        if (node.container_id == id) ++(node.is_folder ? f : n);
      }
      return std::pair{f, n};
    });
    EXPECT_EQ(column("SELECT COUNT(*) FROM workspace_folders WHERE workspace_id = ?", {id}),
              std::vector<std::string>{std::to_string(folders)});
    EXPECT_EQ(column("SELECT COUNT(*) FROM workspace_files WHERE workspace_id = ?", {id}),
              std::vector<std::string>{std::to_string(files)});
  }
  EXPECT_FALSE(log_.contains(Level::Warn, "kestro_desktop_lib::sync::node_sync",
                             "Failed to write listed files"))
      << log_.dump();
}

TEST_F(FanOutTest, ABlockedShareIsSkippedAndTheWorkspaceRuns) {
  add_workspace("ws1");
  add_share("sh1");
  state_->container_state().set_container_paused(ContainerKey{state::ContainerKind::Share, "sh1"},
                                                 true);

  const auto outputs = run_syncs();

  EXPECT_EQ(names(outputs), std::vector<std::string>{"Workspace(\"ws1\")"});
  EXPECT_EQ(listings_of("share", "sh1", "root"), 0u);
  auto skipped = log_.find(Level::Debug, "kestro_desktop_lib::sync::share",
                           "Skipping share node sync \u2014 container state blocked");
  ASSERT_TRUE(skipped) << log_.dump();
  EXPECT_EQ(log_.field(*skipped, "share_id"), "sh1");
}

TEST_F(FanOutTest, AFailedWorkspaceQuerySyncsNoWorkspaceAndTheSharesStillRun) {
  add_share("sh1");
  sql("DROP TABLE workspaces");

  const auto outputs = run_syncs();

  EXPECT_EQ(names(outputs), std::vector<std::string>{"Share(\"sh1\")"});
  auto error = log_.find(Level::Error, "kestro_desktop_lib::sync::workspace",
                         "Failed to query workspaces from database");
  ASSERT_TRUE(error) << log_.dump();
  EXPECT_NE(log_.field(*error, "error").value_or("").find("workspaces"), std::string::npos);
}

TEST_F(FanOutTest, ATaskWithoutAPoolGivesNoOutput) {
  add_workspace("ws1");
  db::PooledConnection connection = cycle_connection();
  state_->clear_db_pool();  // signed out while the cycle runs

  const auto outputs = run_node_syncs(app(), std::move(connection), kAccessToken);

  EXPECT_TRUE(outputs.empty());
  EXPECT_EQ(listings_of("workspace", "ws1", "root"), 0u);
  EXPECT_TRUE(log_.contains_message("No database connection, node sync skipped"));
}

TEST_F(FanOutTest, OutcomesSetBillingSweepConfirmAndStamp) {
  add_workspace("ws-billed");
  add_workspace("ws-complete");
  add_workspace("ws-broken");
  add_node("ws-complete", "kept", "", "kept.txt", false);
  add_node("ws-broken", "fbad", "", "bad", true);
  add_stale_file("ws-billed", "stale-billed");
  add_stale_file("ws-complete", "stale-complete");
  add_stale_file("ws-broken", "stale-broken");
  fail_listing("workspace", "ws-billed", "root", 1696, "Credit limit exceeded: 1000 of 1000", 402);
  fail_listing("workspace", "ws-broken", "fbad", 1605, "Bad request", 400);
  // A billing error left from an earlier cycle, on a container that now completes.
  const ContainerKey complete_key{state::ContainerKind::Workspace, "ws-complete"};
  const ContainerKey billed_key{state::ContainerKind::Workspace, "ws-billed"};
  state_->container_state().set_container_billing_error(
      complete_key, state::BillingError{api::BillingErrorKind::SubscriptionRequired, "old"});

  auto outputs = run_syncs();
  ASSERT_EQ(outputs.size(), 3u);
  // Cleared before the node syncs ran.
  EXPECT_FALSE(state_->container_state().get_billing_error(complete_key));
  // Errors set elsewhere while the node syncs ran: a complete listing clears its own, an
  // incomplete one leaves it alone.
  const ContainerKey broken_key{state::ContainerKind::Workspace, "ws-broken"};
  const state::BillingError meanwhile{api::BillingErrorKind::SubscriptionRequired, "meanwhile"};
  state_->container_state().set_container_billing_error(complete_key, meanwhile);
  state_->container_state().set_container_billing_error(broken_key, meanwhile);
  apply(std::move(outputs));

  const auto billed = state_->container_state().get_billing_error(billed_key);
  ASSERT_TRUE(billed);
  EXPECT_EQ(billed->kind, api::BillingErrorKind::CreditLimitExceeded);
  EXPECT_EQ(billed->message, "Credit limit exceeded: 1000 of 1000");
  EXPECT_FALSE(state_->container_state().get_billing_error(complete_key));
  EXPECT_EQ(state_->container_state().get_billing_error(broken_key), meanwhile);

  // Only the complete container is swept and stamped.
  EXPECT_EQ(column("SELECT file_id FROM workspace_files ORDER BY file_id"),
            (std::vector<std::string>{"kept", "stale-billed", "stale-broken"}));
  EXPECT_EQ(last_sync_activity("workspaces", "workspace_id", "ws-complete"), kCycleStamp);
  EXPECT_EQ(last_sync_activity("workspaces", "workspace_id", "ws-billed"), "NULL");
  EXPECT_EQ(last_sync_activity("workspaces", "workspace_id", "ws-broken"), "NULL");
}

TEST_F(FanOutTest, PushedJobsAreConfirmedAfterEveryNodeSyncAndUnseenOnesOnlyAfterACompleteOne) {
  add_workspace("ws-complete");
  add_workspace("ws-broken");
  add_node("ws-complete", "c-file", "", "renamed.txt", false);
  add_node("ws-broken", "b-file", "", "renamed.txt", false);
  add_node("ws-broken", "b-folder", "", "sub", true);
  fail_listing("workspace", "ws-broken", "b-folder", 1605, "Bad request", 400);
  // Jobs the service already shows, and jobs of nodes the service did not list.
  add_pushed_rename("ws-complete", "c-file", "renamed.txt");
  add_pushed_rename("ws-complete", "c-unseen", "gone.txt");
  add_pushed_rename("ws-broken", "b-file", "renamed.txt");
  add_pushed_rename("ws-broken", "b-unseen", "gone.txt");

  apply(run_syncs());

  // An incomplete walk cannot tell an unseen node from one it never reached: that job stays.
  EXPECT_EQ(column("SELECT node_id FROM mutation_jobs ORDER BY node_id"),
            std::vector<std::string>{"b-unseen"});
}

TEST_F(FanOutTest, AuthErrorsRefreshOnceAndRerunOnlyTheFailedContainers) {
  add_workspace("ws-a");
  add_workspace("ws-b");
  add_share("sh1");
  for (const char* id : {"ws-a", "ws-b", "sh1"}) {
    add_node(id, std::string(id) + "-file", "", "file.txt", false);
  }
  // The first listing of each workspace meets a token the service no longer accepts.
  fail_listing("workspace", "ws-a", "root", 10008, "The access token is not valid", 401, 1);
  fail_listing("workspace", "ws-b", "root", 10011, "The access token has expired", 401, 1);

  auto outputs = run_syncs();
  ASSERT_EQ(outputs.size(), 3u);
  for (const auto& output : outputs) {
    EXPECT_EQ(output.outcome.auth_error, output.container.is_workspace());
  }
  EXPECT_EQ(apply(std::move(outputs)), std::nullopt);  // the reruns worked: no failure

  EXPECT_EQ(token_refreshes(), 1u);
  EXPECT_EQ(
      log_.count(Level::Info, "kestro_desktop_lib::sync::auth", "Token refreshed, retrying sync"),
      1u);
  EXPECT_EQ(listings_of("workspace", "ws-a", "root"), 2u);
  EXPECT_EQ(listings_of("workspace", "ws-b", "root"), 2u);
  EXPECT_EQ(listings_of("share", "sh1", "root"), 1u);
  // The reruns went out with the new token and completed.
  const auto auth = state_->get_current_auth();
  ASSERT_TRUE(auth);
  EXPECT_NE(auth->auth_token, kAccessToken);
  const auto requests = fake_.requests();
  EXPECT_EQ(requests.back().header("authorization"), "Bearer " + auth->auth_token);
  for (const char* id : {"ws-a", "ws-b"}) {
    EXPECT_EQ(last_sync_activity("workspaces", "workspace_id", id), kCycleStamp) << id;
  }
  EXPECT_EQ(last_sync_activity("shares", "share_id", "sh1"), kCycleStamp);
}

// Whichever kind of container met the refused sign-in, the cycle reports it as its failure.
struct RefusedContainer {
  const char* kind;  // "workspace" or "share"
  const char* table;
  const char* id_column;
};

class RefusedRefreshTest : public FanOutTest,
                           public ::testing::WithParamInterface<RefusedContainer> {};

TEST_P(RefusedRefreshTest, LeavesTheFailedOutcomeAsItWasAndIsTheCyclesFailure) {
  const RefusedContainer& refused = GetParam();
  add_workspace("ws-b");
  const std::string failing = refused.kind == std::string("share") ? "sh-a" : "ws-a";
  if (failing == "sh-a") {
    add_share(failing);
  } else {
    add_workspace(failing);
  }
  fail_listing(refused.kind, failing, "root", 10008, "The access token is not valid", 401, 1);
  fake_.account().update([](kestro::testing::AccountData& data) { data.refresh_tokens.clear(); });

  EXPECT_EQ(apply(run_syncs()), std::string(kNodeSyncAuthFailure));

  EXPECT_EQ(token_refreshes(), 1u);
  EXPECT_TRUE(log_.contains(Level::Warn, "kestro_desktop_lib::sync::auth",
                            "Auth expired during sync retry"));
  EXPECT_EQ(events_->count("auth-expired"), 1u);
  EXPECT_EQ(listings_of(refused.kind, failing, "root"), 1u);
  EXPECT_EQ(last_sync_activity(refused.table, refused.id_column, failing), "NULL");
  EXPECT_EQ(last_sync_activity("workspaces", "workspace_id", "ws-b"), kCycleStamp);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RefusedRefreshTest,
                         ::testing::Values(RefusedContainer{"workspace", "workspaces",
                                                            "workspace_id"},
                                           RefusedContainer{"share", "shares", "share_id"}),
                         [](const auto& param_info) { return std::string(param_info.param.kind); });

class AuthRetryTest : public NodeSyncFixture {};

TEST_F(AuthRetryTest, TheCurrentTokenIsTheSignInsOrNone) {
  EXPECT_EQ(current_auth_token(app()), kAccessToken);
  state_->clear_auth();
  EXPECT_EQ(current_auth_token(app()), std::nullopt);
}

TEST_F(AuthRetryTest, TwoCallersWithTheSameTokenShareOneRefresh) {
  app();
  std::optional<std::string> first;
  std::optional<std::string> second;
  std::thread a([&] { first = retry_sync_after_auth_error(app(), kAccessToken); });
  std::thread b([&] { second = retry_sync_after_auth_error(app(), kAccessToken); });
  a.join();
  b.join();

  EXPECT_EQ(requests_to("/v1.0/oauth/token"), 1u);
  ASSERT_TRUE(first);
  EXPECT_NE(*first, kAccessToken);
  EXPECT_EQ(first, second);
  EXPECT_EQ(
      log_.count(Level::Info, "kestro_desktop_lib::sync::auth", "Token refreshed, retrying sync"),
      2u);
}

TEST_F(AuthRetryTest, ATokenAlreadyReplacedNeedsNoRequest) {
  EXPECT_EQ(retry_sync_after_auth_error(app(), "an-older-token"), kAccessToken);
  EXPECT_EQ(requests_to("/v1.0/oauth/token"), 0u);
}

TEST_F(AuthRetryTest, ARefreshThatCannotReachTheServiceGivesNoToken) {
  fake_.script("POST", "/v1.0/oauth/token", kestro::testing::ScriptedAnswer::close().repeat(2));

  EXPECT_EQ(retry_sync_after_auth_error(app(), kAccessToken), std::nullopt);
  EXPECT_TRUE(log_.contains(Level::Warn, "kestro_desktop_lib::sync::auth",
                            "Token refresh failed during sync retry"))
      << log_.dump();
}

}  // namespace
}  // namespace kestro::sync::testing
