// The file manager on the mounted folder (support/app_world.h: the real `kestro-desktop`, its
// extension and its mount under a HOME and an X server of their own): Nautilus, started on a
// session bus of the benchmark's own, opens folders of fifteen notes (the shape of the demo
// account's folders) that nothing has listed before. Its figure is the time from the request
// to open the folder until the window lists every one of the fifteen names, as the session's
// accessibility bus reads them (tests/support/x_screen/shown_items.cpp), beside `ls -l` of a
// folder of the same shape through the mount in the same run (aim: at most twice its time).
// Nautilus on a local folder of the same shape is printed beside them: what a window costs
// whatever it lists. Rounds alternate which of the two goes first.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/aims.h"
#include "support/app_world.h"
#include "support/fake_kestro/routes/storage_routes.h"
#include "support/run_program.h"

namespace {

namespace fs = std::filesystem;
namespace bench = kestro::bench;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;
constexpr int kNotes = 15;
constexpr double kAimRatio = 2.0;
// How long a window may take to list its folder before the round counts as failed.
constexpr auto kListLimit = 120s;

std::string note_name(int n) {
  char name[32];
  std::snprintf(name, sizeof name, "notes-%02d.txt", n);
  return name;
}

// The folders the rounds open: "Nautilus <r>" and "ls <r>" in the workspace's folder.
void add_listing_folders(kestro::testing::FakeAccount& account) {
  for (int round = 1; round <= kRounds; ++round) {
    for (const char* lister : {"Nautilus", "ls"}) {
      const std::string folder = std::string(lister) + " " + std::to_string(round);
      const std::string folder_id = "listing-" + std::string(lister) + "-" + std::to_string(round);
      kestro::testing::add_fake_node(account, bench::kAppWorkspace, folder_id, "", folder, true);
      for (int n = 1; n <= kNotes; ++n)
        kestro::testing::add_fake_node(account, bench::kAppWorkspace,
                                       folder_id + "-" + std::to_string(n), folder_id, note_name(n),
                                       false);
    }
  }
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  if (n == 0) return 0;
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Nautilus in a session of its own: a session bus (which starts the accessibility bus on
// demand) and the application's HOME and display.
class FileManagerSession {
 public:
  FileManagerSession(const bench::AppWorld& world, const std::string& service) {
    const fs::path socket = world.home() / "run" / "bench-bus";
    bus_address_ = "unix:path=" + socket.string();
    environment_ = bench::application_environment(world.home(), service, world.display());
    // The session's bus is this one (the application's environment names another, which no
    // daemon serves: a second entry would not count, since the first of a name wins).
    std::erase_if(environment_, [](const std::string& variable) {
      return variable.starts_with("DBUS_SESSION_BUS_ADDRESS=");
    });
    environment_.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address_);
    environment_.push_back("GSK_RENDERER=cairo");  // Xvfb has no GPU
    environment_.push_back("GVFS_DISABLE_FUSE=1");
    bus_.emplace(std::vector<std::string>{"dbus-daemon", "--session", "--nofork",
                                          "--address=" + bus_address_},
                 environment_);
    for (int i = 0; i < 100 && !fs::exists(socket); ++i) std::this_thread::sleep_for(50ms);
  }

  // Asks the file manager for a window on `folder` (the first call starts it; later calls hand
  // the folder to it) and answers once the window lists every one of `names`; none past the
  // limit.
  std::optional<double> seconds_to_list(const fs::path& folder,
                                        const std::vector<std::string>& names) {
    const Clock::time_point start = Clock::now();
    const std::vector<std::string> open = {"/usr/bin/nautilus", "--new-window", folder.string()};
    if (!started_) {
      nautilus_.emplace(open, environment_);
      started_ = true;
    } else {
      std::vector<std::string> argv = {"env", "-i"};
      argv.insert(argv.end(), environment_.begin(), environment_.end());
      argv.insert(argv.end(), open.begin(), open.end());
      (void)bench::run_program(argv);
    }
    while (Clock::now() - start < kListLimit) {
      const std::set<std::string> shown = shown_in_window(folder.filename().string());
      if (std::all_of(names.begin(), names.end(),
                      [&](const std::string& n) { return shown.contains(n); }))
        return seconds_since(start);
      std::this_thread::sleep_for(10ms);  // polling interval of a bounded wait
    }
    return std::nullopt;
  }

 private:
  // The items of the window titled `title`.
  std::set<std::string> shown_in_window(const std::string& title) const {
    // That window's items alone: a walk of every window open takes seconds once there are a few.
    const std::string command = "env DBUS_SESSION_BUS_ADDRESS='" + bus_address_ + "' '" +
                                KESTRO_SHOWN_ITEMS_PROGRAM + "' org.gnome.Nautilus '" + title +
                                "' 2>/dev/null";
    std::set<std::string> items;
    bool in_window = false;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
      std::string line = buffer;
      if (!line.empty() && line.back() == '\n') line.pop_back();
      if (line.starts_with("window ")) in_window = line.substr(7) == title;
      if (in_window && line.starts_with("item ")) items.insert(line.substr(5));
    }
    if (pipe != nullptr) ::pclose(pipe);
    return items;
  }

  std::string bus_address_;
  std::vector<std::string> environment_;
  std::optional<bench::BackgroundProgram> bus_;
  std::optional<bench::BackgroundProgram> nautilus_;
  bool started_ = false;
};

void BM_FileManagerListing(benchmark::State& state) {
  for (auto _ : state) {
    bench::AppWorld world(KESTRO_DESKTOP_PROGRAM, 0, 0, add_listing_folders);
    if (!world.error().empty()) {
      state.SkipWithError(world.error().c_str());
      return;
    }
    FileManagerSession session(world, world.fake().base_url());
    std::vector<std::string> names;
    for (int n = 1; n <= kNotes; ++n) names.push_back(note_name(n));
    // The local folders of the same shape.
    for (int round = 1; round <= kRounds; ++round) {
      const fs::path local = world.home() / "local" / ("Local " + std::to_string(round));
      fs::create_directories(local);
      for (const std::string& name : names) std::ofstream(local / name) << "a few notes\n";
    }
    // The window's own start, once, on a local folder: not a figure.
    const fs::path warm = world.home() / "local" / "Local 1";
    if (!session.seconds_to_list(warm, names)) {
      state.SkipWithError("Nautilus did not list a local folder");
      return;
    }

    std::vector<double> on_mount, by_ls, on_local;
    for (int round = 1; round <= kRounds; ++round) {
      const fs::path nautilus_folder =
          world.workspace_folder() / ("Nautilus " + std::to_string(round));
      const fs::path ls_folder = world.workspace_folder() / ("ls " + std::to_string(round));
      const auto run_ls = [&] {
        const Clock::time_point start = Clock::now();
        if (bench::run_program({"ls", "-l", ls_folder.string()}) == 0)
          by_ls.push_back(seconds_since(start));
      };
      if (round % 2 == 0) run_ls();
      if (const auto seconds = session.seconds_to_list(nautilus_folder, names))
        on_mount.push_back(*seconds);
      if (round % 2 == 1) run_ls();
      if (round > 1) {
        const fs::path local = world.home() / "local" / ("Local " + std::to_string(round));
        if (const auto seconds = session.seconds_to_list(local, names))
          on_local.push_back(*seconds);
      }
    }
    if (on_mount.size() != static_cast<std::size_t>(kRounds) || by_ls.empty()) {
      const std::string error =
          bench::format("Nautilus listed %zu of %d folders of the mount within %lld s",
                        on_mount.size(), kRounds, static_cast<long long>(kListLimit.count()));
      bench::report_aim(
          {bench::format("Nautilus listing a folder of %d files on the mount", kNotes), error,
           "ls -l of a folder of the same shape", "ratio <= 2", false});
      state.SkipWithError(error.c_str());
      return;
    }
    const double mount_s = median(on_mount);
    const double ls_s = median(by_ls);
    const double local_s = median(on_local);
    const double ratio = ls_s > 0 ? mount_s / ls_s : 0;
    // What a window costs whatever it lists is in both Nautilus figures.
    const double local_ratio = local_s > 0 ? mount_s / local_s : 0;
    std::printf(
        "Nautilus, a folder of %d files on the mount, median of %d: %.3f s; ls -l of a folder of "
        "the same shape: %.3f s (ratio %.2f); Nautilus on a local folder of the same shape: "
        "%.3f s (ratio %.2f)\n",
        kNotes, kRounds, mount_s, ls_s, ratio, local_s, local_ratio);
    bench::report_aim(
        {bench::format("Nautilus listing a folder of %d files on the mount, not listed before",
                       kNotes),
         bench::format("%.3f s (ratio %.2f)", mount_s, ratio),
         bench::format("ls -l of a folder of the same shape: %.3f s; Nautilus on a local "
                       "folder: %.3f s (ratio %.2f)",
                       ls_s, local_s, local_ratio),
         bench::format("ratio <= %.0f", kAimRatio), ratio <= kAimRatio});
    state.counters["nautilus_mount_s"] = mount_s;
    state.counters["ls_s"] = ls_s;
    state.counters["nautilus_local_s"] = local_s;
  }
}
BENCHMARK(BM_FileManagerListing)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
