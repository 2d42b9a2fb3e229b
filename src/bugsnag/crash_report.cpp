/*
 * Turns an escaping exception into a crash report file. Both hooks, on_terminate and
 * on_task_failure, call record_current_crash, which describes the exception being handled and
 * passes it to record_panic_crash_report; that gathers the backtrace and recent log lines, builds
 * the payload and writes it. A null g_config means that no hook is installed, and then nothing is
 * written. The handlers found at installation are kept in globals and called after the report.
 */
#include "bugsnag/crash_report.h"

#include <execinfo.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include "bugsnag/recent_log_lines.h"
#include "core/error/panic.h"
#include "core/runtime/thread.h"
#include "path/owner_only.h"

namespace kestro::bugsnag {
namespace {

// Set once, never freed: a crash may be reported until the very end of the process.
std::atomic<const CrashReportConfig*> g_config{nullptr};
std::terminate_handler g_previous_terminate = nullptr;
runtime::TaskFailureSink* g_previous_sink = nullptr;

// One report at a time; `t_in_hook` stops a crash inside the hook from recursing.
std::mutex& report_mutex() {
  // Allocated and never deleted, so that no static destructor takes the mutex away from a crash
  // late in shutdown.
  static auto* mutex = new std::mutex();
  return *mutex;
}
// One flag per thread: a crash on a second thread is not skipped but waits for the mutex.
thread_local bool t_in_hook = false;

class InHook {
 public:
  InHook() { t_in_hook = true; }
  ~InHook() { t_in_hook = false; }
};

// The catch-all is needed because the function is noexcept: an exception leaving it would call
// std::terminate again. The guard clears the flag on return, so a later task failure on the same
// thread is recorded too.
void record_current_crash() noexcept {
  if (t_in_hook) return;
  InHook guard;
  try {
    record_panic_crash_report(current_crash_info());
  } catch (...) {
    // Silent, as every failure inside the hook.
  }
}

[[noreturn]] void on_terminate() noexcept {
  record_current_crash();
  // The abort covers both the lack of an earlier handler and one that returns.
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

void on_task_failure(const runtime::TaskFailure& failure) {
  record_current_crash();
  // Two tests, because the pointer may be null and the saved sink may itself be empty.
  if (g_previous_sink != nullptr && *g_previous_sink) (*g_previous_sink)(failure);
}

}  // namespace

CrashInfo current_crash_info() {
  CrashInfo crash;
  std::exception_ptr current = std::current_exception();
  if (!current) return crash;
  // Rethrowing lets the catch clauses sort the exception by type. The last one leaves the message
  // unset, which build_crash_payload replaces with kUnknownPanicMessage.
  try {
    std::rethrow_exception(current);
  } catch (const Panic& panic) {
    crash.message = panic.message();
    crash.file = panic.location().file_name();
    crash.line = panic.location().line();
    crash.column = panic.location().column();
  } catch (const std::exception& e) {
    crash.message = e.what();
  } catch (...) {
  }
  return crash;
}

std::string capture_backtrace() {
  void* frames[128];
  const int count = ::backtrace(frames, 128);
  // backtrace_symbols returns a single malloc block, so one free releases all the strings. If it
  // returns null, the loop prints the raw frame addresses instead.
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, count),
                                                       &std::free);
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += fmt::format("{:>4}: ", i);
    out += symbols ? symbols.get()[i] : fmt::format("{}", frames[i]);
    out += '\n';
  }
  return out;
}

Payload build_crash_payload(const CrashReportConfig& config, const CrashInfo& crash,
                            std::string backtrace, std::vector<std::string> recent_lines) {
  const std::string location = fmt::format("{}:{}", crash.file, crash.line);
  json::Value lines = json::Value::array();
  for (std::string& line : recent_lines) lines.push(std::move(line));
  json::Value logs = json::Value::object();
  logs.add("recentLines", std::move(lines));
  json::Value panic = json::Value::object();
  panic.add("backtrace", std::move(backtrace));
  panic.add("location", location);
  json::Value meta = json::Value::object();
  meta.add("logs", std::move(logs));
  meta.add("panic", std::move(panic));

  Event event;
  event.exceptions.push_back(Exception{"Panic",
                                       crash.message.value_or(std::string(kUnknownPanicMessage)),
                                       {StackFrame{crash.file, "panic", crash.line}}});
  event.severity = "error";
  event.severity_reason.type = "unhandledPanic";
  event.app = App{config.app_version, config.release_stage};
  event.device = Device{std::string(kOsName), config.os_version, std::nullopt};
  event.meta_data = std::move(meta);
  event.unhandled = true;
  event.context = "Panic at " + location;
  Payload payload;
  payload.api_key = config.api_key;
  payload.payload_version = std::string(kPayloadVersion);
  payload.notifier = Notifier{std::string(kNotifierName), config.app_version, config.notifier_url};
  payload.events.push_back(std::move(event));
  return payload;
}

void install_crash_hook(CrashReportConfig config) {
  const CrashReportConfig* expected = nullptr;
  // The copy is complete before the exchange publishes it, so a thread that sees a non-null
  // g_config sees whole settings.
  auto* kept = new CrashReportConfig(std::move(config));
  if (!g_config.compare_exchange_strong(expected, kept)) {
    delete kept;  // the first settings stay
    return;
  }
  g_previous_terminate = std::set_terminate(&on_terminate);
  // The current sink is copied before it is replaced. In the other order on_task_failure would be
  // saved as its own predecessor and call itself without end.
  g_previous_sink = new runtime::TaskFailureSink(runtime::task_failure_sink());
  runtime::set_task_failure_sink(&on_task_failure);
}

void record_panic_crash_report(const CrashInfo& crash) {
  const CrashReportConfig* config = g_config.load();
  if (config == nullptr) return;
  std::lock_guard lock(report_mutex());
  Payload payload = build_crash_payload(*config, crash, capture_backtrace(),
                                        collect_recent_log_lines(config->log_folder));
  auto bytes = serialize_bugsnag_payload(payload);
  if (!bytes) return;
  std::error_code ec;
  std::filesystem::create_directories(config->log_folder, ec);
  // A failed write is ignored: nothing can be done about it while crashing.
  const Status written =
      path::write_file_atomically(config->log_folder / kCrashReportFileName, *bytes);
  (void)written;
}

}  // namespace kestro::bugsnag
