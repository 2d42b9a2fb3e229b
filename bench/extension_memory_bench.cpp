// The extension's memory, in the process started as the application's supervisor starts it
// (its domain, its mount, its own temporary folder), on a user database of 100,000 nodes (one
// workspace's tree), each figure beside its baseline of the same run:
//   - resident at READY (the host answers and the folder is mounted, then after the working
//     set's first change enumeration, which the application's sync asks for after every
//     cycle), against the same program on a database without nodes (aim: at most 64 MB plus
//     200 bytes per node);
//   - over a time of use (KESTRO_BENCH_USE_MINUTES, an hour unless it says otherwise), the
//     growth over READY at each quarter of the time and at its end (aim: at most 10%), with
//     the memory after the first rounds, once they have filled the bounded caches, and the
//     peak of the whole time. A round of use: the sync anchor moved on and the working set
//     signalled as the application signals (a connection of its own for every signal), the
//     root, the workspace and a folder listed through the host, the workspace and a folder
//     listed with every entry's attributes through the mount, one child looked up by name, one
//     of 16 files of 1 MiB read through the mount (downloaded from the fake service the first
//     time), a file written, renamed and deleted through the mount;
//   - the listing of a folder of 200,000 children, through the host and through the mount
//     (`ls -l`): the peak over the memory before it, per child (aim: at most 500 bytes), and
//     what stays after it (aim: released, at most 10% of the peak's growth; through the mount
//     within a minute, as the mount lets the kernel's entries of a huge folder go a while after
//     it), with the time the listing took.
// Every world (its temporary home, its database, its extension process) ends with the
// benchmark that made it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "path/app_group.h"
#include "platform/fileprovider/domain.h"
#include "platform/fileprovider/host_client.h"
#include "support/aims.h"
#include "support/extension_world.h"
#include "support/fake_kestro/fake_kestro.h"
#include "support/fake_kestro/routes/storage_routes.h"
#include "support/files/pattern_bytes.h"
#include "support/peak_memory.h"
#include "support/run_program.h"
#include "support/workspace_rows.h"

namespace {

namespace bench = kestro::bench;
namespace fp = kestro::platform::fileprovider;
using Clock = std::chrono::steady_clock;

constexpr int kNodes = 100'000;
constexpr int kChildren = 200'000;
// The time of use the aim speaks of; KESTRO_BENCH_USE_MINUTES shortens it.
constexpr double kUseMinutes = 60;
// The rounds after which the caches (SQLite's page cache of each pooled connection, the signal
// log, the local copies of the files read) have filled.
constexpr int kWarmRounds = 20;
constexpr int kReadFiles = 16;
constexpr std::size_t kReadSize = 1u << 20;
constexpr const char* kToken = "bench-token";
constexpr double kMiB = 1024.0 * 1024.0;

double use_minutes() {
  const char* text = std::getenv("KESTRO_BENCH_USE_MINUTES");
  if (text == nullptr || *text == '\0') return kUseMinutes;
  const double minutes = std::strtod(text, nullptr);
  return minutes > 0 ? minutes : kUseMinutes;
}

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

// As the application signals: a connection of its own for the call.
bool signal_working_set(bench::ExtensionWorld& w) {
  return static_cast<bool>(fp::signal_host(w.process->socket_dir(), "kestro.sync",
                                           fp::kWorkingSetContainerItemIdentifier));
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

std::string read_file_name(int index) { return "read " + std::to_string(index) + ".bin"; }

// Files "read <n>.bin" of kReadSize bytes at the workspace's top, served by `fake`; the rows
// are added to the database by `insert_read_files`.
std::vector<std::string> serve_read_files(kestro::testing::FakeKestro& fake) {
  kestro::testing::install_storage_routes(fake);
  fake.account().update([](kestro::testing::AccountData& d) { d.access_token = kToken; });
  std::vector<std::string> hashes;
  for (int i = 0; i < kReadFiles; ++i) {
    kestro::testing::FakeNode node;
    node.id = "read" + std::to_string(i);
    node.container_id = "w1";
    node.name = read_file_name(i);
    node.contents = kestro::testing::pattern_bytes(kReadSize + static_cast<std::size_t>(i));
    hashes.push_back(kestro::testing::fake_sha256_hex(node.contents));
    kestro::testing::add_fake_node(fake.account(), std::move(node));
  }
  return hashes;
}

void insert_read_files(kestro::db::Connection& c, const std::vector<std::string>& hashes) {
  for (int i = 0; i < kReadFiles; ++i)
    bench::insert_workspace_file(c, "read" + std::to_string(i), read_file_name(i), "w1",
                                 static_cast<std::int64_t>(kReadSize) + i, hashes[i]);
}

// The whole file read through the mount.
bool read_through_mount(const std::filesystem::path& file, std::size_t size) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> buffer(64 * 1024);
  std::size_t read = 0;
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
    read += static_cast<std::size_t>(in.gcount());
  return read == size;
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

// One round of use (see the file comment): nullptr, or what failed.
const char* use_once(bench::ExtensionWorld& w, const std::filesystem::path& workspace, int round) {
  write_sync_anchor(static_cast<std::uint64_t>(round) + 2);
  if (!signal_working_set(w)) return "the signal";
  if (!w.client->call("enumerate_items",
                      arguments({{"container", std::string(fp::kRootContainerItemIdentifier)}})) ||
      !w.client->enumerate_item_records("ws:w1") || !w.client->enumerate_item_records("wsf:n0"))
    return "a listing through the host";
  if (!w.client->call("children_named",
                      arguments({{"container", "wsf:n0"}, {"filename", "document n21.txt"}})))
    return "the look-up by name";
  if (list_through_mount(workspace) == 0 || list_through_mount(workspace / "folder n0") == 0)
    return "a listing through the mount";
  const int file = round % kReadFiles;
  if (!read_through_mount(workspace / read_file_name(file), kReadSize + file))
    return "a read through the mount";
  if (!write_through_mount(workspace, round)) return "a write through the mount";
  return nullptr;
}

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / kMiB; }

double growth_percent(std::uint64_t now, std::uint64_t ready) {
  return ready > 0 ? (static_cast<double>(now) / static_cast<double>(ready) - 1) * 100 : 0;
}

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

    kestro::testing::FakeKestro fake;
    const std::vector<std::string> hashes = serve_read_files(fake);
    bench::ExtensionWorld w(
        KESTRO_FILE_PROVIDER_EXECUTABLE,
        [&](kestro::db::Connection& c) {
          bench::insert_workspace_tree(c, kNodes);
          insert_read_files(c, hashes);
          bench::write_sign_in(kToken);
        },
        {"KESTRO_API_BASE_URL=" + fake.base_url()}, true);
    if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
    const int pid = w.process->pid();
    const std::filesystem::path workspace = w.home.path() / "Library/CloudStorage/Kestro/Acme/W";
    const std::uint64_t started = bench::resident_bytes_of(pid);
    write_sync_anchor(1);
    if (!signal_working_set(w) || !settled(w))
      return state.SkipWithError("the first signal failed");
    const std::uint64_t ready = bench::resident_bytes_of(pid);
    // Apart: the heaps and stacks, without the pages of the program and its libraries, which
    // the system may drop and read again.
    const std::uint64_t ready_anonymous = bench::resident_anonymous_bytes_of(pid);
    const double aim = 64.0 + 200.0 * kNodes / kMiB;
    std::printf("extension with %d nodes: %.1f MiB started\n", kNodes, mib(started));
    bench::report_aim(
        {bench::format("the extension's RSS at READY, %d nodes (supervisor's start)", kNodes),
         bench::format("%.1f MiB", mib(ready)), bench::format("no nodes %.1f MiB", mib(baseline)),
         bench::format("<= 64 MB + 200 B/node = %.1f MiB", aim), mib(ready) <= aim});
    if (!bench::reset_peak_resident_of(pid)) return state.SkipWithError("no peak to reset");

    // Rounds until the time is up; the memory at each quarter of it and at its end.
    const double minutes = use_minutes();
    const Clock::time_point began = Clock::now();
    const auto elapsed_minutes = [&] {
      return std::chrono::duration<double, std::ratio<60>>(Clock::now() - began).count();
    };
    int round = 0;
    int quarter = 1;
    std::uint64_t warmed = 0;
    std::uint64_t used = 0;
    double worst = 0;
    for (bool done = false; !done; ++round) {
      if (const char* failed = use_once(w, workspace, round)) return state.SkipWithError(failed);
      const double at = elapsed_minutes();
      done = at >= minutes;
      const bool warm_point = round + 1 == kWarmRounds;
      if (!done && !warm_point && at < minutes * quarter / 4) continue;
      if (!settled(w)) return state.SkipWithError("the host stopped answering");
      const std::uint64_t now = bench::resident_bytes_of(pid);
      const double growth = growth_percent(now, ready);
      if (warm_point) {
        warmed = now;
        std::printf(
            "after the first %d rounds (caches filled): %.1f MiB, %+.1f%% over READY "
            "(anonymous %.1f MiB)\n",
            kWarmRounds, mib(now), growth, mib(bench::resident_anonymous_bytes_of(pid)));
      }
      if (!done && at < minutes * quarter / 4) continue;
      while (quarter <= 4 && at >= minutes * quarter / 4) ++quarter;
      used = now;
      worst = std::max(worst, growth);
      bench::report_aim(
          {bench::format("the extension's RSS after %.1f min of use (%d rounds)", at, round + 1),
           bench::format("%.1f MiB, %+.1f%% over READY (anonymous %.1f MiB)", mib(now), growth,
                         mib(bench::resident_anonymous_bytes_of(pid))),
           bench::format("READY %.1f MiB (anonymous %.1f MiB)", mib(ready), mib(ready_anonymous)),
           "<= +10% over READY", growth <= 10});
    }
    const std::uint64_t peak = bench::peak_resident_since_reset_of(pid);
    std::printf("the peak over %d rounds of use: %.1f MiB; after them %.1f MiB\n", round, mib(peak),
                mib(used));
    state.counters["empty_ready_mib"] = mib(baseline);
    state.counters["started_mib"] = mib(started);
    state.counters["ready_mib"] = mib(ready);
    state.counters["ready_anonymous_mib"] = mib(ready_anonymous);
    state.counters["after_use_anonymous_mib"] = mib(bench::resident_anonymous_bytes_of(pid));
    state.counters["warmed_mib"] = mib(warmed);
    state.counters["after_use_mib"] = mib(used);
    state.counters["growth_percent"] = growth_percent(used, ready);
    state.counters["worst_growth_percent"] = worst;
    state.counters["use_peak_mib"] = mib(peak);
    state.counters["rounds"] = round;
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
  double seconds = 0;         // how long the listing took
  double waited_seconds = 0;  // from its end until `after`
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

// `list` answers whether the listing gave every child. With `release_wait`, what stays is
// sampled each second for up to that long, until at most 10 % of the peak's growth stays (the
// mount lets the kernel's entries of a huge folder go a while after its listing).
template <class List>
ListingMemory listing_memory(bench::ExtensionWorld& w, List list,
                             std::chrono::seconds release_wait = std::chrono::seconds(0)) {
  ListingMemory out;
  const int pid = w.process->pid();
  out.before = bench::resident_bytes_of(pid);
  if (!bench::reset_peak_resident_of(pid)) {
    out.error = "no peak to reset";
    return out;
  }
  const Clock::time_point began = Clock::now();
  if (!list()) {
    out.error = "the listing is not the folder's children";
    return out;
  }
  out.seconds = std::chrono::duration<double>(Clock::now() - began).count();
  if (!settled(w)) {
    out.error = "the host stopped answering";
    return out;
  }
  out.peak = bench::peak_resident_since_reset_of(pid);
  out.after = bench::resident_bytes_of(pid);
  const Clock::time_point listed = Clock::now();
  while (out.kept_percent() > 10 && Clock::now() - listed < release_wait) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    out.after = bench::resident_bytes_of(pid);
  }
  out.waited_seconds = std::chrono::duration<double>(Clock::now() - listed).count();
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
  state.counters[prefix + "_listing_seconds"] = m.seconds;
  bench::report_aim({bench::format("listing %d children %s", kChildren, how),
                     bench::format("%.0f bytes per child at its peak", m.per_child()),
                     bench::format("%.1f MiB before", mib(m.before)), "<= 500 bytes per child",
                     m.per_child() <= 500});
  bench::report_aim({bench::format("what stays after listing %d children %s", kChildren, how),
                     bench::format("%.1f MiB after %.0f s, %.0f%% of the peak's growth",
                                   mib(m.after), m.waited_seconds, m.kept_percent()),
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
    const std::string folder = (w.home.path() / "Library/CloudStorage/Kestro/Acme/W/Big").string();
    const ListingMemory mount = listing_memory(
        w,
        [&] {
          return bench::run_program({"ls", "-l", folder}) == 0;
        },
        std::chrono::seconds(60));
    if (mount.error != nullptr) return state.SkipWithError(mount.error);
    report_listing(state, "mount", "through the mount (ls -l)", mount);
  }
}
BENCHMARK(BM_ListingMemoryOfAHugeFolder)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
