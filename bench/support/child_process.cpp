/*
 * Runs one step in a process of its own and carries its costs back to the parent as a line of
 * text. The parent's run_child starts the same binary again with standard output on a pipe and
 * reads until the pipe closes; in the child, measure_child takes readings around the step and
 * print_child_report writes them. The printf format there and the sscanf format in run_child must
 * agree field for field, or the parent finds no report.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/event_sink.h"
#include "platform/fileprovider/recording_system.h"
#include "platform/keychain/memory_keychain.h"
#include "platform/process/process_runner.h"
#include "platform/shell/store/key_value_store.h"
#include "support/peak_memory.h"

namespace kestro::bench {

namespace {

// User and system time of every thread of the process so far.
double process_cpu_seconds() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

// Walks the process's own task folders, so a thread that has ended is not counted: call this while
// it still lives. The kernel keeps at most 15 characters of a thread's name, so a longer `name`
// matches nothing; "listing-writer" has 14.
double thread_cpu_seconds(std::string_view name) {
  double total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string thread_name;
    std::getline(comm, thread_name);
    if (thread_name != name) continue;
    std::ifstream schedstat(task.path() / "schedstat");
    unsigned long long run_ns = 0;
    if (schedstat >> run_ns) total += static_cast<double>(run_ns) / 1e9;
  }
  return total;
}

ChildReport child_failure(std::string error) {
  ChildReport report;
  report.error = std::move(error);
  return report;
}

void print_child_report(const ChildReport& report) {
  if (report.error) {
    std::printf("error %s\n", report.error->c_str());
  } else {
    std::printf(
        "peak_above %llu process_peak %llu cpu_seconds %.6f wall_seconds %.6f file_grown %llu "
        "writer_cpu_seconds %.6f\n",
        static_cast<unsigned long long>(report.peak_above),
        static_cast<unsigned long long>(report.process_peak.value_or(peak_resident_since_reset())),
        report.cpu_seconds, report.wall_seconds, static_cast<unsigned long long>(report.file_grown),
        report.writer_cpu_seconds);
  }
  // Standard output is a pipe in the child and so fully buffered; the flush sends the line now.
  std::fflush(stdout);
}

// The order of the readings matters: the life's peak is read before the reset wipes it, and the
// resident size after the reset is the base of the step's peak. With a peak of 80 MB before the
// reset, 50 MB resident and a step that reaches 70 MB, peak_above is 20 MB and process_peak stays
// 80 MB.
ChildReport measure_child(const std::function<std::optional<std::string>()>& step) {
  ChildReport report;
  const std::uint64_t life_before = peak_resident_since_reset();
  reset_peak_resident();
  const std::uint64_t before = resident_bytes();
  const double cpu_before = process_cpu_seconds();
  const std::uint64_t file_before = resident_file_bytes();
  const auto start = std::chrono::steady_clock::now();
  report.error = step();
  report.wall_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  report.cpu_seconds = process_cpu_seconds() - cpu_before;
  const std::uint64_t file_after = resident_file_bytes();
  // The counts are unsigned, so a shrink over the step is reported as 0 instead of wrapping round.
  report.file_grown = file_after > file_before ? file_after - file_before : 0;
  const std::uint64_t peak = peak_resident_since_reset();
  report.peak_above = peak > before ? peak - before : 0;
  report.process_peak = std::max(life_before, peak);
  return report;
}

std::optional<std::string> run_child(const std::vector<std::string>& args, ChildPeaks& peaks) {
  int out[2];
  // Both ends close at the exec; the copy dup2 makes on standard output does not carry the flag,
  // so it stays open in the child.
  if (::pipe2(out, O_CLOEXEC) != 0) return "no pipe for the child";
  // Built before the fork, so that the forked child only has to call dup2, execv and _exit.
  std::vector<const char*> argv = {"/proc/self/exe"};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return "the child did not start";
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::execv("/proc/self/exe", const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  unsigned long long above = 0;
  unsigned long long process = 0;
  double cpu = 0;
  double wall = 0;
  unsigned long long file_grown = 0;
  double writer_cpu = 0;
  // `peaks` is written only when all six fields are read. An "error ..." line matches none of
  // them, and empty output, as after a failed exec, falls through to the last answer.
  if (std::sscanf(text.c_str(),
                  "peak_above %llu process_peak %llu cpu_seconds %lf wall_seconds %lf file_grown "
                  "%llu writer_cpu_seconds %lf",
                  &above, &process, &cpu, &wall, &file_grown, &writer_cpu) == 6) {
    peaks.above_ready = above;
    peaks.process = process;
    peaks.cpu_seconds = cpu;
    peaks.wall_seconds = wall;
    peaks.file_grown = file_grown;
    peaks.writer_cpu_seconds = writer_cpu;
    return std::nullopt;
  }
  if (text.rfind("error ", 0) == 0) return text.substr(6);
  return "the child ended without a report";
}

// On failure error_ is set and app_ stays empty, so check error() before calling app().
ChildApp::ChildApp(const std::string& base_url, const std::filesystem::path& folder) {
  auto client = api::ApiClient::create(base_url);
  if (!client) {
    error_ = client.error().chain();
    return;
  }
  app::AppServices services;
  services.state = state_;
  services.api = *client;
  services.clock = &clock_;
  services.stores = std::make_shared<shell::StoreRegistry>(folder / "data");
  services.keychain = std::make_shared<keychain::MemoryKeychain>();
  auto system = std::make_shared<platform::fileprovider::RecordingFileProviderSystem>();
  system->set_registered(true);
  services.domain.system = system;
  services.domain.runner = std::make_shared<platform::process::RecordingProcessRunner>();
  services.domain.executable = folder / "Kestro.app/Contents/MacOS/kestro-desktop";
  services.package_version = "1.2.3";
  services.events = std::make_shared<app::RecordingEventSink>();
  auto made = app::AppHandle::create(std::move(services));
  if (!made) {
    error_ = made.error().chain();
    return;
  }
  app_.emplace(*made);
}

// Cancels and stops the timers first, then waits at most 20 seconds for the tasks, while state_
// and app_ still exist.
ChildApp::~ChildApp() {
  if (!app_) return;
  app_->shutdown_token().cancel();
  state_->stop_all_timers();
  (void)app_->tasks().wait_until_idle(std::chrono::seconds(20));
}

}  // namespace kestro::bench
