// The domain's tree mounted by the KestroFileProvider process ("--mount"), used with ordinary
// tools, next to baselines measured in the same run:
//   - listing a folder of 10,000 files through the mount (readdir and lstat of every entry, as
//     `ls -l` asks them, and `ls -l` itself), against the extension's own listing of it (the
//     typed host call the mount makes, in this process), a plain SELECT of the same rows, and
//     the same readdir + lstat and `ls -l` of a local folder of the same shape (what the tool
//     itself costs);
//   - the first `cat` of a 64 MiB file (downloaded in 4 MiB ranges from the fake service over
//     loopback), against libcurl fetching the same ranges into a synced file;
//   - later `cat`s of it, against `cat` of the local copy itself, and one read of each in this
//     process step by step (open, read() of 128 KiB at a time, close);
//   - `find` over trees of 50,000 and 100,000 nodes: the time per node (linear when the two
//     agree), and the extension process's resident memory after each;
//   - `find` over the tree of 100,000 nodes, the first (cold) and a second one (warm: the
//     mount answers the folders' opens from their kept listings), against `rclone mount` of a
//     local folder tree of the same shape, its first and second `find` (when rclone is
//     installed: Debian's rclone package);
//   - a folder of 200,000 files: `stat` of one name in it with no listing before (each name
//     once, so the kernel has none of them), and `ls -l` of it against the extension's own
//     listing of it through its host socket.
// Every figure is printed with its baseline and the ratio.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "db/sqlite/connection.h"
#include "db/sqlite/transaction.h"
#include "extension/classes.h"
#include "extension/end_to_end/extension_process.h"
#include "platform/fileprovider/extension_host.h"
#include "support/aims.h"
#include "support/extension_setup.h"
#include "support/fake_kestro/fake_kestro.h"
#include "support/files/temp_dir.h"
#include "support/ranged_download.h"
#include "support/rclone_mount.h"
#include "support/run_program.h"
#include "support/sql_reading/sql_reading.h"
#include "support/sql_reading/user_database.h"
#include "support/workspace_rows.h"

namespace {

namespace fs = std::filesystem;
using kestro::testing::text;
using Clock = std::chrono::steady_clock;
using kestro::bench::format;
using kestro::bench::insert_workspace_file;
using kestro::bench::insert_workspace_folder;
using kestro::bench::report_aim;
using kestro::bench::run_program;

constexpr int kChildren = 10000;
constexpr int kHugeChildren = 200'000;
constexpr std::size_t kFileSize = 64u * 1024 * 1024;
constexpr std::size_t kChunk = 4u * 1024 * 1024;
constexpr const char* kToken = "bench-token";
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// What `ls -l` asks the file system, without its formatting and sorting: readdir of the
// folder and lstat of every entry. The number of entries (without "." and ".."), or -1;
// `opening` receives the time the opendir took (through the mount: the extension's listing).
long read_and_stat(const std::string& folder, double& opening) {
  const Clock::time_point start = Clock::now();
  DIR* dir = ::opendir(folder.c_str());
  opening = std::chrono::duration<double>(Clock::now() - start).count();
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

// A tree below the workspace's top: `top` folders, each with 10 folders of 99 files.
int insert_tree(kestro::db::Connection& c, const std::string& name, int top) {
  int nodes = 1;
  insert_workspace_folder(c, name, name, "w1");
  for (int i = 0; i < top; ++i) {
    const std::string a = name + "-" + std::to_string(i);
    insert_workspace_folder(c, a, a, name);
    ++nodes;
    for (int j = 0; j < 10; ++j) {
      const std::string b = a + "-" + std::to_string(j);
      insert_workspace_folder(c, b, b, a);
      ++nodes;
      for (int k = 0; k < 99; ++k) {
        insert_workspace_file(c, b + "-" + std::to_string(k), "f" + std::to_string(k) + ".txt", b,
                              10, "00");
        ++nodes;
      }
    }
  }
  return nodes;
}

struct World {
  kestro::testing::TempHome home;
  kestro::testing::FakeKestro fake;
  kestro::testing::UserDatabase db;
  std::optional<kestro::extension::testing::ExtensionProcess> process;
  std::unique_ptr<kestro::platform::fileprovider::ExtensionHost> own_host;
  fs::path mount;
  int tree_nodes = 0;
  std::string error;

  // `tree_top` 0: the 10,000 files and the 64 MiB file; otherwise only a tree of that many
  // top folders (insert_tree), named "tree". `huge`: only a folder "Big" ("wsf:big") of that
  // many files (workspace_rows.h).
  explicit World(int tree_top = 0, int huge = 0) {
    const std::string hash = kestro::bench::serve_big_file(fake, kFileSize, kToken);
    kestro::bench::open_signed_in_user(db, kToken);
    kestro::db::Connection& c = db.connection();
    kestro::bench::insert_acme_workspace(c);
    auto tx = kestro::db::ImmediateTransaction::begin(c);
    if (tree_top > 0) tree_nodes = insert_tree(c, "tree", tree_top);
    if (huge > 0) kestro::bench::insert_flat_folder(c, "big", huge);
    const bool usual = tree_top == 0 && huge == 0;
    if (usual) insert_workspace_folder(c, "big", "Big", "w1");
    for (int i = 0; i < kChildren && usual; ++i) {
      const std::string n = std::to_string(i);
      insert_workspace_file(c, "file-" + n, "document " + n + ".txt", "big", 4096,
                            "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a0" + n);
    }
    if (usual)
      insert_workspace_file(c, "big", "big.bin", "w1", static_cast<std::int64_t>(kFileSize), hash);
    if (tx) (void)tx->commit();

    fs::create_directories(home.path() / "tmp");
    // The same folder on the local disk, for what `ls -l` itself costs.
    fs::create_directories(home.path() / "local-big");
    for (int i = 0; i < kChildren && usual; ++i) {
      std::ofstream(home.path() / "local-big" / ("document " + std::to_string(i) + ".txt"))
          << std::string(4096, 'x');
    }
    mount = home.path() / "Library" / "CloudStorage" / "Kestro";
    fs::create_directories(mount);
    process.emplace(KESTRO_FILE_PROVIDER_EXECUTABLE, home.path() / "extension",
                    std::vector<std::string>{"KESTRO_API_BASE_URL=" + fake.base_url(),
                                             "TMPDIR=" + (home.path() / "tmp").string()},
                    std::vector<std::string>{"--mount", mount.string()});
    if (auto started = process->start(); !started) {
      error = started.error().message();
      return;
    }
    if (process->output_line({"mounted ", "mount-failed "}) != "mounted " + mount.string()) {
      error = "the mount failed: " + process->output_line({"mount-failed "});
      return;
    }
    if (!usual) return;
    // The extension's own listing, through the same typed calls in this process.
    kestro::extension::register_extension_classes();
    auto host = kestro::platform::fileprovider::ExtensionHost::start({"kestro.sync", "Kestro"},
                                                                     "KestroFileProviderExtension");
    if (!host) {
      error = host.error().message();
      return;
    }
    own_host = std::move(*host);
  }
  ~World() {
    if (process) process->stop();
    own_host.reset();
  }

  fs::path folder() const { return mount / "Acme" / "W"; }

  // Removes every copy of the 64 MiB file, so that the next `cat` downloads it again, and
  // drops the kernel's pages of it.
  void forget_copies() {
    // The kernel's pages go first: opening the file through the mount while its copy is gone
    // would download it.
    const int fd = ::open((folder() / "big.bin").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      ::close(fd);
    }
    for (const auto& entry : fs::recursive_directory_iterator(home.path() / "tmp")) {
      if (entry.path().filename().string().starts_with("wsfile_big_")) {
        std::error_code ignored;
        fs::remove(entry.path(), ignored);
      }
    }
  }

  fs::path local_copy() const {
    for (const auto& entry : fs::recursive_directory_iterator(home.path() / "tmp"))
      if (entry.path().filename().string().starts_with("wsfile_big_")) return entry.path();
    return {};
  }

  // The same 16 ranges with libcurl, appended to one file and synced at the end.
  std::optional<std::string> curl(double& seconds) {
    auto failure =
        kestro::bench::curl_ranged_download(fake.url("v1.0/workspace/w1/storage/big/read"), kToken,
                                            kFileSize, kChunk, home.path() / "curl.bin", seconds);
    fake.clear_requests();
    return failure;
  }

  // The extension process's resident memory now (VmRSS of its status), in bytes.
  std::uint64_t extension_resident() const {
    std::ifstream in("/proc/" + std::to_string(process->pid()) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
  }
};

World* made_world = nullptr;

World& world() {
  if (made_world == nullptr) made_world = new World();  // kept for the whole run (see main)
  return *made_world;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  if (n == 0) return 0;
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Each round lists the folder in every way once, one right after the other, so that they share
// the machine's load; the figures are the medians of the rounds. Every opendir through the
// mount lists the folder through the extension again (the kernel keeps no listing), so each
// round measures a whole listing.
void BM_LsOfTenThousandFiles(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  const std::string folder = (w.folder() / "Big").string();
  const std::string local_folder = (w.home.path() / "local-big").string();
  std::vector<double> ls, local_ls, walk, opening, local_walk, own, select;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    if (run_program({"ls", "-l", folder}) != 0) return state.SkipWithError("ls -l failed");
    ls.push_back(seconds_since(start));
    start = Clock::now();
    if (run_program({"ls", "-l", local_folder}) != 0)
      return state.SkipWithError("local ls -l failed");
    local_ls.push_back(seconds_since(start));
    double opened = 0;
    start = Clock::now();
    if (read_and_stat(folder, opened) != kChildren)
      return state.SkipWithError("readdir and lstat through the mount failed");
    walk.push_back(seconds_since(start));
    opening.push_back(opened);
    start = Clock::now();
    if (read_and_stat(local_folder, opened) != kChildren)
      return state.SkipWithError("readdir and lstat of the local folder failed");
    local_walk.push_back(seconds_since(start));
    start = Clock::now();
    auto listing = w.own_host->enumerate_items("wsf:big", std::nullopt);
    own.push_back(seconds_since(start));
    if (!listing || listing->items.size() != kChildren)
      return state.SkipWithError("the extension's listing is not the 10,000 files");
    start = Clock::now();
    const kestro::db::BindValue parent = text("big");
    auto rows =
        w.db.connection().query(kestro::bench::kSelectFilesOfParent, std::span(&parent, 1), true);
    select.push_back(seconds_since(start));
    if (!rows || rows->size() != kChildren) return state.SkipWithError("the select failed");
    state.SetIterationTime(walk.back());
  }
  const double ls_ms = median(ls) * 1000, local_ls_ms = median(local_ls) * 1000;
  const double walk_ms = median(walk) * 1000, local_walk_ms = median(local_walk) * 1000;
  const double opening_ms = median(opening) * 1000;
  const double own_ms = median(own) * 1000, select_ms = median(select) * 1000;
  const double share_ms = walk_ms - local_walk_ms;
  state.counters["readdir_lstat_ms"] = walk_ms;
  state.counters["local_readdir_lstat_ms"] = local_walk_ms;
  state.counters["extension_listing_ms"] = own_ms;
  state.counters["select_ms"] = select_ms;
  state.counters["ls_ms"] = ls_ms;
  state.counters["local_ls_ms"] = local_ls_ms;
  std::printf(
      "listing 10,000 files (medians of %zu rounds):\n"
      "  readdir + lstat of every entry through the mount %.1f ms (its opendir, where the "
      "extension lists the folder, %.1f ms); the same on the local folder %.1f ms\n"
      "  the extension's own listing (the same typed call, in this process) %.1f ms: mount / "
      "listing %.2f (aim <= 2); the mount beyond what the local folder costs %.1f ms, %.2f x "
      "the listing\n"
      "  a plain SELECT of the rows %.1f ms: mount / SELECT %.2f (aim <= 10); listing / SELECT "
      "%.2f\n"
      "  ls -l through the mount %.1f ms, of the local folder %.1f ms (what ls -l itself "
      "costs): ls -l / listing %.2f; the mount's part of it %.1f ms, %.2f x the listing\n",
      ls.size(), walk_ms, opening_ms, local_walk_ms, own_ms, walk_ms / own_ms, share_ms,
      share_ms / own_ms, select_ms, walk_ms / select_ms, own_ms / select_ms, ls_ms, local_ls_ms,
      ls_ms / own_ms, ls_ms - local_ls_ms, (ls_ms - local_ls_ms) / own_ms);
  report_aim({"readdir + lstat of 10,000 files through the mount",
              format("%.1f ms, %.2f x the listing", walk_ms, walk_ms / own_ms),
              format("the extension's own listing %.1f ms", own_ms), "<= 2 x the listing",
              walk_ms / own_ms <= 2});
  report_aim({"readdir + lstat of 10,000 files through the mount",
              format("%.1f ms, %.2f x the SELECT", walk_ms, walk_ms / select_ms),
              format("plain SELECT of the rows %.1f ms", select_ms), "<= 10 x the SELECT",
              walk_ms / select_ms <= 10});
}
BENCHMARK(BM_LsOfTenThousandFiles)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

// One whole read of `path` in this process (open, read() of 128 KiB as `cat` asks, close):
// the seconds of each step, or nothing when it failed.
struct ReadSteps {
  double open = 0, read = 0, close = 0;
};
std::optional<ReadSteps> read_whole(const std::string& path) {
  static std::vector<char> buffer(128 * 1024);
  ReadSteps steps;
  Clock::time_point start = Clock::now();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  steps.open = seconds_since(start);
  if (fd < 0) return std::nullopt;
  start = Clock::now();
  std::size_t total = 0;
  for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;)
    total += static_cast<std::size_t>(n);
  steps.read = seconds_since(start);
  start = Clock::now();
  const int closed = ::close(fd);
  steps.close = seconds_since(start);
  if (total != kFileSize || closed != 0) return std::nullopt;
  return steps;
}

// Each iteration downloads the file with a first `cat` (and the same ranges with libcurl),
// then reads it again `kRereads` times through the mount, each right before `cat` of the local
// copy, and once more of each in this process, step by step. The later figures are medians of
// all those reads.
constexpr int kRereads = 3;

void BM_CatSixtyFourMebibytes(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  const std::string file = (w.folder() / "big.bin").string();
  double first = 0, curl = 0;
  std::vector<double> later, local;
  std::vector<ReadSteps> mount_steps, local_steps;
  for (auto _ : state) {
    w.forget_copies();
    if (!w.local_copy().empty()) return state.SkipWithError("the local copy stays");
    const std::size_t before = w.fake.request_count();
    Clock::time_point start = Clock::now();
    if (run_program({"cat", file}) != 0) return state.SkipWithError("the first cat failed");
    const double first_s = seconds_since(start);
    if (w.fake.request_count() - before != kFileSize / kChunk)
      return state.SkipWithError("the first cat did not fetch the file's 16 ranges");
    double curl_s = 0;
    if (auto failed = w.curl(curl_s)) return state.SkipWithError(failed->c_str());
    const fs::path copy = w.local_copy();
    if (copy.empty()) return state.SkipWithError("no local copy to read");
    for (int i = 0; i < kRereads; ++i) {
      start = Clock::now();
      if (run_program({"cat", file}) != 0) return state.SkipWithError("a later cat failed");
      later.push_back(seconds_since(start));
      start = Clock::now();
      if (run_program({"cat", copy.string()}) != 0)
        return state.SkipWithError("cat of the copy failed");
      local.push_back(seconds_since(start));
    }
    auto through_mount = read_whole(file);
    auto of_copy = read_whole(copy.string());
    if (!through_mount || !of_copy) return state.SkipWithError("a read in this process failed");
    mount_steps.push_back(*through_mount);
    local_steps.push_back(*of_copy);
    first += first_s;
    curl += curl_s;
    state.SetIterationTime(first_s);
  }
  const double size_mib = static_cast<double>(kFileSize) / (1024.0 * 1024.0);
  const double mib = size_mib * static_cast<double>(state.iterations());
  const double later_mib_s = size_mib / median(later), local_mib_s = size_mib / median(local);
  auto step = [](const std::vector<ReadSteps>& all, double ReadSteps::*member) {
    std::vector<double> values;
    for (const ReadSteps& s : all) values.push_back(s.*member);
    return median(values);
  };
  state.counters["first_cat_MiB_s"] = mib / first;
  state.counters["curl_MiB_s"] = mib / curl;
  state.counters["later_cat_MiB_s"] = later_mib_s;
  state.counters["local_cat_MiB_s"] = local_mib_s;
  std::printf(
      "64 MiB: first cat %.0f MiB/s, curl of the same ranges %.0f MiB/s (%.0f%%, aim >= "
      "80%%); later cat %.0f MiB/s, cat of the local copy %.0f MiB/s (%.0f%%, aim >= "
      "80%%; medians of %zu)\n"
      "  read in this process, through the mount / the local copy (medians of %zu): open %.0f "
      "/ %.0f us, read() %.0f / %.0f MiB/s, close %.0f / %.0f us\n",
      mib / first, mib / curl, 100.0 * curl / first, later_mib_s, local_mib_s,
      100.0 * later_mib_s / local_mib_s, later.size(), mount_steps.size(),
      step(mount_steps, &ReadSteps::open) * 1e6, step(local_steps, &ReadSteps::open) * 1e6,
      size_mib / step(mount_steps, &ReadSteps::read),
      size_mib / step(local_steps, &ReadSteps::read), step(mount_steps, &ReadSteps::close) * 1e6,
      step(local_steps, &ReadSteps::close) * 1e6);
  report_aim({"first cat of 64 MiB through the mount (the benchmark's own extension)",
              format("%.0f MiB/s, %.0f%% of curl", mib / first, 100.0 * curl / first),
              format("libcurl of the same ranges %.0f MiB/s", mib / curl), ">= 80% of curl",
              curl / first >= 0.8});
  report_aim({"later cats of 64 MiB through the mount",
              format("%.0f MiB/s, %.0f%% of the local copy", later_mib_s,
                     100.0 * later_mib_s / local_mib_s),
              format("cat of the local copy %.0f MiB/s", local_mib_s), ">= 80% of the local copy",
              later_mib_s / local_mib_s >= 0.8});
}
BENCHMARK(BM_CatSixtyFourMebibytes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Each size in a world of its own (its own database and mount), so that the per-folder
// queries of the smaller tree do not pass over the larger one's rows.
void BM_FindOverTrees(benchmark::State& state) {
  struct Size {
    int top;
    int nodes = 0;
    double seconds = 0;
    std::uint64_t resident = 0;
  };
  std::array<Size, 2> sizes = {Size{50}, Size{100}};
  for (auto _ : state) {
    for (Size& size : sizes) {
      World w(size.top);
      if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
      size.nodes = w.tree_nodes;
      const Clock::time_point start = Clock::now();
      if (run_program({"find", (w.folder() / "tree").string()}) != 0)
        return state.SkipWithError("find failed");
      size.seconds += seconds_since(start);
      size.resident = std::max(size.resident, w.extension_resident());
    }
    state.SetIterationTime(sizes[1].seconds / static_cast<double>(state.iterations()));
  }
  const double n = static_cast<double>(state.iterations());
  const double small_per = sizes[0].seconds / n / sizes[0].nodes * 1e6;
  const double large_per = sizes[1].seconds / n / sizes[1].nodes * 1e6;
  state.counters["small_us_per_node"] = small_per;
  state.counters["large_us_per_node"] = large_per;
  std::printf(
      "find: %d nodes %.0f ms (%.2f us/node), %d nodes %.0f ms (%.2f us/node), growth per node "
      "%.2f (linear: about 1); extension RSS %.0f MiB after the smaller, %.0f MiB after the "
      "larger\n",
      sizes[0].nodes, sizes[0].seconds / n * 1000, small_per, sizes[1].nodes,
      sizes[1].seconds / n * 1000, large_per, large_per / small_per,
      static_cast<double>(sizes[0].resident) / 1048576.0,
      static_cast<double>(sizes[1].resident) / 1048576.0);
  // Linear: the time per node of the larger tree within a quarter of the smaller one's.
  report_aim({format("find over %d and %d nodes", sizes[0].nodes, sizes[1].nodes),
              format("%.2f us/node, growth %.2f", large_per, large_per / small_per),
              format("%.2f us/node at %d nodes", small_per, sizes[0].nodes),
              "linear (growth <= 1.25)", large_per / small_per <= 1.25});
}
BENCHMARK(BM_FindOverTrees)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// A local folder tree of the shape of `insert_tree` (`top` folders, each with 10 folders of 99
// files), for rclone to mount.
void make_local_tree(const fs::path& tree, int top) {
  for (int i = 0; i < top; ++i) {
    for (int j = 0; j < 10; ++j) {
      const std::string a = "tree-" + std::to_string(i);
      const fs::path folder = tree / a / (a + "-" + std::to_string(j));
      fs::create_directories(folder);
      for (int k = 0; k < 99; ++k)
        std::ofstream(folder / ("f" + std::to_string(k) + ".txt")) << "0123456789";
    }
  }
}

double timed_find(const fs::path& root) {
  const Clock::time_point start = Clock::now();
  if (run_program({"find", root.string()}) != 0) return -1;
  return seconds_since(start);
}

// The entries below `root` (itself not counted), walked once more: each timed walk saw them all.
long entries_below(const fs::path& root) {
  std::error_code ec;
  long count = 0;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec))
    ++count;
  return ec ? -1 : count;
}

// The tree of 100,101 nodes in a world of its own: `find` twice through the mount, and twice
// through rclone's mount of the same shape, one right after the other.
void BM_FindColdAndWarmBesideRclone(benchmark::State& state) {
  constexpr int kTop = 100;
  for (auto _ : state) {
    World w(kTop);
    if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
    const fs::path tree = w.folder() / "tree";
    const double cold = timed_find(tree);
    const double warm = timed_find(tree);
    const std::uint64_t resident = w.extension_resident();
    if (cold < 0 || warm < 0) return state.SkipWithError("find through the mount failed");
    if (entries_below(tree) != w.tree_nodes - 1)
      return state.SkipWithError("the mount does not show the whole tree");
    make_local_tree(w.home.path() / "rclone-tree", kTop);
    kestro::bench::RcloneMount rclone(w.home.path() / "rclone-tree", w.home.path() / "rclone-mount",
                                      w.home.path() / "rclone");
    double rclone_cold = -1, rclone_warm = -1;
    if (rclone.error().empty()) {
      rclone_cold = timed_find(rclone.mount());
      rclone_warm = timed_find(rclone.mount());
      if (rclone_cold < 0 || rclone_warm < 0 || entries_below(rclone.mount()) != w.tree_nodes - 1)
        return state.SkipWithError("find through rclone failed");
    }
    double load[3] = {0, 0, 0};
    (void)::getloadavg(load, 3);
    state.SetIterationTime(warm);
    state.counters["cold_find_s"] = cold;
    state.counters["warm_find_s"] = warm;
    if (rclone.error().empty()) {
      state.counters["rclone_cold_find_s"] = rclone_cold;
      state.counters["rclone_warm_find_s"] = rclone_warm;
    }
    std::printf(
        "find over %d nodes (load average %.1f): through the mount %.2f s cold, %.2f s warm "
        "(extension RSS after %.0f MiB); rclone mounting a local tree of the same shape: %s\n",
        w.tree_nodes, load[0], cold, warm, static_cast<double>(resident) / 1048576.0,
        rclone.error().empty()
            ? format("%.2f s cold, %.2f s warm", rclone_cold, rclone_warm).c_str()
            : rclone.error().c_str());
    report_aim({format("warm find over %d nodes through the mount", w.tree_nodes),
                format("%.2f s (cold %.2f s)", warm, cold),
                rclone.error().empty()
                    ? format("rclone mount of the same shape: %.2f s warm (cold %.2f s)",
                             rclone_warm, rclone_cold)
                    : rclone.error(),
                "<= rclone's warm find", rclone.error().empty() && warm <= rclone_warm});
  }
}
BENCHMARK(BM_FindColdAndWarmBesideRclone)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// A world of its own. The stats come first, each of a name not asked before, so that neither
// the kernel nor the mount holds the folder's listing; then `ls -l` and the extension's own
// listing, once each, one right after the other.
void BM_AFolderOfTwoHundredThousandFiles(benchmark::State& state) {
  constexpr int kStats = 20;
  for (auto _ : state) {
    World w(0, kHugeChildren);
    if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
    const fs::path folder = w.folder() / "Big";
    std::vector<double> stats;
    for (int i = 0; i < kStats; ++i) {
      const fs::path one = folder / ("document " + std::to_string(i * 9973) + ".txt");
      struct stat st {};
      const Clock::time_point start = Clock::now();
      if (::stat(one.c_str(), &st) != 0) return state.SkipWithError("stat of one name failed");
      stats.push_back(seconds_since(start));
    }
    Clock::time_point start = Clock::now();
    if (run_program({"ls", "-l", folder.string()}) != 0) return state.SkipWithError("ls -l failed");
    const double ls = seconds_since(start);
    // The extension's state is one per process, and this process's own host serves the first
    // world's database: the listing is asked of the extension's process, through its host
    // socket in compact records (which costs more than the mount's typed call).
    auto client = w.process->client();
    if (!client) return state.SkipWithError("no host client");
    start = Clock::now();
    auto listing = client->enumerate_item_records("wsf:big");
    const double own = seconds_since(start);
    if (!listing || listing->items.size() != static_cast<std::size_t>(kHugeChildren))
      return state.SkipWithError("the extension's listing is not the folder's files");
    state.SetIterationTime(ls);
    const double stat_ms = median(stats) * 1000;
    const double slowest_ms = *std::max_element(stats.begin(), stats.end()) * 1000;
    state.counters["stat_ms"] = stat_ms;
    state.counters["ls_ms"] = ls * 1000;
    state.counters["extension_listing_ms"] = own * 1000;
    std::printf(
        "a folder of %d files: stat of one name %.2f ms (median of %d names, slowest %.2f ms; "
        "aim <= 10 ms); ls -l %.0f ms, the extension's own listing (through its host socket) "
        "%.0f ms: ls -l / listing %.2f (aim <= 2)\n",
        kHugeChildren, stat_ms, kStats, slowest_ms, ls * 1000, own * 1000, ls / own);
    report_aim(
        {format("stat of one name in a folder of %d files", kHugeChildren),
         format("%.2f ms (median of %d names, slowest %.2f ms)", stat_ms, kStats, slowest_ms), "",
         "<= 10 ms", stat_ms <= 10});
    report_aim({format("ls -l of a folder of %d files", kHugeChildren),
                format("%.0f ms, %.2f x the listing", ls * 1000, ls / own),
                format("the extension's own listing %.0f ms", own * 1000), "<= 2 x the listing",
                ls / own <= 2});
  }
}
BENCHMARK(BM_AFolderOfTwoHundredThousandFiles)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The extension process and its mount end with the run; nothing is left behind.
  delete made_world;
  return 0;
}
