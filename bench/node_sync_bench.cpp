// A whole node sync of one workspace holding a tree of 3000 nodes, against the fake service
// over real sockets and into the user database opened as the application opens it: the first
// sync (every row new) and the sync of an unchanged tree. Reports nodes per second and the
// process's peak resident memory; this binary holds nothing else, so the peak is the sync's
// (with the fake service's tree, which lives in the same process).
#include <benchmark/benchmark.h>

#include <cstddef>
#include <optional>
#include <string>

#include "support/app_fixture/app_fixture.h"
#include "support/fake_kestro/routes/storage_routes.h"
#include "support/fake_tree.h"
#include "support/peak_memory.h"
#include "support/sql_reading/container_rows.h"
#include "support/sql_reading/user_database.h"
#include "sync/nodes/node_sync.h"

namespace kestro::bench {
namespace {

constexpr const char* kWorkspace = "ws1";
constexpr std::size_t kNodes = 3000;
// 120 children per folder (a full page and a short one), every 8th of them a folder.
constexpr std::size_t kFanout = 120;
constexpr std::size_t kFolderEvery = 8;

// The application over real parts with a signed-in user, the user database in the state and
// the fake service holding the tree.
class NodeSyncWorld : public testing::AppFixture {
 public:
  NodeSyncWorld() {
    testing::install_storage_routes(fake_);
    tree_ = add_fake_tree(fake_.account(), kWorkspace, kNodes, kFanout, kFolderEvery);
    database_.open(home_ / "user" / "sync_v1.db");
    if (HasFatalFailure()) {
      error_ = "the user database did not open";
      return;
    }
    state_->set_db_pool(database_.pool());
    state_->replace_auth_if_unchanged(std::nullopt, sign_in());
    testing::insert_workspace(db(), kWorkspace);
    app();
  }
  ~NodeSyncWorld() override { finish(); }

  // Why the world cannot run syncs; empty when it can.
  const std::string& error() const { return error_; }

  db::Connection& db() { return database_.connection(); }
  std::size_t nodes() const { return tree_.folders + tree_.files; }
  // The requests of the last sync (all of them listings).
  std::size_t requests() const { return requests_; }

  // The sync as the cycle runs it; an error text when the walk did not complete.
  std::optional<std::string> sync() {
    const sync::NodeSyncOutcome outcome =
        sync::sync_workspace_nodes(app(), testing::kAccessToken, db(), kWorkspace);
    // The log capture and the fake's request record would otherwise grow with every run.
    requests_ = fake_.request_count();
    fake_.clear_requests();
    log_.clear();
    if (outcome.listing_complete) return std::nullopt;
    return outcome.auth_error      ? "the sync stopped on an authentication error"
           : outcome.billing_error ? "the sync stopped on a billing error"
                                   : "the listing did not complete";
  }

  Status clear() {
    return db().execute_batch("DELETE FROM workspace_files; DELETE FROM workspace_folders;");
  }

 private:
  void TestBody() override {}

  FakeTreeSize tree_;
  std::size_t requests_ = 0;
  std::string error_;
  testing::UserDatabase database_;
};

void report(benchmark::State& state, const NodeSyncWorld& world) {
  state.counters["nodes"] = static_cast<double>(world.nodes());
  state.counters["nodes_per_second"] = benchmark::Counter(
      static_cast<double>(world.nodes()), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["requests"] = static_cast<double>(world.requests());
  state.counters["peak_rss"] =
      benchmark::Counter(static_cast<double>(peak_resident_bytes()), benchmark::Counter::kDefaults,
                         benchmark::Counter::kIs1024);
}

void BM_NodeSyncFirstTime(benchmark::State& state) {
  NodeSyncWorld world;
  if (!world.error().empty()) return state.SkipWithError(world.error().c_str());
  for (auto _ : state) {
    state.PauseTiming();
    Status cleared = world.clear();
    state.ResumeTiming();
    if (!cleared) return state.SkipWithError(cleared.error().chain().c_str());
    if (auto failed = world.sync()) return state.SkipWithError(failed->c_str());
  }
  report(state, world);
}
BENCHMARK(BM_NodeSyncFirstTime)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NodeSyncUnchangedTree(benchmark::State& state) {
  NodeSyncWorld world;
  if (!world.error().empty()) return state.SkipWithError(world.error().c_str());
  if (auto failed = world.sync()) return state.SkipWithError(failed->c_str());
  for (auto _ : state) {
    if (auto failed = world.sync()) return state.SkipWithError(failed->c_str());
  }
  report(state, world);
}
BENCHMARK(BM_NodeSyncUnchangedTree)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kestro::bench
