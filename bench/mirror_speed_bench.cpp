// The first mirror of a large workspace: 10,000, 30,000 and 100,000 nodes listed from the fake
// service on 127.0.0.1 into the user database opened as the application opens it, and, in the
// same run and from the same pages, the plain program of support/plain_mirror.h (fetch, parse,
// insert with prepared statements, one transaction per page) as the yardstick. Two shapes of
// tree (support/fake_tree.h): the uniform one (120 children per folder, every 8th a folder, so
// most folders are empty), and the realistic one (1 to 50 children per folder, about 6 % of
// them folders, about 16 children per listing).
//
// Counters: nodes_per_second of the node sync (the benchmark's time), plain_nodes_per_second,
// ratio (the node sync's time over the plain program's), and the peak resident memory above
// the ready process during each, per node (sync_bytes_per_node, plain_bytes_per_node). The
// memory is measured in a child process of its own (support/mirror_child.h) that mirrors into a
// database of its own: the fake service keeps running in the benchmark's process, so the
// child's peak holds only what the mirror allocates above what the ready process held (its
// "empty" state: the handle built, the database open, nothing mirrored);
// sync_process_bytes_per_node and plain_process_bytes_per_node compare the child's whole peak
// with that of a child that mirrors nothing, set-up included. The in-process figures
// (…_in_process) also count the fake service's answers. The cost per node is
// flat when nodes_per_second stays the same from 10,000 to 100,000 nodes.
//
// The children also give the processor time of their mirror (user and system, every thread),
// which holds none of the fake service's work: sync_cpu_us_per_node and plain_cpu_us_per_node,
// with the children's own rates (child_nodes_per_second, child_plain_nodes_per_second). On a
// shared machine the processor time per node is the steadier figure of the two.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/aims.h"
#include "support/app_fixture/app_fixture.h"
#include "support/mirror_child.h"
#include "support/mirror_world.h"
#include "support/peak_memory.h"

namespace kestro::bench {
namespace {

constexpr const char* kWorkspace = kMirrorWorkspace;

using Seconds = std::chrono::duration<double>;

// Runs `step`, answering its time and its peak resident memory above the memory before it.
template <class Step>
std::optional<std::string> measure(Step&& step, Seconds& time, std::uint64_t& peak_above) {
  reset_peak_resident();
  const std::uint64_t before = resident_bytes();
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::string> failed = step();
  time = std::chrono::steady_clock::now() - start;
  const std::uint64_t peak = peak_resident_since_reset();
  peak_above = std::max(peak_above, peak > before ? peak - before : 0);
  return failed;
}

// The peaks of one child (support/mirror_child.h) mirroring into a new database.
std::optional<std::string> child_peaks(MirrorWorld& world, ChildMode mode, ChildPeaks& peaks) {
  const std::filesystem::path folder = world.child_folder();
  std::optional<std::string> failed = mirror_in_child(
      world.base_url(), std::string(testing::kAccessToken), kWorkspace, folder, mode, peaks);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return failed;
}

void BM_FirstMirror(benchmark::State& state) {
  const bool realistic = state.range(1) != 0;
  MirrorWorld world(static_cast<std::size_t>(state.range(0)), realistic);
  if (!world.error().empty()) return state.SkipWithError(world.error().c_str());
  // The fake service builds its index of the tree at the first listing; that memory is the
  // service's, not the sync's.
  if (auto failed = world.plain()) return state.SkipWithError(failed->c_str());
  Seconds sync_total{0};
  Seconds plain_total{0};
  std::uint64_t sync_peak = 0;
  std::uint64_t plain_peak = 0;
  std::uint64_t sync_child_peak = 0;
  std::uint64_t plain_child_peak = 0;
  std::uint64_t sync_process_peak = 0;
  std::uint64_t plain_process_peak = 0;
  std::uint64_t sync_file_grown = 0;
  ChildPeaks sync_child_total;
  ChildPeaks plain_child_total;
  for (auto _ : state) {
    if (Status cleared = world.clear(); !cleared) {
      return state.SkipWithError(cleared.error().chain().c_str());
    }
    Seconds sync_time{0};
    Seconds plain_time{0};
    if (auto failed = measure([&] { return world.sync(); }, sync_time, sync_peak)) {
      return state.SkipWithError(failed->c_str());
    }
    if (auto failed = measure([&] { return world.plain(); }, plain_time, plain_peak)) {
      return state.SkipWithError(failed->c_str());
    }
    state.SetIterationTime(sync_time.count());
    ChildPeaks sync_child;
    ChildPeaks plain_child;
    ChildPeaks empty_child;
    for (auto [mode, peaks] : {std::pair{ChildMode::kNodeSync, &sync_child},
                               std::pair{ChildMode::kPlainProgram, &plain_child},
                               std::pair{ChildMode::kEmpty, &empty_child}}) {
      if (auto failed = child_peaks(world, mode, *peaks)) {
        return state.SkipWithError(failed->c_str());
      }
    }
    sync_child_peak = std::max(sync_child_peak, sync_child.above_ready);
    plain_child_peak = std::max(plain_child_peak, plain_child.above_ready);
    const auto above_empty = [&](const ChildPeaks& p) {
      return p.process > empty_child.process ? p.process - empty_child.process : 0;
    };
    sync_file_grown = std::max(sync_file_grown, sync_child.file_grown);
    sync_child_total.cpu_seconds += sync_child.cpu_seconds;
    sync_child_total.wall_seconds += sync_child.wall_seconds;
    sync_child_total.writer_cpu_seconds += sync_child.writer_cpu_seconds;
    plain_child_total.cpu_seconds += plain_child.cpu_seconds;
    plain_child_total.wall_seconds += plain_child.wall_seconds;
    sync_process_peak = std::max(sync_process_peak, above_empty(sync_child));
    plain_process_peak = std::max(plain_process_peak, above_empty(plain_child));
    sync_total += sync_time;
    plain_total += plain_time;
  }
  const double nodes = static_cast<double>(world.nodes());
  const double runs = static_cast<double>(state.iterations());
  state.counters["nodes"] = nodes;
  state.counters["folders"] = static_cast<double>(world.folders());
  state.counters["nodes_per_second"] = nodes * runs / sync_total.count();
  state.counters["plain_nodes_per_second"] = nodes * runs / plain_total.count();
  state.counters["ratio"] = sync_total.count() / plain_total.count();
  state.counters["sync_bytes_per_node"] = static_cast<double>(sync_child_peak) / nodes;
  state.counters["plain_bytes_per_node"] = static_cast<double>(plain_child_peak) / nodes;
  // The whole child's peak above an empty child's: the set-up (handle, database, schema)
  // counts too, so the figure falls towards the one above as the tree grows.
  state.counters["sync_process_bytes_per_node"] = static_cast<double>(sync_process_peak) / nodes;
  state.counters["plain_process_bytes_per_node"] = static_cast<double>(plain_process_peak) / nodes;
  // The same measured in the benchmark's own process, where the fake service's answers count.
  state.counters["sync_bytes_per_node_in_process"] = static_cast<double>(sync_peak) / nodes;
  state.counters["plain_bytes_per_node_in_process"] = static_cast<double>(plain_peak) / nodes;
  const double sync_cpu_us = sync_child_total.cpu_seconds * 1e6 / (nodes * runs);
  const double plain_cpu_us = plain_child_total.cpu_seconds * 1e6 / (nodes * runs);
  // The part of sync_bytes_per_node that is pages of code and data read from the program's
  // files (shared with any other process of the same program), not memory the mirror allocated.
  state.counters["sync_file_bytes_per_node"] = static_cast<double>(sync_file_grown) / nodes;
  state.counters["sync_cpu_us_per_node"] = sync_cpu_us;
  // Of it, the writer's thread and every other thread (the fetching threads: requests, pages
  // read and decoded, the walk).
  const double writer_cpu_us = sync_child_total.writer_cpu_seconds * 1e6 / (nodes * runs);
  state.counters["sync_writer_cpu_us_per_node"] = writer_cpu_us;
  state.counters["sync_fetch_cpu_us_per_node"] = sync_cpu_us - writer_cpu_us;
  state.counters["plain_cpu_us_per_node"] = plain_cpu_us;
  state.counters["child_nodes_per_second"] = nodes * runs / sync_child_total.wall_seconds;
  state.counters["child_plain_nodes_per_second"] = nodes * runs / plain_child_total.wall_seconds;
  std::printf(
      "first mirror %.0f nodes (%s tree): sync %.0f nodes/s, plain %.0f nodes/s, ratio %.2f, "
      "%.0f bytes/node above ready, %.0f of them pages of the program's files (aims: >= 50,000 "
      "nodes/s, ratio <= 2, <= 200 bytes/node from 30,000 nodes); in a child process: sync %.0f "
      "nodes/s at %.1f us of processor time per node (writer %.1f, fetching threads %.1f), plain "
      "%.0f nodes/s at %.1f us\n",
      nodes, realistic ? "realistic" : "uniform", nodes * runs / sync_total.count(),
      nodes * runs / plain_total.count(), sync_total.count() / plain_total.count(),
      static_cast<double>(sync_child_peak) / nodes, static_cast<double>(sync_file_grown) / nodes,
      nodes * runs / sync_child_total.wall_seconds, sync_cpu_us, writer_cpu_us,
      sync_cpu_us - writer_cpu_us, nodes * runs / plain_child_total.wall_seconds, plain_cpu_us);
  const std::string what =
      format("first mirror, %.0f %s nodes", nodes, realistic ? "realistic" : "uniform");
  const double rate = nodes * runs / sync_total.count();
  const double ratio = sync_total.count() / plain_total.count();
  const std::string plain =
      format("plain program %.0f nodes/s", nodes * runs / plain_total.count());
  if (nodes >= 100'000) {
    report_aim({what, format("%.0f nodes/s", rate), plain, ">= 50,000 nodes/s", rate >= 50'000});
  }
  report_aim({what, format("time ratio %.2f", ratio), plain, "ratio <= 2", ratio <= 2});
  if (nodes >= 30'000) {
    const double bytes = static_cast<double>(sync_child_peak) / nodes;
    report_aim(
        {what + ", memory above the ready process", format("%.0f bytes/node", bytes),
         format("plain program %.0f bytes/node", static_cast<double>(plain_child_peak) / nodes),
         "<= 200 bytes/node", bytes <= 200});
  }
}
BENCHMARK(BM_FirstMirror)
    ->ArgNames({"nodes", "realistic"})
    ->Args({10'000, 0})
    ->Args({30'000, 0})
    ->Args({100'000, 0})
    ->Args({30'000, 1})
    ->Args({100'000, 1})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestro::bench

// The benchmark's own main, so that the binary can also be the child that measures memory.
int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == kestro::bench::kMirrorChildFlag) {
    return kestro::bench::run_mirror_child(argc - 2, argv + 2);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
