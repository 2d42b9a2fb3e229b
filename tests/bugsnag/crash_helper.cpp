// A small program that installs the crash hook and then crashes as asked, for the crash tests:
//   crash_helper <mode> <log folder>
// Modes: "main" (a panic on the main thread, which ends the process), "task" (a panic in a
// background task; the program goes on and exits 0), "number" (a thrown number on the main
// thread), "two-tasks" (two background tasks panic at the same moment; exits 0), "none"
// (installs the hook and exits 0).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <thread>

#include "app/background_tasks.h"
#include "bugsnag/crash_report.h"
#include "core/error/panic.h"
#include "core/runtime/thread.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: crash_helper <mode> <log folder>\n");
    return 2;
  }
  const std::string_view mode = argv[1];
  kestro::bugsnag::CrashReportConfig config;
  config.log_folder = argv[2];
  config.api_key = "0123456789abcdef0123456789abcdef";
  config.app_version = "0.3.3";
  config.os_version = "12.5";
  config.notifier_url = "https://kestro.example";
  // Handlers installed before the hook, which must still run after it.
  kestro::runtime::set_task_failure_sink([](const kestro::runtime::TaskFailure& failure) {
    std::printf("earlier sink: %s\n", failure.message.c_str());
    std::fflush(stdout);
  });
  std::set_terminate([] {
    std::fprintf(stderr, "earlier terminate handler\n");
    std::abort();
  });
  kestro::bugsnag::install_crash_hook(config);

  if (mode == "main") kestro::panic("main thread gave up");
  if (mode == "number") throw 42;
  if (mode == "task" || mode == "two-tasks") {
    auto tasks = kestro::app::BackgroundTasks::create();
    const int count = mode == "task" ? 1 : 2;
    std::atomic<int> ready{0};
    for (int i = 0; i < count; ++i) {
      auto spawned = tasks->spawn("worker", [&ready, count, i] {
        ++ready;
        while (ready.load() < count) std::this_thread::yield();
        kestro::panic("task " + std::to_string(i) + " gave up");
      });
      if (!spawned) return 3;
    }
    if (!tasks->wait_until_idle(std::chrono::seconds(30))) return 4;
    std::printf("survived\n");
    return 0;
  }
  return mode == "none" ? 0 : 2;
}
