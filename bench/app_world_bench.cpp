// The real application in the world a user's session gives it (support/app_world.h): the
// real `kestro-desktop` under an X server of its own, signed in against the fake service, its
// supervisor starting the extension, which mounts the folder under HOME. The account holds a
// workspace of 100,000 nodes of a user's shape and a 64 MiB file. Each figure beside its
// baseline of the same run:
//   - the extension's resident memory at READY (the first sync done, the folder mounted, both
//     processes quiet), against the same application with an account of no nodes (aim: at
//     most 64 MB plus 200 bytes per node); the application's own beside it;
//   - the first `cat` of the 64 MiB file through the mount, against libcurl fetching the same
//     16 ranges of the same file from the same service into a synced file (aim: at least 80 %
//     of curl's speed), in rounds that alternate the two;
//   - mixed use as a user's day has it, for an hour (KESTRO_BENCH_USE_MINUTES sets the minutes):
//     rounds of `ls -l` and listings with every entry's attributes through the mount, reads
//     of files, a file written, renamed and deleted through the mount, and a change on the
//     service (a file added, an older one removed, the activity poll told) that the
//     application's sync takes in and signals the extension with; the growth of the
//     extension's and the application's memory over READY (aim: at most 10 %), with points
//     along the way.
// The world is made once for the run and kept (the first sync of 100,000 nodes takes a while).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/desktop_process.h"
#include "support/aims.h"
#include "support/app_world.h"
#include "support/fake_kestro/routes/event_routes.h"
#include "support/fake_kestro/routes/storage_routes.h"
#include "support/peak_memory.h"
#include "support/ranged_download.h"
#include "support/run_program.h"

namespace {

namespace fs = std::filesystem;
namespace bench = kestro::bench;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kNodes = 100'000;
constexpr std::size_t kFileSize = 64u * 1024 * 1024;
constexpr std::size_t kChunk = 4u * 1024 * 1024;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr int kCatRounds = 5;
// The big file's read route (support/app_world.h: workspace "w1", node "big").
constexpr const char* kBigFileRead = "v1.0/workspace/w1/storage/big/read";
// A user's pace: a round of use, then a pause.
constexpr auto kPause = 2s;
// Points of the memory printed along the way.
constexpr int kPoints = 6;

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / kMiB; }

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  if (n == 0) return 0;
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// What `ls -l` asks the file system: readdir of the folder and lstat of every entry. The
// number of entries, or -1.
long read_and_stat(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return -1;
  const int fd = ::dirfd(dir);
  long entries = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      entries = -1;
      break;
    }
    ++entries;
  }
  ::closedir(dir);
  return entries;
}

// The whole file read in 128 KiB blocks, as `cat` reads it; its size, or -1.
long long read_whole(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::vector<char> buffer(128 * 1024);
  long long total = 0;
  for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) != 0; total += n) {
    if (n < 0) {
      total = -1;
      break;
    }
  }
  ::close(fd);
  return total;
}

// The account's tree as paths below the workspace's folder.
struct TreePaths {
  std::vector<fs::path> folders;  // the root ("") first
  std::vector<fs::path> files;
  std::map<std::string, std::string> folder_ids;  // path -> node id ("" for the root)
};

TreePaths tree_paths(bench::AppWorld& w) {
  return w.fake().account().read([](const kestro::testing::AccountData& d) {
    std::map<std::string, const kestro::testing::FakeNode*> by_id;
    for (const auto& n : d.nodes)
      if (n.container_id == bench::kAppWorkspace) by_id[n.id] = &n;
    auto path_of = [&](const kestro::testing::FakeNode& node) {
      fs::path path = node.name;
      for (auto it = by_id.find(node.parent_id); it != by_id.end();
           it = by_id.find(it->second->parent_id))
        path = fs::path(it->second->name) / path;
      return path;
    };
    TreePaths out;
    out.folders.push_back("");
    out.folder_ids[""] = "";
    for (const auto& [id, node] : by_id) {
      if (id == bench::kAppBigFile) continue;
      const fs::path path = path_of(*node);
      if (node->is_folder) {
        out.folders.push_back(path);
        out.folder_ids[path.string()] = id;
      } else {
        out.files.push_back(path);
      }
    }
    return out;
  });
}

// The application: this build's, or the copy of a bundle that KESTRO_BENCH_DESKTOP_PROGRAM
// names (so that a long run keeps its binaries while the build tree is rebuilt).
fs::path desktop_program() {
  const char* copy = std::getenv("KESTRO_BENCH_DESKTOP_PROGRAM");
  return copy != nullptr && *copy ? fs::path(copy) : fs::path(KESTRO_DESKTOP_PROGRAM);
}

// The world of every benchmark below, made by the first that needs it and kept for the run.
bench::AppWorld* made_world = nullptr;
bench::AppWorld& world() {
  if (made_world == nullptr) made_world = new bench::AppWorld(desktop_program(), kNodes, kFileSize);
  return *made_world;
}

void BM_ExtensionMemoryAtReady(benchmark::State& state) {
  for (auto _ : state) {
    std::uint64_t empty_extension = 0, empty_app = 0;
    {
      bench::AppWorld empty(desktop_program(), 0, 0);
      if (!empty.error().empty()) return state.SkipWithError(empty.error().c_str());
      empty_extension = empty.extension_ready_bytes();
      empty_app = empty.app_ready_bytes();
    }
    bench::AppWorld& w = world();
    if (!w.error().empty()) return state.SkipWithError(w.error().c_str());
    const std::uint64_t extension = w.extension_ready_bytes();
    const std::uint64_t app = w.app_ready_bytes();
    const std::size_t nodes = w.tree().folders + w.tree().files + 1;  // and the big file
    const double aim = 64.0 * 1e6 / kMiB + 200.0 * static_cast<double>(nodes) / kMiB;
    state.counters["extension_ready_mib"] = mib(extension);
    state.counters["extension_empty_mib"] = mib(empty_extension);
    state.counters["app_ready_mib"] = mib(app);
    state.counters["app_empty_mib"] = mib(empty_app);
    state.counters["seconds_to_ready"] = w.seconds_to_ready();
    bench::report_aim(
        {bench::format("the extension's RSS at READY, real application, %zu nodes", nodes),
         bench::format("%.1f MiB", mib(extension)),
         bench::format("account of no nodes %.1f MiB", mib(empty_extension)),
         bench::format("<= 64 MB + 200 B/node = %.1f MiB", aim), mib(extension) <= aim});
    std::printf(
        "application at READY: %.1f MiB with %zu nodes, %.1f MiB with none (%.0f bytes/node); "
        "READY %.1f s after the start\n",
        mib(app), nodes, mib(empty_app),
        app > empty_app ? static_cast<double>(app - empty_app) / static_cast<double>(nodes) : 0.0,
        w.seconds_to_ready());
  }
}
BENCHMARK(BM_ExtensionMemoryAtReady)->Iterations(1)->Unit(benchmark::kSecond);

// Removes the extension's copies of the big file and the kernel's pages of it, so that the
// next read downloads it again.
void forget_copies(bench::AppWorld& w, const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(w.extension_temporary(), ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().starts_with("wsfile_big_")) fs::remove(it->path(), ec);
  }
}

std::size_t big_file_reads(const kestro::testing::FakeKestro& fake) {
  std::size_t count = 0;
  for (const auto& r : fake.requests())
    count += r.path.find("/storage/big/read") != std::string::npos;
  return count;
}

void BM_FirstCatAgainstCurl(benchmark::State& state) {
  bench::AppWorld& w = world();
  if (!w.error().empty()) return state.SkipWithError(w.error().c_str());
  const fs::path file = w.workspace_folder() / "big.bin";
  const std::string read_url = w.fake().url(kBigFileRead);
  std::vector<double> cats, curls;
  for (auto _ : state) {
    for (int round = 0; round < kCatRounds; ++round) {
      forget_copies(w, file);
      w.fake().clear_requests();
      const Clock::time_point start = Clock::now();
      if (bench::run_program({"cat", file.string()}) != 0)
        return state.SkipWithError(("the first cat of " + file.string() + " failed").c_str());
      cats.push_back(seconds_since(start));
      if (big_file_reads(w.fake()) != kFileSize / kChunk)
        return state.SkipWithError("the first cat did not fetch the file's 16 ranges");
      double curl = 0;
      if (auto failed = bench::curl_ranged_download(read_url, bench::kAppToken, kFileSize, kChunk,
                                                    w.home() / "curl.bin", curl))
        return state.SkipWithError(failed->c_str());
      curls.push_back(curl);
      w.fake().clear_requests();
    }
    state.SetIterationTime(median(cats));
  }
  const double file_mib = static_cast<double>(kFileSize) / kMiB;
  const double cat_rate = file_mib / median(cats), curl_rate = file_mib / median(curls);
  std::vector<double> ratios;
  for (std::size_t i = 0; i < cats.size(); ++i) ratios.push_back(curls[i] / cats[i]);
  const double ratio = median(ratios);
  state.counters["first_cat_MiB_s"] = cat_rate;
  state.counters["curl_MiB_s"] = curl_rate;
  state.counters["ratio_percent"] = 100 * ratio;
  bench::report_aim(
      {"first cat of 64 MiB through the mount, real application, 100,000 nodes",
       bench::format("%.0f MiB/s, median of %zu paired ratios %.0f%% (spread %.0f-%.0f%%)",
                     cat_rate, ratios.size(), 100 * ratio,
                     100 * *std::min_element(ratios.begin(), ratios.end()),
                     100 * *std::max_element(ratios.begin(), ratios.end())),
       bench::format("libcurl of the same 16 ranges %.0f MiB/s", curl_rate), ">= 80% of curl",
       ratio >= 0.8});
}
BENCHMARK(BM_FirstCatAgainstCurl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// The service's side of a user's day: a file added in a folder of the tree, the one added
// `kKeptChanges` rounds before removed, and the workspace's activity marker moved on, so that
// the application's poll answers and its sync takes the change in and signals the extension.
constexpr int kKeptChanges = 5;
constexpr const char* kTargetedSync = "Storage activity detected, triggering targeted sync";

void change_on_service(bench::AppWorld& w, const std::string& parent_id, int round) {
  kestro::testing::add_fake_node(w.fake().account(), bench::kAppWorkspace,
                                 "service-" + std::to_string(round), parent_id,
                                 "service " + std::to_string(round) + ".txt", false);
  if (round >= kKeptChanges) {
    const std::string old = "service-" + std::to_string(round - kKeptChanges);
    w.fake().account().update([&](kestro::testing::AccountData& d) {
      std::erase_if(d.nodes, [&](const kestro::testing::FakeNode& n) { return n.id == old; });
    });
    kestro::testing::invalidate_listing_cursors(w.fake().account());
  }
  kestro::testing::add_fake_activity(w.fake().account(), bench::kAppWorkspace,
                                     "activity-" + std::to_string(round));
}

// A file written, renamed and deleted through the mount; what failed is printed.
bool write_through_mount(const fs::path& folder, int round) {
  const fs::path written = folder / ("written " + std::to_string(round) + ".txt");
  const auto failed = [&](const char* step, int error) {
    std::printf("round %d: %s in %s failed: %s\n", round, step, folder.c_str(),
                std::strerror(error));
    return false;
  };
  const int fd = ::open(written.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return failed("creating the file", errno);
  const std::string text = "a round of a user's day " + std::to_string(round);
  const bool wrote = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int write_error = errno;
  if (::close(fd) != 0) return failed("closing the file", errno);
  if (!wrote) return failed("writing the file", write_error);
  const fs::path renamed = folder / ("renamed " + std::to_string(round) + ".txt");
  if (::rename(written.c_str(), renamed.c_str()) != 0) return failed("the rename", errno);
  if (::unlink(renamed.c_str()) != 0) return failed("the deletion", errno);
  return true;
}

int use_minutes() {
  const char* text = std::getenv("KESTRO_BENCH_USE_MINUTES");
  const int minutes = text != nullptr ? std::atoi(text) : 0;
  return minutes > 0 ? minutes : 60;
}

void BM_MixedUseOverADay(benchmark::State& state) {
  bench::AppWorld& w = world();
  if (!w.error().empty()) return state.SkipWithError(w.error().c_str());
  const TreePaths tree = tree_paths(w);
  if (tree.files.empty()) return state.SkipWithError("the account has no files");
  const fs::path workspace = w.workspace_folder();
  const auto duration = std::chrono::minutes(use_minutes());
  std::mt19937 random(7);
  auto any = [&](const std::vector<fs::path>& paths) -> const fs::path& {
    return paths[std::uniform_int_distribution<std::size_t>(0, paths.size() - 1)(random)];
  };
  for (auto _ : state) {
    if (!w.wait_until_quiet(1s, 60s))
      return state.SkipWithError("the application and its extension did not go quiet");
    const pid_t extension = w.extension_pid(), app = w.app_pid();
    // The growth is counted from READY, whatever the benchmarks before this one left.
    const std::uint64_t ready_extension = w.extension_ready_bytes();
    const std::uint64_t ready_app = w.app_ready_bytes();
    (void)bench::reset_peak_resident_of(extension);
    // The application's output is counted round by round and forgotten: it logs every answer
    // of the service, and a day's worth of it would fill the benchmark's memory.
    w.app().forget_lines();
    std::size_t syncs = 0;
    std::printf(
        "mixed use for %d min; at READY: extension %.1f MiB, application %.1f MiB; at the "
        "start of the use: extension %.1f MiB, application %.1f MiB\n",
        use_minutes(), mib(ready_extension), mib(ready_app),
        mib(bench::resident_bytes_of(extension)), mib(bench::resident_bytes_of(app)));
    const Clock::time_point start = Clock::now();
    int round = 0, point = 1;
    const char* failed = nullptr;
    while (Clock::now() - start < duration && failed == nullptr) {
      const fs::path& folder = any(tree.folders);
      if (bench::run_program({"ls", "-l", (workspace / folder).string()}) != 0)
        failed = "ls -l through the mount";
      else if (read_and_stat(workspace) < 0 || read_and_stat(workspace / any(tree.folders)) < 0)
        failed = "a listing through the mount";
      for (int i = 0; i < 3 && failed == nullptr; ++i)
        if (read_whole(workspace / any(tree.files)) < 0) failed = "a read through the mount";
      if (failed == nullptr && !write_through_mount(workspace / folder, round))
        failed = "a write through the mount";
      if (failed != nullptr) break;
      change_on_service(w, tree.folder_ids.at(any(tree.folders).string()), round);
      ++round;
      w.fake().clear_requests();  // the service's record of requests is the benchmark's memory
      syncs += w.app().forget_lines(kTargetedSync);
      std::this_thread::sleep_for(kPause);
      if (Clock::now() - start >= std::chrono::duration<double>(duration) * point / kPoints) {
        std::printf(
            "  after %.1f min, %d rounds: extension %.1f MiB (%+.1f%%), application %.1f "
            "MiB (%+.1f%%)\n",
            seconds_since(start) / 60, round, mib(bench::resident_bytes_of(extension)),
            (static_cast<double>(bench::resident_bytes_of(extension)) / ready_extension - 1) * 100,
            mib(bench::resident_bytes_of(app)),
            (static_cast<double>(bench::resident_bytes_of(app)) / ready_app - 1) * 100);
        std::fflush(stdout);
        ++point;
      }
    }
    if (failed != nullptr) return state.SkipWithError(failed);
    // The last round's changes taken in before the figures.
    (void)w.wait_until_quiet(1s, 60s);
    const std::uint64_t used_extension = bench::resident_bytes_of(extension);
    const std::uint64_t used_app = bench::resident_bytes_of(app);
    const std::uint64_t peak_extension = bench::peak_resident_since_reset_of(extension);
    syncs += w.app().forget_lines(kTargetedSync);
    const double growth = (static_cast<double>(used_extension) / ready_extension - 1) * 100;
    const double app_growth = (static_cast<double>(used_app) / ready_app - 1) * 100;
    state.counters["rounds"] = round;
    state.counters["extension_growth_percent"] = growth;
    state.counters["app_growth_percent"] = app_growth;
    bench::report_aim(
        {bench::format("the extension's RSS after %d min of mixed use (%d rounds), real "
                       "application, 100,000 nodes",
                       use_minutes(), round),
         bench::format("%.1f MiB, %+.1f%% over READY (peak during the use %.1f MiB)",
                       mib(used_extension), growth, mib(peak_extension)),
         bench::format("READY %.1f MiB", mib(ready_extension)), "<= +10% over READY",
         growth <= 10});
    bench::report_aim(
        {bench::format("the application's RSS after %d min of mixed use", use_minutes()),
         bench::format("%.1f MiB, %+.1f%% over READY", mib(used_app), app_growth),
         bench::format("READY %.1f MiB", mib(ready_app)), "<= +10% over READY", app_growth <= 10});
    std::printf(
        "targeted syncs the service's activity started during the use: %zu (service "
        "changes: %d)\n",
        syncs, round);
  }
}
BENCHMARK(BM_MixedUseOverADay)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

// The world's application is ended before the process exits.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete made_world;
  return 0;
}
