// Crash capture: the crash hook that writes the pending crash report "crash_report.json" in the
// log folder when the program crashes, on any thread.
//
// A crash is a `kestro::Panic` (core/error/panic.h) or any other exception that escapes: on a
// background task the task's runner catches it and the application goes on (the hook wraps the
// task failure sink of core/runtime/thread.h); anywhere else it ends in std::terminate (the
// hook wraps the terminate handler). The message is the panic's text or the exception's
// what(); an exception of another type (a thrown number) is "Unknown panic". The location is
// the panic's source file and line; other exceptions have none, and read "<unknown>" line 0.
//
// `install_crash_hook(config)` keeps the first configuration it is given for the life of the
// process (later ones are discarded), takes the handlers installed before it and installs its
// own, which call the earlier ones last, always. Crashes before it runs are not recorded.
//
// Writing the report: the payload (crash column of payload.h) is written as a temporary file in
// the log folder (mode 0600), flushed and renamed over "crash_report.json", so a reader finds
// the earlier report or the new one, whole. Crashes of several threads at once are written one
// after the other (the last one's report stays); a crash inside the hook itself is not
// recorded again but goes straight to the earlier handler. Every failure inside the hook is
// silent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bugsnag/payload.h"

namespace kestro::bugsnag {

inline constexpr std::string_view kCrashReportFileName = "crash_report.json";
inline constexpr std::string_view kUnknownPanicMessage = "Unknown panic";
inline constexpr std::string_view kUnknownLocationFile = "<unknown>";

struct CrashReportConfig {
  std::filesystem::path log_folder;
  std::string api_key;
  std::string app_version;
  std::string release_stage{kReleaseStage};
  std::string os_version;
  std::string notifier_url;
};

// What the hook knows of one crash.
struct CrashInfo {
  std::optional<std::string> message;  // none when the crash carries no text
  std::string file{kUnknownLocationFile};
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

// The crash of the exception being handled (call inside a catch block or a terminate handler);
// without one, an unknown panic at an unknown place.
CrashInfo current_crash_info();

// The report of one crash (pure).
Payload build_crash_payload(const CrashReportConfig& config, const CrashInfo& crash,
                            std::string backtrace, std::vector<std::string> recent_lines);

// The current thread's call stack as text, one frame a line.
std::string capture_backtrace();

void install_crash_hook(CrashReportConfig config);

// Writes the report of `crash` when the hook is installed (does not call the earlier handlers).
void record_panic_crash_report(const CrashInfo& crash);

}  // namespace kestro::bugsnag
