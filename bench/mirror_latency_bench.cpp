// The first mirror of 100,000 nodes behind a link: the fake service on 127.0.0.1 answers every
// request 0, 5 or 30 ms after it arrived (added on the server's side), and the node sync
// mirrors the workspace as the cycle runs it. Its yardstick, in the same rounds and from the
// same pages, is the plain program that keeps 16 listings in flight and writes 2,000 rows a
// transaction (support/plain_mirror.h), which hides the latency about as well as a simple
// program can. Both trees of support/fake_tree.h (the uniform one, whose 12,500 mostly empty
// folders make 13,334 requests, and the realistic one, about 6,100).
//
// Each case runs two rounds (the node sync, then the plain program, into databases emptied
// first) and gives the median of each side: sync_seconds, plain_seconds, ratio (sync over
// plain) and nodes_per_second of the node sync. The aims printed beside them: behind 5 and
// 30 ms, the node sync in at most 1.5x the plain program's time; at 0 ms, at least 50,000
// nodes/s.
//
// Everything runs in the benchmark's process: the fake service's work shares the machine
// with the mirror's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "support/aims.h"
#include "support/mirror_world.h"

namespace kestro::bench {
namespace {

using Seconds = std::chrono::duration<double>;

constexpr std::size_t kNodes = 100'000;
constexpr std::size_t kPlainInFlight = 16;
constexpr std::size_t kPlainRowsPerTransaction = 2'000;

template <class Step>
std::optional<std::string> timed(Step&& step, std::vector<double>& seconds) {
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::string> failed = step();
  seconds.push_back(Seconds(std::chrono::steady_clock::now() - start).count());
  return failed;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  if (n == 0) return 0;
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void BM_FirstMirrorBehindLatency(benchmark::State& state) {
  const int latency_ms = static_cast<int>(state.range(0));
  const bool realistic = state.range(1) != 0;
  MirrorWorld world(kNodes, realistic);
  if (!world.error().empty()) return state.SkipWithError(world.error().c_str());
  // The fake service builds its index of the tree at the first listing: before the latency,
  // and outside the rounds.
  if (auto failed = world.plain_in_flight(kPlainInFlight, kPlainRowsPerTransaction)) {
    return state.SkipWithError(failed->c_str());
  }
  world.set_latency(std::chrono::milliseconds(latency_ms));
  std::vector<double> sync_seconds;
  std::vector<double> plain_seconds;
  for (auto _ : state) {
    if (Status cleared = world.clear(); !cleared) {
      return state.SkipWithError(cleared.error().chain().c_str());
    }
    if (auto failed = timed([&] { return world.sync(); }, sync_seconds)) {
      return state.SkipWithError(failed->c_str());
    }
    if (auto failed =
            timed([&] { return world.plain_in_flight(kPlainInFlight, kPlainRowsPerTransaction); },
                  plain_seconds)) {
      return state.SkipWithError(failed->c_str());
    }
    state.SetIterationTime(sync_seconds.back());
  }
  world.set_latency(std::chrono::microseconds(0));
  const double nodes = static_cast<double>(world.nodes());
  const double sync = median(sync_seconds);
  const double plain = median(plain_seconds);
  state.counters["nodes"] = nodes;
  state.counters["latency_ms"] = latency_ms;
  state.counters["sync_seconds"] = sync;
  state.counters["plain_seconds"] = plain;
  state.counters["ratio"] = sync / plain;
  state.counters["nodes_per_second"] = nodes / sync;
  const std::string what =
      bench::format("first mirror behind %d ms, %.0f %s nodes, median of %zu rounds", latency_ms,
                    nodes, realistic ? "realistic" : "uniform", sync_seconds.size());
  const std::string baseline =
      bench::format("plain program, %zu listings in flight: %.2f s", kPlainInFlight, plain);
  if (latency_ms == 0) {
    bench::report_aim(
        {what, bench::format("%.2f s, %.0f nodes/s (ratio %.2f)", sync, nodes / sync, sync / plain),
         baseline, ">= 50,000 nodes/s", nodes / sync >= 50'000});
  } else {
    bench::report_aim(
        {what, bench::format("%.2f s (%.0f nodes/s), ratio %.2f", sync, nodes / sync, sync / plain),
         baseline, "ratio <= 1.5", sync / plain <= 1.5});
  }
}
BENCHMARK(BM_FirstMirrorBehindLatency)
    ->ArgNames({"latency_ms", "realistic"})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({5, 1})
    ->Args({5, 0})
    ->Args({30, 1})
    ->Args({30, 0})
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestro::bench
