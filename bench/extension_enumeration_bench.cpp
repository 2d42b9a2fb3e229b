// Listing folders through the extension, each next to a plain query of the same rows on the
// same database in the same run:
//   - one folder of 10,000 files: the raw SELECT alone; the extension's data access (the
//     children with the queued-change overlay, decoded into records) against it (aim: at most
//     1.5x); and the whole listing through the extension host (the KestroFileProvider process,
//     its socket and protocol, the data access, the items and their properties) against it
//     (aim: at most 4x);
//   - the working set of a workspace of 10,000, 44,000 and 100,000 nodes through the host,
//     against a recursive SELECT of the same rows (aim: linear, the same time per node at every
//     size).
// Every world (its temporary home, its database, its extension process) ends with the benchmark
// that made it: nothing is left running or on disk.
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "db/sqlite/connection.h"
#include "db/sqlite/transaction.h"
#include "extension/data/pending.h"
#include "extension/end_to_end/extension_process.h"
#include "platform/fileprovider/domain.h"
#include "support/aims.h"
#include "support/extension_setup.h"
#include "support/extension_world.h"
#include "support/files/temp_dir.h"
#include "support/sql_reading/sql_reading.h"
#include "support/sql_reading/user_database.h"
#include "support/workspace_rows.h"

namespace {

using kestro::testing::text;
using Seconds = std::chrono::duration<double>;

constexpr int kChildren = 10000;
using kestro::bench::kSelectFilesOfParent;
using kestro::bench::kWorkspaceFileColumns;

// Every folder and file row of workspace w1, found by walking down from its root.
constexpr const char* kTreeCte =
    "WITH RECURSIVE tree(id) AS (VALUES('w1') UNION ALL SELECT f.folder_id FROM "
    "workspace_folders f JOIN tree ON f.workspace_id = 'w1' AND f.parent = tree.id) ";
const std::string kRecursiveFolders =
    std::string(kTreeCte) +
    "SELECT f.* FROM workspace_folders f JOIN tree ON f.workspace_id = 'w1' AND f.parent = "
    "tree.id";
const std::string kRecursiveFiles =
    std::string(kTreeCte) + "SELECT " + kWorkspaceFileColumns +
    " FROM workspace_files JOIN tree ON workspace_files.workspace_id = 'w1' AND "
    "workspace_files.parent = tree.id";

// One folder "big" of 10,000 files at the workspace's top level.
void big_folder(kestro::db::Connection& c) {
  kestro::bench::insert_flat_folder(c, "big", kChildren);
}

std::function<void(kestro::db::Connection&)> tree_of(int nodes) {
  return [nodes](kestro::db::Connection& c) { kestro::bench::insert_workspace_tree(c, nodes); };
}

// The extension serving a database filled by `fill`.
struct World : kestro::bench::ExtensionWorld {
  explicit World(const std::function<void(kestro::db::Connection&)>& fill)
      : ExtensionWorld(KESTRO_FILE_PROVIDER_EXECUTABLE, fill) {}
};

// The world of the 10,000-file folder, shared by its benchmarks and ended by main.
std::unique_ptr<World>& folder_world_slot() {
  static std::unique_ptr<World> world;
  return world;
}

World& folder_world() {
  std::unique_ptr<World>& world = folder_world_slot();
  if (!world) world = std::make_unique<World>(big_folder);
  return *world;
}

template <class Step>
Seconds timed(Step&& step) {
  const auto start = std::chrono::steady_clock::now();
  step();
  return std::chrono::steady_clock::now() - start;
}

Seconds raw_select(kestro::db::Connection& c) {
  return timed([&] {
    const kestro::db::BindValue parent = text("big");
    auto rows = c.query(kSelectFilesOfParent, std::span(&parent, 1), true);
    benchmark::DoNotOptimize(rows);
  });
}

void BM_RawSelectOfTheChildren(benchmark::State& state) {
  World& w = folder_world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  for (auto _ : state) {
    const kestro::db::BindValue parent = text("big");
    auto rows = w.db.connection().query(kSelectFilesOfParent, std::span(&parent, 1), true);
    if (!rows || rows->size() != kChildren) state.SkipWithError("raw select failed");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_RawSelectOfTheChildren)->Unit(benchmark::kMillisecond);

// What a listing of the folder is measured as, next to the raw SELECT.
struct Listing {
  const char* counter;  // the listing's counter, in ms
  const char* what;     // the start of the printed line
  double aim;           // the highest ratio to the raw SELECT aimed at; 0: none
  const char* failure;  // the error when the listing is not the folder's files
};

// Times `list` in every iteration, next to the raw SELECT of the same rows, and reports both
// and their ratio: `count` answers the number of files in what `list` answered, which is kept
// until the iteration ends (its release is not timed).
template <class List, class Count>
void against_raw_select(benchmark::State& state, World& w, const Listing& listing, List list,
                        Count count) {
  double listing_seconds = 0;
  double raw_seconds = 0;
  for (auto _ : state) {
    std::optional<decltype(list())> listed;
    const Seconds elapsed = timed([&] { listed.emplace(list()); });
    if (count(*listed) != kChildren) return state.SkipWithError(listing.failure);
    state.SetIterationTime(elapsed.count());
    listing_seconds += elapsed.count();
    raw_seconds += raw_select(w.db.connection()).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["raw_select_ms"] = raw_seconds / n * 1000;
  state.counters[listing.counter] = listing_seconds / n * 1000;
  state.counters["ratio_to_raw_select"] = raw_seconds > 0 ? listing_seconds / raw_seconds : 0;
  const double ratio = listing_seconds / raw_seconds;
  std::printf("%s: %.1f ms, raw select %.1f ms, ratio %.2f\n", listing.what,
              listing_seconds / n * 1000, raw_seconds / n * 1000, ratio);
  if (listing.aim > 0) {
    kestro::bench::report_aim(
        {listing.what,
         kestro::bench::format("%.1f ms, ratio %.2f", listing_seconds / n * 1000, ratio),
         kestro::bench::format("raw SELECT %.1f ms", raw_seconds / n * 1000),
         kestro::bench::format("ratio <= %.1f", listing.aim), ratio <= listing.aim});
  }
}

void BM_DataAccessOfTheChildren(benchmark::State& state) {
  World& w = folder_world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  // The count is taken, and the children released, in the timed step.
  against_raw_select(
      state, w,
      {"data_access_ms", "data access of 10,000 children", 1.5, "the data access missed children"},
      [&] {
        auto children =
            kestro::extension::enumerate_workspace_children(w.db.connection(), "w1", "big");
        benchmark::DoNotOptimize(children);
        return children ? children->files.size() : std::size_t{0};
      },
      [](std::size_t files) { return files; });
}
BENCHMARK(BM_DataAccessOfTheChildren)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_EnumerateFolderThroughHost(benchmark::State& state) {
  World& w = folder_world();
  if (!w.error.empty() || !w.client) return state.SkipWithError(w.error.c_str());
  against_raw_select(
      state, w,
      {"host_ms", "listing 10,000 items through the host as JSON", 0,
       "the host's listing is not the folder's 10,000 files"},
      [&] {
        kestro::json::Value args = kestro::json::Value::object();
        args.add("container", "wsf:big");
        return w.client->call("enumerate_items", std::move(args));
      },
      [](const kestro::Result<kestro::json::Value>& listed) {
        return listed ? listed->find("items")->as_array().size() : std::size_t{0};
      });
}
BENCHMARK(BM_EnumerateFolderThroughHost)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same listing in the compact form (records in a frame, decoded without a JSON tree).
void BM_EnumerateFolderThroughHostAsRecords(benchmark::State& state) {
  World& w = folder_world();
  if (!w.error.empty() || !w.client) return state.SkipWithError(w.error.c_str());
  against_raw_select(
      state, w,
      {"host_ms", "listing 10,000 items through the host as records", 4,
       "the host's records are not the folder's 10,000 files"},
      [&] { return w.client->enumerate_item_records("wsf:big"); },
      [](const kestro::Result<kestro::platform::fileprovider::ItemPage>& listed) {
        return listed ? listed->items.size() : std::size_t{0};
      });
}
BENCHMARK(BM_EnumerateFolderThroughHostAsRecords)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_WorkingSet(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  World w(tree_of(nodes));
  if (!w.error.empty() || !w.client) return state.SkipWithError(w.error.c_str());
  double host_seconds = 0;
  double raw_seconds = 0;
  for (auto _ : state) {
    kestro::json::Value args = kestro::json::Value::object();
    args.add("container", kestro::platform::fileprovider::kWorkingSetContainerItemIdentifier);
    std::optional<kestro::Result<kestro::json::Value>> listing;
    const Seconds elapsed =
        timed([&] { listing.emplace(w.client->call("enumerate_items", std::move(args))); });
    // The organisation, the workspace and "Shared with me" come with the tree's nodes.
    if (!*listing ||
        (*listing)->find("items")->as_array().size() != static_cast<std::size_t>(nodes) + 3) {
      return state.SkipWithError("the working set is not the tree");
    }
    state.SetIterationTime(elapsed.count());
    host_seconds += elapsed.count();
    std::size_t rows = 0;
    raw_seconds += timed([&] {
                     auto folders = w.db.connection().query(kRecursiveFolders, {}, true);
                     auto files = w.db.connection().query(kRecursiveFiles, {}, true);
                     if (folders && files) rows = folders->size() + files->size();
                   }).count();
    if (rows != static_cast<std::size_t>(nodes)) {
      return state.SkipWithError("the recursive select is not the tree");
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["nodes"] = nodes;
  state.counters["host_ms"] = host_seconds / n * 1000;
  state.counters["recursive_select_ms"] = raw_seconds / n * 1000;
  state.counters["host_us_per_node"] = host_seconds / n / nodes * 1e6;
  state.counters["ratio_to_recursive_select"] = host_seconds / raw_seconds;
  std::printf(
      "working set of %d nodes: %.0f ms (%.2f us/node), recursive select %.0f ms, ratio "
      "%.1f (aim: the same time per node at every size)\n",
      nodes, host_seconds / n * 1000, host_seconds / n / nodes * 1e6, raw_seconds / n * 1000,
      host_seconds / raw_seconds);
  // Linear: each larger tree within a quarter of the smallest tree's time per node.
  static double smallest_per_node = 0;
  const double per_node = host_seconds / n / nodes * 1e6;
  if (smallest_per_node == 0) {
    smallest_per_node = per_node;
  } else {
    kestro::bench::report_aim(
        {kestro::bench::format("working set of %d nodes through the host", nodes),
         kestro::bench::format("%.2f us/node", per_node),
         kestro::bench::format("%.2f us/node at the smallest tree", smallest_per_node),
         "linear (<= 1.25 x the smallest tree's time per node)",
         per_node <= 1.25 * smallest_per_node});
  }
}
BENCHMARK(BM_WorkingSet)
    ->Arg(10'000)
    ->Arg(44'000)
    ->Arg(100'000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The shared world's process stops and its home goes before the program ends.
  folder_world_slot().reset();
  return 0;
}
