// The application's logger: JSON lines to a daily file in the log folder, filtered by a level
// filter that can be replaced at run time, and every event unfiltered to standard output.
//
//   auto folder = log_folder_or_fallback(app.app_log_dir());
//   Result<LogReloadHandle> handle = init_logging(folder);   // once, at start
//   apply_log_level(*handle, "debug");                        // any time later
//
// The file layer writes through a queue of at most 128,000 lines to one writer thread (a line
// that does not fit is dropped; the logging thread never waits for the disk); its lines carry
// "threadId". The standard-output layer writes on the logging thread, without "threadId".
// The file filter starts from the environment variable KESTRO_LOG (comma-separated
// "target=level" directives; unreadable ones are dropped) or, without it, from
// "kestro_desktop=info", which covers every target of the program and nothing else.
//
// `init_logging` installs the logger once per process and keeps its handle in a process-wide
// cell; a second call prints "Logging already initialized, returning cached reload handle" on
// standard output and answers the same handle. `install_logging` is the same set-up without
// the cell, with its outputs given by the caller (the tests install and remove it).
//
// Threads: every function may be called from any thread. Failure: errors as described per
// function; logging itself never fails its callers.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/error.h"
#include "core/log/dispatcher.h"
#include "core/log/level_filter.h"
#include "core/log/queued_line_writer.h"
#include "core/log/reloadable_filter.h"
#include "core/log/sink.h"
#include "logging/daily_file_writer.h"

namespace kestro::logging {

// The handle through which the file log's filter is replaced (the application state's first
// part holds it).
using LogReloadHandle = std::shared_ptr<log::ReloadableFilter>;

inline constexpr std::string_view kLogFilterVariable = "KESTRO_LOG";
inline constexpr std::string_view kDefaultFileDirective = "kestro_desktop=info";
inline constexpr std::string_view kLogFilePrefix = "kestro";
inline constexpr std::string_view kLogFileSuffix = "log";
inline constexpr std::string_view kFallbackLogFolderName = "kestro-logs";
// The directive prefix: the package name "kestro-desktop" with "-" replaced by "_".
inline constexpr std::string_view kOwnDirectiveTarget = "kestro_desktop";

// "kestro-logs" in the temporary folder ($TMPDIR, else /tmp).
std::filesystem::path fallback_log_folder();
// The application's log folder, or the fallback when it could not be determined.
std::filesystem::path log_folder_or_fallback(const Result<std::filesystem::path>& app_log_dir);

// Directives in their text form; unreadable ones are dropped silently.
log::LevelFilter build_level_filter(std::string_view directive);

struct LoggingOptions {
  // None: standard output (file descriptor 1).
  std::shared_ptr<log::LineWriter> stdout_writer;
  // None: the system clock (the file writer asks it for the day of each line).
  DailyFileWriter::Now now;
  // None: read KESTRO_LOG from the environment.
  std::optional<std::string> env_filter;
  bool read_environment = true;
};

// One installed logger.
class InstalledLogging {
 public:
  ~InstalledLogging();
  InstalledLogging(const InstalledLogging&) = delete;
  InstalledLogging& operator=(const InstalledLogging&) = delete;

  const LogReloadHandle& handle() const { return handle_; }
  // Waits until every line queued so far is in the file.
  void flush() const;
  // Takes both layers out of the process's logger; `apply_log_level` then fails for the handle.
  void uninstall();

  InstalledLogging(LogReloadHandle handle, std::shared_ptr<log::QueuedLineWriter> file_writer,
                   log::LayerId file_layer, log::LayerId stdout_layer);

 private:
  LogReloadHandle handle_;
  std::shared_ptr<log::QueuedLineWriter> file_writer_;
  log::LayerId file_layer_;
  log::LayerId stdout_layer_;
  bool installed_ = true;
};

// Creates the folder (and its parents), the daily file writer and both layers. Errors:
// "Failed to create log directory: <folder>", "Failed to create rolling file appender in
// <folder>", each with the system's reason as its source.
Result<std::unique_ptr<InstalledLogging>> install_logging(const std::filesystem::path& folder,
                                                          LoggingOptions options = {});

// The process's logger (see above).
Result<LogReloadHandle> init_logging(const std::filesystem::path& folder);

// The handle made when logging could not be set up: the filter "error", installed nowhere, so
// that every `apply_log_level` on it fails.
LogReloadHandle detached_reload_handle();

// Whether `handle` belongs to a logger that is installed.
bool is_installed(const LogReloadHandle& handle);

}  // namespace kestro::logging
