// CPU used over one minute by the real application, idle and signed in, with 500 joined
// containers (480 workspaces and 20 shares) whose activity long polls the fake service holds
// open the way the service does (up to the 60 s the application asks for), next to the same
// application idle without a sign-in (its window shown) measured over the same minute. Both
// run as child processes under an Xvfb of their own; their CPU time is the user and system
// time of the process and everything it started, read from /proc. The aim is near zero.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/desktop_process.h"
#include "support/aims.h"
#include "support/app_world.h"
#include "support/fake_kestro/fake_kestro.h"
#include "support/fake_kestro/routes/storage_routes.h"
#include "support/files/temp_dir.h"
#include "support/xvfb.h"

namespace {

using namespace std::chrono_literals;
using kestro::lib::testing::DesktopProcess;
using kestro::bench::Xvfb;
using kestro::testing::AccountData;

constexpr int kWorkspaces = 480;
constexpr int kShares = 20;
constexpr int kContainers = kWorkspaces + kShares;
constexpr auto kMeasured = 60s;

// User plus system time, in clock ticks, of `pid` and of every process below it, by process.
struct ProcessTicks {
  std::string name;
  long long ticks = 0;
};
std::map<pid_t, ProcessTicks> tree_cpu_ticks_by_process(pid_t pid) {
  struct Entry {
    pid_t parent;
    ProcessTicks ticks;
  };
  std::map<pid_t, Entry> processes;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::ostringstream text_buffer;
    text_buffer << in.rdbuf();
    std::string text = std::move(text_buffer).str();
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> f;
    for (std::string field; fields >> field;) f.push_back(field);
    if (f.size() < 13) continue;
    // After the name: state, ppid, ..., utime (field 14 of the file), stime (15).
    processes[std::stoi(name)] = {
        std::stoi(f[1]),
        {text.substr(open + 1, close - open - 1), std::stoll(f[11]) + std::stoll(f[12])}};
  }
  std::map<pid_t, ProcessTicks> tree;
  for (const auto& [id, entry] : processes) {
    for (pid_t p = id; p > 1;) {
      if (p == pid) {
        tree[id] = entry.ticks;
        break;
      }
      auto it = processes.find(p);
      if (it == processes.end()) break;
      p = it->second.parent;
    }
  }
  return tree;
}

long long total_ticks(const std::map<pid_t, ProcessTicks>& tree) {
  long long total = 0;
  for (const auto& [id, entry] : tree) total += entry.ticks;
  return total;
}

// "name ms, name ms" of the processes that used time between the two readings.
std::string ticks_by_name(const std::map<pid_t, ProcessTicks>& before,
                          const std::map<pid_t, ProcessTicks>& after) {
  std::map<std::string, long long> by_name;
  for (const auto& [id, entry] : after) {
    auto it = before.find(id);
    by_name[entry.name] += entry.ticks - (it != before.end() ? it->second.ticks : 0);
  }
  std::string out;
  for (const auto& [name, ticks] : by_name) {
    if (ticks == 0) continue;
    if (!out.empty()) out += ", ";
    out += name + " " + std::to_string(ticks * 1000 / ::sysconf(_SC_CLK_TCK)) + " ms";
  }
  return out.empty() ? "none" : out;
}

double ticks_to_ms(long long ticks) {
  return static_cast<double>(ticks) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A home of the application's own: HOME, its runtime and XDG folders (support/app_world.h).
struct Home {
  kestro::testing::TempDir dir;

  std::vector<std::string> environment(const std::string& service, const std::string& display) const {
    return kestro::bench::application_environment(dir.path(), service, display);
  }
};

// The account: one organisation, 480 joined workspaces and 20 joined shares, a file in each.
void fill_account(kestro::testing::FakeKestro& fake) {
  kestro::bench::install_account_routes(fake);
  fake.account().update([](AccountData& data) {
    data.access_token = "bench-access";
    kestro::testing::FakeOrg org;
    org.id = "org-1";
    org.domain = "bench";
    org.name = "Bench";
    org.credit_usage = kestro::testing::FakeCreditUsage{};
    data.orgs.push_back(org);
    for (int w = 0; w < kWorkspaces; ++w) {
      kestro::testing::FakeWorkspace workspace;
      workspace.id = "ws-" + std::to_string(w);
      workspace.folder_name = "Workspace " + std::to_string(w);
      workspace.name = workspace.folder_name;
      workspace.user_status = "joined";
      workspace.org_domain = "bench";
      data.workspaces.push_back(workspace);
    }
    for (int s = 0; s < kShares; ++s) {
      kestro::testing::FakeShare share;
      share.id = "share-" + std::to_string(s);
      share.title = "Share " + std::to_string(s);
      share.user_status = "joined";
      share.parent_org = "org-1";
      data.shares.push_back(share);
    }
  });
  for (int w = 0; w < kWorkspaces; ++w) {
    const std::string id = "ws-" + std::to_string(w);
    kestro::testing::add_fake_node(fake.account(), id, id + "-file", "", "readme.txt", false);
  }
  for (int s = 0; s < kShares; ++s) {
    const std::string id = "share-" + std::to_string(s);
    kestro::testing::add_fake_node(fake.account(), id, id + "-file", "", "readme.txt", false);
  }
}

std::size_t poll_requests(const kestro::testing::FakeKestro& fake) {
  std::size_t count = 0;
  for (const auto& r : fake.requests()) count += r.path.starts_with("/v1.0/activity/poll/");
  return count;
}

void BM_IdleCpuWithLongPolls(benchmark::State& state) {
  for (auto _ : state) {
    Xvfb x;
    if (x.display().empty()) {
      state.SkipWithError("Xvfb did not start");
      return;
    }
    // One server thread per held poll, and some to spare for the other calls.
    kestro::testing::FakeKestro fake(kContainers + 64);
    fill_account(fake);
    Home signed_in;
    Home signed_out;
    if (!kestro::bench::store_sign_in(signed_in.dir.path(), "bench-access")) {
      state.SkipWithError("cannot store the sign-in");
      return;
    }
    DesktopProcess app(KESTRO_DESKTOP_PROGRAM, {}, signed_in.environment(fake.base_url(), x.display()));
    DesktopProcess idle(KESTRO_DESKTOP_PROGRAM, {}, signed_out.environment(fake.base_url(), x.display()));
    if (!app.wait_for_line("Starting long-poll tasks", 180s) ||
        !idle.wait_for_line("No stored auth found", 60s)) {
      state.SkipWithError(("the application did not reach its idle state:\n" + app.output()).c_str());
      return;
    }
    // Every container's poll open and held.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (poll_requests(fake) < static_cast<std::size_t>(kContainers) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(200ms);
    }
    // The start's last work settles: the folder icons' four passes after the first sync
    // cycle (the last about 26 s after the first), and the credit usage.
    for (const auto icons_until = std::chrono::steady_clock::now() + 120s;
         !app.has_line_with({"apply_folder_icons: attempt complete", "\"attempt\":4"}) &&
         std::chrono::steady_clock::now() < icons_until;)
      std::this_thread::sleep_for(200ms);
    std::this_thread::sleep_for(5s);
    const std::size_t polls_before = poll_requests(fake);
    const auto app_before = tree_cpu_ticks_by_process(app.pid());
    const auto idle_before = tree_cpu_ticks_by_process(idle.pid());
    std::this_thread::sleep_for(kMeasured);
    const auto app_after = tree_cpu_ticks_by_process(app.pid());
    const auto idle_after = tree_cpu_ticks_by_process(idle.pid());
    const double app_ms = ticks_to_ms(total_ticks(app_after) - total_ticks(app_before));
    const double idle_ms = ticks_to_ms(total_ticks(idle_after) - total_ticks(idle_before));
    const std::size_t polls_during = poll_requests(fake) - polls_before;

    ::kill(app.pid(), SIGTERM);
    ::kill(idle.pid(), SIGTERM);
    (void)app.wait_for_exit(30s);
    (void)idle.wait_for_exit(30s);

    std::printf(
        "idle CPU over %lld s: signed in with %d long-polled containers %.0f ms (%.2f%% of a core); "
        "baseline, the same application not signed in %.0f ms (%.2f%%); difference %.0f ms; "
        "polls opened during the minute: %zu (held open: about one per container per minute)\n",
        static_cast<long long>(kMeasured.count()), kContainers, app_ms,
        app_ms / 600.0, idle_ms, idle_ms / 600.0, app_ms - idle_ms, polls_during);
    std::printf("by process, signed in: %s; not signed in: %s\n",
                ticks_by_name(app_before, app_after).c_str(),
                ticks_by_name(idle_before, idle_after).c_str());
    // Near zero: at most 1% of a core over the minute.
    kestro::bench::report_aim(
        {kestro::bench::format("idle CPU, signed in with %d long-polled containers", kContainers),
         kestro::bench::format("%.0f ms over %lld s (%.2f%% of a core)", app_ms,
                               static_cast<long long>(kMeasured.count()), app_ms / 600.0),
         kestro::bench::format("the same application not signed in %.0f ms", idle_ms),
         "near zero (<= 1% of a core)", app_ms / 600.0 <= 1.0});
    state.counters["signed_in_cpu_ms"] = app_ms;
    state.counters["baseline_cpu_ms"] = idle_ms;
    state.counters["polls_in_minute"] = static_cast<double>(polls_during);
  }
}
BENCHMARK(BM_IdleCpuWithLongPolls)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
