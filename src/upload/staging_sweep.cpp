#include "upload/staging_sweep.h"

#include <sys/stat.h>

#include <set>
#include <string>
#include <system_error>

#include "core/log/log.h"
#include "db/records/load.h"
#include "db/records/projections.h"
#include "db/statements/upload_jobs.h"
#include "upload/shared.h"

namespace kestro::upload {
namespace {

// When the entry itself (not a link's target) was last written.
std::optional<std::chrono::system_clock::time_point> written_at(const std::filesystem::path& p) {
  struct stat info {};
  if (::lstat(p.c_str(), &info) != 0) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::seconds(info.st_mtim.tv_sec) +
                                               std::chrono::nanoseconds(info.st_mtim.tv_nsec));
}

}  // namespace

void sweep_unnamed_staged_files(const UploadProcessor& processor) {
  std::set<std::filesystem::path> named;
  {
    std::optional<db::PooledConnection> connection = processor.app.state().get_pooled_connection();
    if (!connection) return;
    Result<std::vector<std::string>> paths = db::load_all_records(
        **connection, db::select_upload_job_staged_paths(), db::decode_text_row);
    if (!paths) {
      // Without the list every staged file might be a job's: keep them all.
      KESTRO_LOG_ERROR(kProcessorTarget, "Failed to read the staged files of upload jobs",
                       log::field("error", paths.error()));
      return;
    }
    for (const std::string& path : *paths) {
      std::error_code ec;
      named.insert(std::filesystem::path(path).lexically_normal());
      named.insert(std::filesystem::weakly_canonical(path, ec));
    }
  }
  // The file times are the real clock's, whatever clock the application runs on.
  const auto cutoff = std::chrono::system_clock::now() - kStagedFileGrace;
  for (const std::filesystem::path& folder : processor.staging_folders) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
      const std::filesystem::path entry = it->path().lexically_normal();
      std::error_code kind_ec;
      if (it->symlink_status(kind_ec).type() == std::filesystem::file_type::directory) continue;
      std::error_code canonical_ec;
      if (named.contains(entry) ||
          named.contains(std::filesystem::weakly_canonical(entry, canonical_ec))) {
        continue;
      }
      const auto written = written_at(entry);
      if (!written || *written > cutoff) continue;
      std::error_code removed_ec;
      if (std::filesystem::remove(entry, removed_ec)) {
        KESTRO_LOG_INFO(kProcessorTarget, "Removed a staged file no upload job names",
                        log::field("path", entry.string()));
      } else if (removed_ec) {
        KESTRO_LOG_WARN(kProcessorTarget, "Failed to remove a staged file no upload job names",
                        log::field("path", entry.string()),
                        log::field("error", removed_ec.message()));
      }
    }
  }
}

}  // namespace kestro::upload
