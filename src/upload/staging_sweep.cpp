#include "upload/staging_sweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "core/log/log.h"
#include "db/records/load.h"
#include "db/records/projections.h"
#include "db/statements/upload_jobs.h"
#include "upload/shared.h"

namespace kestro::upload {
namespace {

namespace fs = std::filesystem;

// The staging folder itself, opened without following a link in its place: everything the
// sweep removes is then an entry of that very folder, whatever is renamed meanwhile.
class StagingFolder {
 public:
  explicit StagingFolder(const fs::path& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)),
        error_(fd_ < 0 ? errno : 0) {}
  ~StagingFolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;

  int fd() const { return fd_; }
  int error() const { return error_; }

  // The names of the folder's entries ("." and ".." left out); empty when it cannot be read.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    const int listing = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return out;
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
      ::close(listing);
      return out;
    }
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") out.emplace_back(name);
    }
    ::closedir(dir);
    return out;
  }

 private:
  int fd_;
  int error_;
};

std::chrono::system_clock::time_point modified(const struct stat& info) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(info.st_mtim.tv_sec) +
                                               std::chrono::nanoseconds(info.st_mtim.tv_nsec));
}

// The staged paths that jobs name, as written and with their links resolved: a job may reach
// the staging folder through a link.
std::optional<std::set<fs::path>> named_staged_paths(const UploadProcessor& processor) {
  std::optional<db::PooledConnection> connection = processor.app.state().get_pooled_connection();
  if (!connection) return std::nullopt;
  Result<std::vector<std::string>> paths =
      db::load_all_records(**connection, db::select_upload_job_staged_paths(), db::decode_text_row);
  if (!paths) {
    // Without the list every staged file might be a job's: keep them all.
    KESTRO_LOG_ERROR(kProcessorTarget, "Failed to read the staged files of upload jobs",
                     log::field("error", paths.error()));
    return std::nullopt;
  }
  std::set<fs::path> named;
  for (const std::string& path : *paths) {
    std::error_code ec;
    named.insert(fs::path(path).lexically_normal());
    named.insert(fs::weakly_canonical(path, ec));
  }
  return named;
}

void sweep_folder(const fs::path& path, const std::set<fs::path>& named,
                  std::chrono::system_clock::time_point cutoff) {
  const StagingFolder folder(path);
  if (folder.fd() < 0) {
    // With O_DIRECTORY a link in the folder's place fails as "not a folder".
    struct stat info {};
    if (folder.error() == ELOOP || (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode))) {
      KESTRO_LOG_WARN(kProcessorTarget, "Staging folder is a symbolic link, not swept",
                      log::field("path", path.string()));
    }
    return;  // missing (nothing was staged there yet) or not a folder
  }
  std::error_code canonical_ec;
  const fs::path resolved = fs::weakly_canonical(path, canonical_ec);
  for (const std::string& name : folder.names()) {
    struct stat info {};
    if (::fstatat(folder.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(info.st_mode)) continue;
    const fs::path entry = (path / name).lexically_normal();
    if (named.contains(entry) || (!canonical_ec && named.contains(resolved / name))) continue;
    if (modified(info) > cutoff) continue;
    // A link is removed as a link; what it names is never touched.
    if (::unlinkat(folder.fd(), name.c_str(), 0) == 0) {
      KESTRO_LOG_INFO(kProcessorTarget, "Removed a staged file no upload job names",
                      log::field("path", entry.string()));
    } else if (errno != ENOENT) {
      KESTRO_LOG_WARN(kProcessorTarget, "Failed to remove a staged file no upload job names",
                      log::field("path", entry.string()),
                      log::field("error", std::string(std::strerror(errno))));
    }
  }
}

}  // namespace

void sweep_unnamed_staged_files(const UploadProcessor& processor) {
  const std::optional<std::set<fs::path>> named = named_staged_paths(processor);
  if (!named) return;
  // The file times are the real clock's, whatever clock the application runs on.
  const auto cutoff = std::chrono::system_clock::now() - kStagedFileGrace;
  for (const fs::path& folder : processor.staging_folders) sweep_folder(folder, *named, cutoff);
}

}  // namespace kestro::upload
