#include "path/change_records.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include "core/log/fd_line_writer.h"
#include "core/log/log.h"

namespace kestro::path {
namespace {

constexpr std::string_view kProcessingSuffix = ".processing";
constexpr std::string_view kLockSuffix = ".lock";

std::string errno_text(int error) { return std::system_category().message(error); }

// An owned descriptor; closing it also releases a lock taken on it.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Never through a symbolic link: the files live in a folder shared with another executable, and
// a planted link must not make us append to, or read, a file elsewhere.
int open_retrying(const std::filesystem::path& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Opens the sidecar lock file. A symbolic link in its place is never followed; left there it
// would block every later append and claim, so it is removed (the link only, never its target)
// and a fresh lock file is made.
int open_lock_file(const std::filesystem::path& lock_path) {
  int fd = open_retrying(lock_path, O_RDWR | O_CREAT);
  if (fd >= 0 || errno != ELOOP) return fd;
  KESTRO_LOG_WARN(kChangeRecordsLogTarget, "Replaced symbolic link in place of change record lock",
                  log::field("file", lock_path.filename().string()));
  if (::unlink(lock_path.c_str()) != 0 && errno != ENOENT) {
    errno = ELOOP;
    return -1;
  }
  return open_retrying(lock_path, O_RDWR | O_CREAT);
}

// The sidecar lock of one line file, held until the result goes; or the errno of the failure.
Result<Fd> lock_line_file(const std::filesystem::path& container_dir, std::string_view file_name) {
  const std::filesystem::path lock_path =
      container_dir / (std::string(file_name) + std::string(kLockSuffix));
  Fd lock(open_lock_file(lock_path));
  if (lock.get() < 0) return fail(errno_text(errno));
  int locked;
  do {
    locked = ::flock(lock.get(), LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) return fail(errno_text(errno));
  return lock;
}

// True when the file is empty or its last byte is a line feed. A writer that was killed in the
// middle of a line (or a power cut) leaves a torn last line; the next line must not be glued
// onto it.
bool ends_with_line_feed(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_size == 0) return true;
  char last = '\n';
  ssize_t n;
  do {
    n = ::pread(fd, &last, 1, info.st_size - 1);
  } while (n < 0 && errno == EINTR);
  return n != 1 || last == '\n';
}

bool is_line_safe(std::string_view identifier) {
  return identifier.find_first_of("\r\n") == std::string_view::npos;
}

void append_lines(const std::filesystem::path& container_dir, std::string_view file_name,
                  std::span<const std::string_view> identifiers, std::string_view failure_message) {
  Result<Fd> lock = lock_line_file(container_dir, file_name);
  if (!lock) {
    KESTRO_LOG_WARN(kChangeRecordsLogTarget, failure_message,
                    log::field("error", lock.error().message()));
    return;
  }
  // Read and write: the last byte is read to find a torn line.
  Fd file(open_retrying(container_dir / file_name, O_RDWR | O_APPEND | O_CREAT));
  if (file.get() < 0) {
    KESTRO_LOG_WARN(kChangeRecordsLogTarget, failure_message,
                    log::field("error", errno_text(errno)));
    return;
  }
  // Under the lock no other writer appends, so the torn line is ended exactly once; what it
  // holds is left to the reader.
  if (!ends_with_line_feed(file.get())) (void)log::write_all_to_fd(file.get(), "\n");
  for (std::string_view identifier : identifiers) {
    if (!is_line_safe(identifier)) {
      // Never log the identifier itself: it is malformed and could forge log lines too.
      KESTRO_LOG_WARN(kChangeRecordsLogTarget,
                      "Skipped identifier with a line break in change record",
                      log::field("file", file_name));
      continue;
    }
    std::string line(identifier);
    line += '\n';
    // A failed write loses only this line; the next identifier is still tried.
    (void)log::write_all_to_fd(file.get(), line);
  }
  // The lines are already in the file for the reader; the sync is for a crash, so a failure
  // here is ignored.
  (void)::fsync(file.get());
}

void append_list(const std::filesystem::path& container_dir, std::string_view file_name,
                 std::span<const std::string> identifiers, std::string_view failure_message) {
  if (identifiers.empty()) return;
  std::vector<std::string_view> views(identifiers.begin(), identifiers.end());
  append_lines(container_dir, file_name, views, failure_message);
}

// The lines of `path`, or none when it does not exist; or the read error.
Result<std::optional<std::vector<std::string>>> read_lines(const std::filesystem::path& path) {
  Fd file(open_retrying(path, O_RDONLY));
  if (file.get() < 0) {
    if (errno == ENOENT) return std::optional<std::vector<std::string>>();
    if (errno == ELOOP) {
      // Not written by us: dropped like an empty file, so it cannot block later claims.
      KESTRO_LOG_WARN(kChangeRecordsLogTarget, "Ignored symbolic link in place of change record",
                      log::field("file", path.filename().string()));
      return std::optional<std::vector<std::string>>(std::vector<std::string>());
    }
    return fail(fmt::format("cannot open {}: {}", path.filename().string(), errno_text(errno)));
  }
  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("cannot read {}: {}", path.filename().string(), errno_text(errno)));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    if (end > start) lines.emplace_back(content, start, end - start);
    start = end + 1;
  }
  return std::optional<std::vector<std::string>>(std::move(lines));
}

void remove_claimed(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::remove(path, error);
  if (error) {
    KESTRO_LOG_WARN(kChangeRecordsLogTarget, "Failed to remove claimed change record",
                    log::field("file", path.filename().string()),
                    log::field("error", error.message()));
  }
}

}  // namespace

void record_deleted_identifiers(const std::filesystem::path& container_dir,
                                std::span<const std::string> identifiers) {
  append_list(container_dir, kDeletedIdentifiersFile, identifiers,
              "Failed to record deleted identifiers");
}

void record_changed_containers(const std::filesystem::path& container_dir,
                               std::span<const std::string> identifiers) {
  append_list(container_dir, kChangedContainersFile, identifiers,
              "Failed to record changed containers");
}

void record_resolved_temp(const std::filesystem::path& container_dir, std::string_view identifier) {
  const std::string_view one[] = {identifier};
  append_lines(container_dir, kResolvedTempsFile, one, "Failed to record resolved temp ID");
}

Result<std::vector<std::string>> claim_line_file(const std::filesystem::path& container_dir,
                                                 std::string_view file_name) {
  Result<Fd> lock = lock_line_file(container_dir, file_name);
  if (!lock) {
    return fail(fmt::format("Failed to lock {}: {}", file_name, lock.error().message()));
  }
  const std::filesystem::path plain = container_dir / file_name;
  const std::filesystem::path claimed =
      container_dir / (std::string(file_name) + std::string(kProcessingSuffix));

  // A reader that stopped between its claim and the removal left its claim behind.
  KESTRO_ASSIGN_OR_RETURN(std::optional<std::vector<std::string>> leftover, read_lines(claimed));
  std::vector<std::string> lines;
  if (leftover) {
    lines = std::move(*leftover);
    // The lock keeps writers out, so the plain file is read where it is: renaming it now would
    // replace the leftover before its removal.
    KESTRO_ASSIGN_OR_RETURN(std::optional<std::vector<std::string>> fresh, read_lines(plain));
    if (fresh) {
      lines.insert(lines.end(), std::make_move_iterator(fresh->begin()),
                   std::make_move_iterator(fresh->end()));
      remove_claimed(plain);
    }
    remove_claimed(claimed);
    return lines;
  }

  std::error_code error;
  std::filesystem::rename(plain, claimed, error);
  if (error) {
    if (error == std::errc::no_such_file_or_directory) return lines;
    return fail(fmt::format("Failed to claim {}: {}", file_name, error.message()));
  }
  KESTRO_ASSIGN_OR_RETURN(std::optional<std::vector<std::string>> read, read_lines(claimed));
  if (read) lines = std::move(*read);
  remove_claimed(claimed);
  return lines;
}

}  // namespace kestro::path
