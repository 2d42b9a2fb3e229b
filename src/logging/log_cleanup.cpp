/*
 * Deletes ".log" files whose last change lies further back than `kLogFileMaxAge`. It is a
 * best-effort pass over one folder, without its subfolders: an error ends the pass quietly, and
 * the files left over wait for the next call.
 */
#include "logging/log_cleanup.h"

#include <sys/stat.h>

#include <system_error>

#include "core/log/log.h"
#include "logging/log_level.h"

namespace kestro::logging {

void cleanup_old_log_files(const std::filesystem::path& folder,
                           std::chrono::system_clock::time_point now) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const std::filesystem::path& path = it->path();
    // stat() follows links, as the clean-up does.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return;
    if (!S_ISREG(info.st_mode) || path.extension() != ".log") continue;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) +
            std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    // A file dated after `now`, for instance when the clock was set back, has no meaningful age
    // and is kept.
    if (modified > now) continue;
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - modified);
    // The age is cut to whole seconds, so a file less than one second past the limit still stays.
    if (age <= kLogFileMaxAge) continue;
    KESTRO_LOG_INFO(kLoggingTarget, "Deleting old log file", log::field("file", path));
    if (!std::filesystem::remove(path, ec) || ec) return;
  }
}

}  // namespace kestro::logging
