/*
 * Saves the staged bytes of a failed upload in a folder the user can open and announces the name
 * used. `keep_unsent_contents` checks and opens the staged copy, then passes its descriptor to
 * `copy_into`, which finds a free name and writes relative to an opened folder. When no copy can
 * be made the result is empty; the staged copy itself is left in place either way.
 */
#include "upload/recovered_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/log/log.h"
#include "jobs/upload/staging.h"
#include "upload/insert.h"

namespace kestro::upload {
namespace {

constexpr int kMostNames = 1000;

// Closes its descriptor on every way out of a scope. Copying is deleted because two owners would
// close the same number twice.
struct Fd {
  int fd = -1;
  explicit Fd(int value) : fd(value) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads errno itself, so call it straight after the failed system call.
std::string os_error(std::string_view what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

// One plain name out of the row's text: its last component, never "", "." or "..".
std::string plain_name(std::string_view file_name) {
  // Without a slash, npos + 1 wraps to 0 and the whole text is kept; "a/b.txt" gives "b.txt".
  std::string name(file_name.substr(file_name.find_last_of('/') + 1));
  // A NUL would end the name early at `c_str()`, so the file made would differ from the name
  // reported. Removing it before the checks below also catches a "." or ".." that had a NUL in it.
  std::erase(name, '\0');
  if (name.empty() || name == "." || name == "..") return "Recovered file";
  return name;
}

// The recovered-files folder opened as a folder of this user (made when missing).
Result<int> open_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  // The error code is not looked at: if the parent is still missing, the mkdir below fails and
  // reports it.
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(os_error(fmt::format("Failed to create {}", folder.string())));
  }
  // EEXIST above also covers a plain file or a link of that name; these flags refuse both.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(os_error(fmt::format("Failed to open {}", folder.string())));
  struct stat st {};
  // The owner is read from the open descriptor, not the path, so the folder checked is the one
  // later written to.
  if (::fstat(fd, &st) != 0 || st.st_uid != ::getuid()) {
    ::close(fd);
    return fail(fmt::format("{} is not a folder of this user", folder.string()));
  }
  // The caller owns the descriptor and must close it.
  return fd;
}

// Copies from the current position of `from`, so that descriptor must still be at its start.
// `copy_into` calls this at most once, since either outcome returns.
Status copy_all(int from, int to) {
  std::vector<char> block(256 * 1024);
  while (true) {
    const ssize_t n = ::read(from, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error("Failed to read the staged copy"));
    if (n == 0) break;
    // One write may take only part of the block: if 60 of 100 bytes are accepted, the next starts
    // at byte 60 with 40 left.
    for (ssize_t written = 0; written < n;) {
      const ssize_t w = ::write(to, block.data() + written, static_cast<std::size_t>(n - written));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(os_error("Failed to write the recovered copy"));
      written += w;
    }
  }
  // Success is reported only after the data is flushed, so a write error that surfaces late still
  // fails the copy.
  if (::fsync(to) != 0) return fail(os_error("Failed to write the recovered copy"));
  return ok();
}

// Copies `staged` into the folder under the first free form of `name`; answers the name used.
Result<std::string> copy_into(const std::filesystem::path& folder, int staged,
                              const std::string& name) {
  KESTRO_ASSIGN_OR_RETURN(const int dir_fd, open_folder(folder));
  Fd dir(dir_fd);
  // The plain name is tried first and numbering starts at 2: "a.txt", "a (2).txt", up to "a
  // (1000).txt".
  for (int n = 1; n <= kMostNames; ++n) {
    const std::string candidate = n == 1 ? name : conflict_file_name(name, n);
    // O_EXCL makes the test for a free name and the creation one step, so an existing file is
    // never overwritten, even if it appears between two tries.
    Fd out(::openat(dir.fd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0600));
    if (out.fd < 0 && errno == EEXIST) continue;
    if (out.fd < 0) return fail(os_error(fmt::format("Failed to create {}", candidate)));
    if (Status copied = copy_all(staged, out.fd); !copied) {
      (void)::unlinkat(dir.fd, candidate.c_str(), 0);  // a part copy is no copy
      return fail(copied.error());
    }
    return candidate;
  }
  return fail(fmt::format("No free name for {} in {}", name, folder.string()));
}

}  // namespace

std::optional<std::filesystem::path> default_recovered_folder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home != '/') return std::nullopt;
  return std::filesystem::path(home) / "Library" / "CloudStorage" / kRecoveredFolderName;
}

std::optional<std::filesystem::path> keep_unsent_contents(const UploadProcessor& processor,
                                                          const db::UploadJobRow& job) {
  if (processor.recovered_folder.empty()) return std::nullopt;
  // The path comes from the shared database: only a staged copy is ever read.
  if (!check_staged_path(job.temp_file_path, processor.staging_folders)) return std::nullopt;
  Fd staged(::open(job.temp_file_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (staged.fd < 0) return std::nullopt;  // nothing left to keep

  const std::string name = plain_name(job.file_name);
  Result<std::string> kept = copy_into(processor.recovered_folder, staged.fd, name);
  if (!kept) {
    KESTRO_LOG_ERROR(kProcessorTarget, "Failed to keep the contents of an upload that failed",
                     log::field("job_id", job.id), log::field("error", kept.error()));
    return std::nullopt;
  }
  const std::filesystem::path copy = processor.recovered_folder / *kept;
  KESTRO_LOG_INFO(kProcessorTarget, "Kept the contents of an upload that failed",
                  log::field("job_id", job.id), log::field("path", copy.string()));
  const std::string text = fmt::format(
      "\u201c{}\u201d could not be sent to Kestro. A copy is in \u201c{}\u201d as "
      "\u201c{}\u201d.",
      name, kRecoveredFolderName, *kept);
  // The copy already exists at this point, so a failed notification is only logged and the path is
  // still returned.
  if (Status shown = processor.app.notify(kRecoveredNotificationTitle, text); !shown) {
    KESTRO_LOG_WARN(kProcessorTarget, "Failed to notify about a recovered file",
                    log::field("job_id", job.id), log::field("error", shown.error()));
  }
  return copy;
}

}  // namespace kestro::upload
