// The extension's memory, in the process started as the application's supervisor starts it
// (its domain, its mount, its own temporary folder), on a user database of 100,000 nodes (one
// workspace's tree), each figure beside its baseline of the same run:
//   - resident at READY (the host answers and the folder is mounted, then after the working
//     set's first change enumeration, which the application's sync asks for after every
//     cycle), against the same program on a database without nodes (aim: at most 64 MB plus
//     200 bytes per node);
//   - after 30 rounds of use (the sync anchor moved on, the working set signalled, the root,
//     the workspace and a folder listed through the host, the workspace and a folder listed
//     with every entry's attributes through the mount, one child looked up by name, a file
//     written, renamed and deleted through the mount), the growth over READY (aim: at most
//     10%), and the lasting growth of the last 20 rounds, once the first 10 have filled the
//     bounded caches. Reads are left out: this world has no service to download from;
//   - the listing of a folder of 200,000 children, through the host and through the mount
//     (`ls -l`): the peak over the memory before it, per child (aim: at most 500 bytes), and
//     what stays after it (aim: released, at most 10% of the peak's growth).
// Every world (its temporary home, its database, its extension process) ends with the
// benchmark that made it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "path/app_group.h"
#include "platform/fileprovider/domain.h"
#include "support/aims.h"
#include "support/extension_world.h"
#include "support/peak_memory.h"
#include "support/run_program.h"
#include "support/workspace_rows.h"

namespace {

namespace bench = kestro::bench;
namespace fp = kestro::platform::fileprovider;

constexpr int kNodes = 100'000;
constexpr int kChildren = 200'000;
constexpr int kRounds = 30;
// The rounds after which the caches (SQLite's page cache of each pooled connection, the signal
// log) have filled; the lasting growth is measured from there.
constexpr int kWarmRounds = 10;
constexpr double kMiB = 1024.0 * 1024.0;

void write_sync_anchor(std::uint64_t value) {
  std::ofstream out(*kestro::path::app_group_container_path() / "sync_anchor", std::ios::binary);
  char bytes[8];
  std::memcpy(bytes, &value, sizeof bytes);
  out.write(bytes, sizeof bytes);
}

kestro::json::Value arguments(std::initializer_list<std::pair<const char*, std::string>> members) {
  kestro::json::Value out = kestro::json::Value::object();
  for (const auto& [key, value] : members) out.add(key, value);
  return out;
}

bool signal_working_set(bench::ExtensionWorld& w) {
  return static_cast<bool>(w.client->call(
      "signal_enumerator",
      arguments({{"container", std::string(fp::kWorkingSetContainerItemIdentifier)}})));
}

// The host answers a small call: what the call before it left is freed by then.
bool settled(bench::ExtensionWorld& w) { return static_cast<bool>(w.client->call("ping")); }

// Every entry of the mounted folder with its attributes, as `ls -l` reads them.
std::size_t list_through_mount(const std::filesystem::path& folder) {
  std::size_t entries = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    (void)entry.symlink_status(ec);
    ++entries;
  }
  return entries;
}

// A file written, renamed and deleted through the mount.
bool write_through_mount(const std::filesystem::path& folder, int round) {
  const std::filesystem::path written = folder / ("written " + std::to_string(round) + ".txt");
  {
    std::ofstream out(written, std::ios::binary);
    out << "a round of use " << round;
    if (!out.flush()) return false;
  }
  std::error_code ec;
  const std::filesystem::path renamed = folder / ("renamed " + std::to_string(round) + ".txt");
  std::filesystem::rename(written, renamed, ec);
  return !ec && std::filesystem::remove(renamed, ec);
}

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / kMiB; }

void BM_ExtensionMemoryAtReadyAndOverUse(benchmark::State& state) {
  for (auto _ : state) {
    std::uint64_t baseline = 0;
    {
      bench::ExtensionWorld empty(
          KESTRO_FILE_PROVIDER_EXECUTABLE, [](kestro::db::Connection&) {}, {}, true);
      if (!empty.error.empty()) return state.SkipWithError(empty.error.c_str());
      write_sync_anchor(1);
      if (!signal_working_set(empty) || !settled(empty))
        return state.SkipWithError("the empty world's signal failed");
      baseline = bench::resident_bytes_of(empty.process->pid());
    }

    bench::ExtensionWorld w(
        KESTRO_FILE_PROVIDER_EXECUTABLE,
        [](kestro::db::Connection& c) { bench::insert_workspace_tree(c, kNodes); }, {}, true);
    if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
    const int pid = w.process->pid();
    const std::filesystem::path mounted = w.home.path() / "Library/CloudStorage/Kestro";
    const std::filesystem::path workspace = mounted / "Acme/W";
    const std::uint64_t started = bench::resident_bytes_of(pid);
    write_sync_anchor(1);
    if (!signal_working_set(w) || !settled(w)) return state.SkipWithError("the first signal failed");
    const std::uint64_t ready = bench::resident_bytes_of(pid);

    std::uint64_t warmed = 0;
    for (int round = 0; round < kRounds; ++round) {
      if (round == kWarmRounds) {
        if (!settled(w)) return state.SkipWithError("the host stopped answering");
        warmed = bench::resident_bytes_of(pid);
      }
      write_sync_anchor(static_cast<std::uint64_t>(round) + 2);
      const char* failed = nullptr;
      if (!signal_working_set(w))
        failed = "the signal";
      else if (!w.client->call(
                   "enumerate_items",
                   arguments({{"container", std::string(fp::kRootContainerItemIdentifier)}})) ||
               !w.client->enumerate_item_records("ws:w1") ||
               !w.client->enumerate_item_records("wsf:n0"))
        failed = "a listing through the host";
      else if (!w.client->call("children_named", arguments({{"container", "wsf:n0"},
                                                             {"filename", "document n21.txt"}})))
        failed = "the look-up by name";
      else if (list_through_mount(workspace) == 0 || list_through_mount(workspace / "folder n0") == 0)
        failed = "a listing through the mount";
      else if (!write_through_mount(workspace, round))
        failed = "a write through the mount";
      if (failed != nullptr) return state.SkipWithError(failed);
    }
    if (!settled(w)) return state.SkipWithError("the host stopped answering");
    const std::uint64_t used = bench::resident_bytes_of(pid);

    const double aim = 64.0 + 200.0 * kNodes / kMiB;
    const double growth = ready > 0 ? (static_cast<double>(used) / ready - 1) * 100 : 0;
    const double lasting = warmed > 0 ? (static_cast<double>(used) / warmed - 1) * 100 : 0;
    state.counters["empty_ready_mib"] = mib(baseline);
    state.counters["started_mib"] = mib(started);
    state.counters["ready_mib"] = mib(ready);
    state.counters["after_use_mib"] = mib(used);
    state.counters["growth_percent"] = growth;
    state.counters["warmed_mib"] = mib(warmed);
    state.counters["lasting_growth_percent"] = lasting;
    std::printf("extension with %d nodes: %.1f MiB started\n", kNodes, mib(started));
    bench::report_aim(
        {bench::format("the extension's RSS at READY, %d nodes (supervisor's start)", kNodes),
         bench::format("%.1f MiB", mib(ready)), bench::format("no nodes %.1f MiB", mib(baseline)),
         bench::format("<= 64 MB + 200 B/node = %.1f MiB", aim), mib(ready) <= aim});
    bench::report_aim({bench::format("the extension's RSS after %d rounds of use", kRounds),
                       bench::format("%.1f MiB, %+.1f%% over READY", mib(used), growth),
                       bench::format("READY %.1f MiB", mib(ready)), "<= +10% over READY",
                       growth <= 10});
    std::printf("after the first %d rounds (caches filled): %.1f MiB; the next %d rounds grew it "
                "%+.1f%%\n",
                kWarmRounds, mib(warmed), kRounds - kWarmRounds, lasting);
  }
}
BENCHMARK(BM_ExtensionMemoryAtReadyAndOverUse)->Iterations(1)->Unit(benchmark::kSecond);

// The extension's memory over one listing of the folder of 200,000 children: the peak over
// what the process held before it, and what it still holds once the host has answered a call
// after it.
struct ListingMemory {
  std::uint64_t before = 0;
  std::uint64_t peak = 0;
  std::uint64_t after = 0;
  const char* error = nullptr;

  double per_child() const {
    return peak > before ? static_cast<double>(peak - before) / kChildren : 0;
  }
  double kept_percent() const {
    return peak > before && after > before
               ? 100.0 * static_cast<double>(after - before) / static_cast<double>(peak - before)
               : 0;
  }
};

// `list` answers whether the listing gave every child.
template <class List>
ListingMemory listing_memory(bench::ExtensionWorld& w, List list) {
  ListingMemory out;
  const int pid = w.process->pid();
  out.before = bench::resident_bytes_of(pid);
  if (!bench::reset_peak_resident_of(pid)) {
    out.error = "no peak to reset";
    return out;
  }
  if (!list()) {
    out.error = "the listing is not the folder's children";
    return out;
  }
  if (!settled(w)) {
    out.error = "the host stopped answering";
    return out;
  }
  out.peak = bench::peak_resident_since_reset_of(pid);
  out.after = bench::resident_bytes_of(pid);
  return out;
}

void report_listing(benchmark::State& state, const char* counter, const char* how,
                    const ListingMemory& m) {
  const std::string prefix(counter);
  state.counters[prefix + "_before_mib"] = mib(m.before);
  state.counters[prefix + "_peak_mib"] = mib(m.peak);
  state.counters[prefix + "_after_mib"] = mib(m.after);
  state.counters[prefix + "_peak_bytes_per_child"] = m.per_child();
  state.counters[prefix + "_kept_percent"] = m.kept_percent();
  bench::report_aim({bench::format("listing %d children %s", kChildren, how),
                     bench::format("%.0f bytes per child at its peak", m.per_child()),
                     bench::format("%.1f MiB before", mib(m.before)), "<= 500 bytes per child",
                     m.per_child() <= 500});
  bench::report_aim({bench::format("what stays after listing %d children %s", kChildren, how),
                     bench::format("%.1f MiB after, %.0f%% of the peak's growth", mib(m.after),
                                   m.kept_percent()),
                     bench::format("%.1f MiB before", mib(m.before)), "released (<= 10% kept)",
                     m.kept_percent() <= 10});
}

// Through the host socket (compact records, as the kestro-fp tool asks), and through the mount
// with `ls -l` (the mount's opendir and readdir, a lookup of every entry), each in a world of
// its own: the extension's process serving a database of that folder alone.
void BM_ListingMemoryOfAHugeFolder(benchmark::State& state) {
  auto fill = [](kestro::db::Connection& c) { bench::insert_flat_folder(c, "big", kChildren); };
  for (auto _ : state) {
    {
      bench::ExtensionWorld w(KESTRO_FILE_PROVIDER_EXECUTABLE, fill);
      if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
      const ListingMemory host = listing_memory(w, [&] {
        auto listed = w.client->enumerate_item_records("wsf:big");
        return listed && listed->items.size() == static_cast<std::size_t>(kChildren);
      });
      if (host.error != nullptr) return state.SkipWithError(host.error);
      report_listing(state, "host", "through the host", host);
    }
    bench::ExtensionWorld w(KESTRO_FILE_PROVIDER_EXECUTABLE, fill, {}, true);
    if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
    const std::string folder =
        (w.home.path() / "Library/CloudStorage/Kestro/Acme/W/Big").string();
    const ListingMemory mount =
        listing_memory(w, [&] { return bench::run_program({"ls", "-l", folder}) == 0; });
    if (mount.error != nullptr) return state.SkipWithError(mount.error);
    report_listing(state, "mount", "through the mount (ls -l)", mount);
  }
}
BENCHMARK(BM_ListingMemoryOfAHugeFolder)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
