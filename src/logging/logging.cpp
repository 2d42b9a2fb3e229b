/*
 * Builds the program's logger from two layers, a filtered one that queues lines for the daily file
 * and an unfiltered one for standard output, and takes it down again. One shared filter object
 * links the parts: the file layer consults it, the returned handle replaces its content, and a
 * list of weak pointers records which handles belong to an installed logger. That list and the
 * process-wide cell each have their own mutex; `init_logging` takes the cell's first and the
 * list's inside it, so code holding the list's mutex must not call `init_logging`.
 */
#include "logging/logging.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "core/log/fd_line_writer.h"
#include "core/log/json_sink.h"

namespace kestro::logging {
namespace {

// The filters of the loggers installed now; `apply_log_level` refuses any other handle.
std::mutex installed_mutex;
// Weak, so that an entry does not keep the filter of a logger that is gone alive.
std::vector<std::weak_ptr<log::ReloadableFilter>> installed_filters;

void mark_installed(const LogReloadHandle& handle) {
  std::lock_guard lock(installed_mutex);
  installed_filters.push_back(handle);
}

void mark_uninstalled(const LogReloadHandle& handle) {
  std::lock_guard lock(installed_mutex);
  std::erase_if(installed_filters, [&](const std::weak_ptr<log::ReloadableFilter>& entry) {
    const auto locked = entry.lock();
    // Sweeps out expired entries along with the handle's own.
    return !locked || locked == handle;
  });
}

// An explicit `env_filter` wins over the environment, and the environment over the default. A
// variable that is set but empty still counts as text and so displaces the default.
log::LevelFilter initial_file_filter(const LoggingOptions& options) {
  std::optional<std::string> text = options.env_filter;
  if (!text && options.read_environment) {
    if (const char* value = std::getenv(std::string(kLogFilterVariable).c_str())) text = value;
  }
  if (text) return build_level_filter(*text);
  return build_level_filter(kDefaultFileDirective);
}

// The process-wide cell of `init_logging`.
std::mutex cell_mutex;
// Callers hold `cell_mutex` for as long as they use the result; the static's own initialization
// guards only the creation of the pointer.
std::unique_ptr<InstalledLogging>* cell() {
  // Never destroyed: the logger stays installed until the process ends.
  static auto* installed = new std::unique_ptr<InstalledLogging>();
  return installed;
}

}  // namespace

std::filesystem::path fallback_log_folder() {
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (ec || temp.empty()) temp = "/tmp";
  return temp / kFallbackLogFolderName;
}

std::filesystem::path log_folder_or_fallback(const Result<std::filesystem::path>& app_log_dir) {
  return app_log_dir ? *app_log_dir : fallback_log_folder();
}

log::LevelFilter build_level_filter(std::string_view directive) {
  return log::LevelFilter::parse(directive);
}

InstalledLogging::InstalledLogging(LogReloadHandle handle,
                                   std::shared_ptr<log::QueuedLineWriter> file_writer,
                                   log::LayerId file_layer, log::LayerId stdout_layer)
    : handle_(std::move(handle)),
      file_writer_(std::move(file_writer)),
      file_layer_(file_layer),
      stdout_layer_(stdout_layer) {}

InstalledLogging::~InstalledLogging() { uninstall(); }

void InstalledLogging::flush() const { file_writer_->flush(); }

// The order matters: with the layers out first, the final flush covers the last lines they queued.
// The flag makes a second call do nothing, so the destructor may follow an explicit call.
void InstalledLogging::uninstall() {
  if (!installed_) return;
  installed_ = false;
  log::remove_layer(file_layer_);
  log::remove_layer(stdout_layer_);
  mark_uninstalled(handle_);
  file_writer_->flush();
}

Result<std::unique_ptr<InstalledLogging>> install_logging(const std::filesystem::path& folder,
                                                          LoggingOptions options) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // The second test catches a path that exists as something other than a folder when no error was
  // reported; `ec` then has no message to offer, hence the fixed text.
  if (ec || !std::filesystem::is_directory(folder)) {
    Error cause(ec ? ec.message() : std::string("not a directory"));
    return fail(std::move(cause).context(
        fmt::format("Failed to create log directory: {}", folder.string())));
  }
  auto daily = DailyFileWriter::create(folder, std::string(kLogFilePrefix),
                                       std::string(kLogFileSuffix), options.now);
  if (!daily) {
    return fail(std::move(daily).error().context(
        fmt::format("Failed to create rolling file appender in {}", folder.string())));
  }
  auto queued = std::make_shared<log::QueuedLineWriter>(*daily);
  // This same object goes into the file layer and out as the handle; a copy in either place would
  // cut `reload` off from the file log.
  auto handle = std::make_shared<log::ReloadableFilter>(initial_file_filter(options));
  std::shared_ptr<log::LineWriter> stdout_writer =
      options.stdout_writer ? options.stdout_writer
                            : std::make_shared<log::FdLineWriter>(STDOUT_FILENO);

  // Recorded before the layers go in, so the handle is already accepted by the time the first
  // event can pass through them.
  mark_installed(handle);
  const log::LayerId file_layer = log::add_layer(log::Layer{
      std::make_shared<log::JsonSink>(queued, log::JsonLineOptions{.thread_id = true}), handle});
  // The null filter is what lets every event through to this layer.
  const log::LayerId stdout_layer = log::add_layer(log::Layer{
      std::make_shared<log::JsonSink>(stdout_writer, log::JsonLineOptions{.thread_id = false}),
      nullptr});
  return std::make_unique<InstalledLogging>(handle, queued, file_layer, stdout_layer);
}

Result<LogReloadHandle> init_logging(const std::filesystem::path& folder) {
  // Held across the whole installation, so two threads making the first call together cannot both
  // install a logger.
  std::lock_guard lock(cell_mutex);
  if (*cell()) {
    std::fputs("Logging already initialized, returning cached reload handle\n", stdout);
    std::fflush(stdout);
    // `folder` is ignored here: the logger keeps writing to the folder of the first successful
    // call.
    return (*cell())->handle();
  }
  // A failure returns with the cell still empty, so a later call tries again.
  KESTRO_ASSIGN_OR_RETURN(auto installed, install_logging(folder));
  // Copied out before the move below leaves `installed` null.
  LogReloadHandle handle = installed->handle();
  *cell() = std::move(installed);
  return handle;
}

LogReloadHandle detached_reload_handle() {
  return std::make_shared<log::ReloadableFilter>(build_level_filter("error"));
}

bool is_installed(const LogReloadHandle& handle) {
  // An expired entry locks to a null pointer, which would compare equal to a null handle, so null
  // is refused before the search.
  if (!handle) return false;
  std::lock_guard lock(installed_mutex);
  for (const auto& entry : installed_filters) {
    if (entry.lock() == handle) return true;
  }
  return false;
}

}  // namespace kestro::logging
