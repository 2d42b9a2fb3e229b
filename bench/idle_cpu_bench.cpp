// CPU and wake-ups over two minutes (KESTRO_BENCH_IDLE_SECONDS sets the seconds) of the real
// application, idle and signed in, its supervisor's extension mounting the folder, with 500
// joined containers (480 workspaces and 20 shares) whose activity long polls the fake service
// holds open the way the service does (up to the 60 s the application asks for). Beside it over
// the same window: the same application idle without a sign-in (its window shown), a process
// that only sleeps (the floor of the measure), and, when rclone is installed, `rclone mount` of
// a local tree of the same 500 folders (each folder and its file looked at through the mount
// first, as the application's folder icons look at them). Each runs as a child process (the
// applications under an Xvfb of their own); their CPU time is the user and system time of the
// process and everything it started, and their wake-ups the context switches of all their
// threads, read from /proc. The aims: at most 0.3 % of a core and 5 wake-ups a second.
//
// The fake service stands in for a remote one, so it runs on cores of its own: the benchmark's
// cores are split in two, the fake service and the X server on the first half, the applications
// and the baselines on the second. On shared cores every request an application sends wakes the
// fake's thread for that connection on the sender's core, where it preempts the sender, and
// every line a program writes to its standard output (a pipe of this benchmark) wakes the
// reader of that pipe the same way: those preemptions, which no remote service and no
// terminal on other cores cause, were most of the switches counted. For the window every
// thread of the benchmark runs on the first half.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
#include "support/rclone_mount.h"
#include "support/run_program.h"
#include "support/xvfb.h"

namespace {

using namespace std::chrono_literals;
using kestro::bench::BackgroundProgram;
using kestro::bench::RcloneMount;
using kestro::bench::Xvfb;
using kestro::lib::testing::DesktopProcess;
using kestro::testing::AccountData;

constexpr int kWorkspaces = 480;
constexpr int kShares = 20;
constexpr int kContainers = kWorkspaces + kShares;
constexpr double kCpuAimPercent = 0.3;
constexpr double kWakeUpAimPerSecond = 5;

std::chrono::seconds measured_window() {
  const char* text = std::getenv("KESTRO_BENCH_IDLE_SECONDS");
  const int seconds = text != nullptr ? std::atoi(text) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 120);
}

// The cores this thread may run on, split into two halves (both the whole set when it has one
// core); and the calling thread moved to one of them (what it starts from then on inherits it).
struct CoreHalves {
  cpu_set_t service{};
  cpu_set_t programs{};
  int count = 0;
};
CoreHalves split_cores() {
  CoreHalves halves;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  CPU_ZERO(&halves.service);
  CPU_ZERO(&halves.programs);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return halves;
  halves.count = CPU_COUNT(&allowed);
  int seen = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    const bool first_half = seen < halves.count / 2 || halves.count < 2;
    CPU_SET(cpu, first_half ? &halves.service : &halves.programs);
    if (halves.count < 2) CPU_SET(cpu, &halves.programs);
    ++seen;
  }
  return halves;
}
void run_on(const cpu_set_t& cores) { (void)::sched_setaffinity(0, sizeof cores, &cores); }
// Every thread of this process moved to `cores`: the readers of the programs' output too, whom
// each line a program writes wakes.
void run_all_threads_on(const cpu_set_t& cores) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const pid_t tid = std::atoi(entry.path().filename().c_str());
    if (tid > 0) (void)::sched_setaffinity(tid, sizeof cores, &cores);
  }
}

// A line of a task's status file ("voluntary_ctxt_switches:\t12"), as a number; 0 without it.
long long status_number(const std::filesystem::path& status, std::string_view key) {
  std::ifstream in(status);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
      return std::atoll(line.c_str() + key.size() + 1);
  return 0;
}

// The threads of a process: name and context switches (each a wake-up of the thread or its
// preemption), by thread id.
struct ThreadSwitches {
  std::string name;
  long long switches = 0;
  long long voluntary = 0;  // of them, the thread's own waits (the rest are preemptions)
};
std::map<pid_t, ThreadSwitches> thread_switches(pid_t pid) {
  std::map<pid_t, ThreadSwitches> threads;
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    const auto status = entry.path() / "status";
    const long long voluntary = status_number(status, "voluntary_ctxt_switches");
    threads[std::stoi(entry.path().filename().string())] = {
        name, voluntary + status_number(status, "nonvoluntary_ctxt_switches"), voluntary};
  }
  return threads;
}

// User plus system time, in clock ticks, of `pid` and of every process below it, by process,
// with the context switches of each process's threads.
struct ProcessTicks {
  std::string name;
  long long ticks = 0;
  std::map<pid_t, ThreadSwitches> threads;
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
        {text.substr(open + 1, close - open - 1), std::stoll(f[11]) + std::stoll(f[12]), {}}};
  }
  std::map<pid_t, ProcessTicks> tree;
  for (const auto& [id, entry] : processes) {
    for (pid_t p = id; p > 1;) {
      if (p == pid) {
        tree[id] = entry.ticks;
        tree[id].threads = thread_switches(id);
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

// The context switches between the two readings of every thread of the tree (threads that
// ended meanwhile count no more; threads that began count from none), by thread name (the
// process's name before it), the most first.
struct Switches {
  long long total = 0;
  long long voluntary = 0;
  std::vector<std::pair<long long, std::string>> by_thread;
};
Switches switches_between(const std::map<pid_t, ProcessTicks>& before,
                          const std::map<pid_t, ProcessTicks>& after) {
  std::map<std::string, long long> by_name;
  Switches out;
  for (const auto& [id, process] : after) {
    const auto earlier = before.find(id);
    for (const auto& [tid, thread] : process.threads) {
      long long was = 0;
      long long was_voluntary = 0;
      if (earlier != before.end()) {
        if (auto seen = earlier->second.threads.find(tid); seen != earlier->second.threads.end()) {
          was = seen->second.switches;
          was_voluntary = seen->second.voluntary;
        }
      }
      by_name[process.name + "/" + thread.name] += thread.switches - was;
      out.total += thread.switches - was;
      out.voluntary += thread.voluntary - was_voluntary;
    }
  }
  for (const auto& [name, count] : by_name)
    if (count > 0) out.by_thread.emplace_back(count, name);
  std::sort(out.by_thread.rbegin(), out.by_thread.rend());
  return out;
}

// "name 1.23/s, ..." of the threads that woke most.
std::string busiest_threads(const Switches& switches, double seconds, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < switches.by_thread.size() && i < count; ++i) {
    if (!out.empty()) out += ", ";
    out += kestro::bench::format("%s %.2f/s", switches.by_thread[i].second.c_str(),
                                 static_cast<double>(switches.by_thread[i].first) / seconds);
  }
  return out.empty() ? "none" : out;
}

// A local tree of the account's shape for rclone to mount: a folder of 500 folders, each with
// its file.
void make_local_tree(const std::filesystem::path& tree) {
  for (int c = 0; c < kContainers; ++c) {
    const std::filesystem::path folder = tree / ("Container " + std::to_string(c));
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "readme.txt") << "readme\n";
  }
}

// Each folder of the mount and its file looked at once, as the application's folder icons do.
void look_at_every_folder(const std::filesystem::path& mount) {
  std::error_code ec;
  for (const auto& folder : std::filesystem::directory_iterator(mount, ec)) {
    struct stat st {};
    (void)::stat(folder.path().c_str(), &st);
    (void)::stat((folder.path() / "readme.txt").c_str(), &st);
  }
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

  std::vector<std::string> environment(const std::string& service,
                                       const std::string& display) const {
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
    const CoreHalves cores = split_cores();
    run_on(cores.service);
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
    run_on(cores.programs);
    DesktopProcess app(KESTRO_DESKTOP_PROGRAM, {},
                       signed_in.environment(fake.base_url(), x.display()));
    DesktopProcess idle(KESTRO_DESKTOP_PROGRAM, {},
                        signed_out.environment(fake.base_url(), x.display()));
    if (!app.wait_for_line("Starting long-poll tasks", 180s) ||
        !idle.wait_for_line("No stored auth found", 60s)) {
      state.SkipWithError(
          ("the application did not reach its idle state:\n" + app.output()).c_str());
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
    // And the mount's part of it: the kernel's entries of the folders and files the icons
    // looked at are let go a minute after their last use (the mount's `kIdleEntryRelease`),
    // and the heap trimmed after.
    std::this_thread::sleep_for(70s);
    // The baselines of the same window: a process that only sleeps, and rclone's mount.
    BackgroundProgram sleeper({"sleep", "100000"}, {"PATH=/usr/bin:/bin"});
    kestro::testing::TempDir rclone_dir;
    make_local_tree(rclone_dir.path() / "tree");
    RcloneMount rclone(rclone_dir.path() / "tree", rclone_dir.path() / "mount",
                       rclone_dir.path() / "rclone");
    if (rclone.error().empty()) look_at_every_folder(rclone.mount());
    // The benchmark's own threads (the fake service, the readers of the programs' output) off
    // the programs' cores for the window.
    run_all_threads_on(cores.service);
    const auto window = measured_window();
    const double seconds = static_cast<double>(window.count());
    const std::size_t polls_before = poll_requests(fake);
    const auto app_before = tree_cpu_ticks_by_process(app.pid());
    const auto idle_before = tree_cpu_ticks_by_process(idle.pid());
    const auto sleeper_before = tree_cpu_ticks_by_process(sleeper.pid());
    const pid_t rclone_pid = rclone.error().empty() ? rclone.pid() : -1;
    const auto rclone_before = tree_cpu_ticks_by_process(rclone_pid);
    std::this_thread::sleep_for(window);
    const auto app_after = tree_cpu_ticks_by_process(app.pid());
    const auto idle_after = tree_cpu_ticks_by_process(idle.pid());
    const auto sleeper_after = tree_cpu_ticks_by_process(sleeper.pid());
    const auto rclone_after = tree_cpu_ticks_by_process(rclone_pid);
    const std::size_t polls_during = poll_requests(fake) - polls_before;

    ::kill(app.pid(), SIGTERM);
    ::kill(idle.pid(), SIGTERM);
    (void)app.wait_for_exit(30s);
    (void)idle.wait_for_exit(30s);

    struct Figure {
      double cpu_ms, cpu_percent, wake_ups;
      Switches switches;
    };
    auto figure = [&](const std::map<pid_t, ProcessTicks>& before,
                      const std::map<pid_t, ProcessTicks>& after) {
      Figure f;
      f.cpu_ms = ticks_to_ms(total_ticks(after) - total_ticks(before));
      f.cpu_percent = f.cpu_ms / (seconds * 10.0);
      f.switches = switches_between(before, after);
      f.wake_ups = static_cast<double>(f.switches.total) / seconds;
      return f;
    };
    const Figure app_figure = figure(app_before, app_after);
    const Figure idle_figure = figure(idle_before, idle_after);
    const Figure sleeping = figure(sleeper_before, sleeper_after);
    const std::optional<Figure> other =
        rclone.error().empty() ? std::optional(figure(rclone_before, rclone_after)) : std::nullopt;
    double load[3] = {0, 0, 0};
    (void)::getloadavg(load, 3);

    std::printf(
        "the fake service on %d of the benchmark's %d cores, the programs on the other %d\n",
        CPU_COUNT(&cores.service), cores.count, CPU_COUNT(&cores.programs));
    std::printf(
        "idle over %lld s (load average %.1f at the end): signed in with %d long-polled containers "
        "and the folder mounted %.0f ms of CPU (%.3f%% of a core), %.2f wake-ups/s; the same "
        "application not signed in %.0f ms (%.3f%%), %.2f/s; a process that only sleeps %.0f ms "
        "(%.3f%%), %.2f/s; polls opened during the window: %zu (held open: about one per "
        "container per minute)\n",
        static_cast<long long>(window.count()), load[0], kContainers, app_figure.cpu_ms,
        app_figure.cpu_percent, app_figure.wake_ups, idle_figure.cpu_ms, idle_figure.cpu_percent,
        idle_figure.wake_ups, sleeping.cpu_ms, sleeping.cpu_percent, sleeping.wake_ups,
        polls_during);
    if (other)
      std::printf(
          "rclone mounting a local tree of the same %d folders: %.0f ms (%.3f%%), %.2f "
          "wake-ups/s (%s)\n",
          kContainers, other->cpu_ms, other->cpu_percent, other->wake_ups,
          busiest_threads(other->switches, seconds, 4).c_str());
    else
      std::printf("rclone's figure: none, %s\n", rclone.error().c_str());
    std::printf("by process, signed in: %s; not signed in: %s\n",
                ticks_by_name(app_before, app_after).c_str(),
                ticks_by_name(idle_before, idle_after).c_str());
    std::printf("the threads that woke most, signed in: %s\n",
                busiest_threads(app_figure.switches, seconds, 12).c_str());
    // A loaded machine preempts running threads: those switches are counted as wake-ups too.
    std::printf(
        "of the signed-in wake-ups, the threads' own waits: %.2f/s (the rest preemptions)\n",
        static_cast<double>(app_figure.switches.voluntary) / seconds);
    const std::string baseline =
        kestro::bench::format("a process that only sleeps %.3f%%, %.2f/s", sleeping.cpu_percent,
                              sleeping.wake_ups) +
        (other ? kestro::bench::format("; rclone mounting %d folders %.3f%%, %.2f/s", kContainers,
                                       other->cpu_percent, other->wake_ups)
               : std::string());
    kestro::bench::report_aim(
        {kestro::bench::format("idle CPU, signed in and mounted, %d long-polled containers",
                               kContainers),
         kestro::bench::format("%.0f ms over %lld s (%.3f%% of a core)", app_figure.cpu_ms,
                               static_cast<long long>(window.count()), app_figure.cpu_percent),
         baseline, kestro::bench::format("<= %.1f%% of a core", kCpuAimPercent),
         app_figure.cpu_percent <= kCpuAimPercent});
    kestro::bench::report_aim(
        {kestro::bench::format("idle wake-ups, signed in and mounted, %d long-polled containers",
                               kContainers),
         kestro::bench::format("%.2f a second over %lld s", app_figure.wake_ups,
                               static_cast<long long>(window.count())),
         baseline, kestro::bench::format("<= %.0f a second", kWakeUpAimPerSecond),
         app_figure.wake_ups <= kWakeUpAimPerSecond});
    state.counters["signed_in_cpu_ms"] = app_figure.cpu_ms;
    state.counters["signed_in_wake_ups_per_s"] = app_figure.wake_ups;
    state.counters["baseline_cpu_ms"] = idle_figure.cpu_ms;
    state.counters["polls_in_window"] = static_cast<double>(polls_during);
    if (other) state.counters["rclone_cpu_ms"] = other->cpu_ms;
  }
}
BENCHMARK(BM_IdleCpuWithLongPolls)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
