/*
 * Readies a folder to be mounted over and keeps programs' files from being hidden below the mount.
 * The calls go in order: prepare checks the folder and opens it, before_mount swaps in an empty
 * one just before mounting, and after_mount clears and seals what the mount now covers. All three
 * work through the one descriptor in fd_, which still reaches the covered folder when its path
 * leads to the mount. Each of them can move contents aside, and the destinations and the non-fatal
 * failures collect in the object.
 */
#include "platform/fileprovider/mount/mount_point.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "platform/fileprovider/mount/stale_mount.h"

namespace kestro::platform::fileprovider::mount {

namespace fs = std::filesystem;

namespace {

// Mode of the folder below the mount: its owner may list it and nothing else.
constexpr mode_t kSealedMode = 0500;
// Mode for the mount itself: the mount helper of a user who is not root wants to write there.
constexpr mode_t kMountingMode = 0700;

// Closes its descriptor at the end of the scope, so the early returns below need no cleanup of
// their own; -1 stands for none. release hands the descriptor to a new owner and leaves -1 behind,
// which prevents a second close.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::string os_reason() { return std::strerror(errno); }

// The names in the folder open at `fd` (never crossing a mount made over it since: "." of a
// descriptor is the folder itself). Answers 0 or the errno of the failure.
int entries_of(int fd, std::vector<std::string>& names) {
  // A new open has its own read position. A dup would share it with fd, and a second listing of
  // the same folder would start where the first one ended.
  const int copy = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return errno;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    // A failed fdopendir leaves the descriptor to the caller, and close may overwrite errno. After
    // a success closedir closes it.
    const int saved = errno;
    ::close(copy);
    return saved;
  }
  // readdir returns null both at the end and on an error, and only errno tells them apart, so it
  // is cleared before each call.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  const int saved = errno;
  ::closedir(dir);
  return saved;
}

std::string local_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  std::array<char, 32> text{};
  const std::size_t length = std::strftime(text.data(), text.size(), "%Y-%m-%d %H.%M.%S", &local);
  return std::string(text.data(), length);
}

// Opens the folder `name` in the folder `parent_fd`; refuses a link, a folder of another user
// or one on another file system than `device`.
Result<int> open_own_folder(int parent_fd, const std::string& name, const fs::path& shown,
                            dev_t device) {
  const int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("cannot open {}: {}", shown.string(), os_reason()));
  struct stat status {};
  // Checked through the descriptor rather than by name, so the folder that passes is the very one
  // returned, even if the name is changed meanwhile. The caller owns the returned descriptor.
  if (::fstat(fd, &status) != 0 || status.st_uid != ::geteuid() || status.st_dev != device) {
    ::close(fd);
    return fail(
        fmt::format("{} is not a folder of this user on the same file system", shown.string()));
  }
  return fd;
}

}  // namespace

// For a mount point /home/u/Files this gives "Recovered from Files". A path ending in a slash has
// an empty filename, so the path must come without one.
std::string recovered_folder_name(const fs::path& mount_point) {
  return "Recovered from " + mount_point.filename().string();
}

Result<MountPoint> MountPoint::prepare(const fs::path& folder) {
  // Comes first because a dead mount would make the lstat below fail with ENOTCONN, which is not
  // taken for a missing folder.
  KESTRO_TRY(detach_stale_mount(folder));
  struct stat status {};
  if (::lstat(folder.c_str(), &status) != 0) {
    if (errno != ENOENT)
      return fail(fmt::format("cannot read the folder {}: {}", folder.string(), os_reason()));
    std::error_code ec;
    fs::create_directories(folder.parent_path(), ec);
    if (ec) return fail(fmt::format("cannot create {}: {}", folder.string(), ec.message()));
    // EEXIST means that something else made the name since the first look. The second lstat then
    // reads whatever is there, and the checks below judge it like a folder found at the start.
    if (::mkdir(folder.c_str(), kMountingMode) != 0 && errno != EEXIST)
      return fail(fmt::format("cannot create {}: {}", folder.string(), os_reason()));
    if (::lstat(folder.c_str(), &status) != 0)
      return fail(fmt::format("cannot read the folder {}: {}", folder.string(), os_reason()));
  }
  // Every check reads and nothing changes before the folder is known to be the user's own.
  if (S_ISLNK(status.st_mode))
    return fail(
        fmt::format("the mount point {} is a symbolic link, not a folder", folder.string()));
  if (!S_ISDIR(status.st_mode))
    return fail(fmt::format("the mount point {} is not a folder", folder.string()));
  if (status.st_uid != ::geteuid())
    return fail(fmt::format("the mount point {} belongs to another user (uid {})", folder.string(),
                            status.st_uid));
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return fail(fmt::format("cannot open the folder {}: {}", folder.string(), os_reason()));
  // From here the object owns the descriptor, so every later failure return closes it.
  MountPoint point(folder, fd);
  // The folder may have been swapped between the look and the open.
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || opened.st_ino != status.st_ino || opened.st_dev != status.st_dev)
    return fail(fmt::format("the mount point {} changed while it was checked", folder.string()));
  if (Status moved = point.move_contents_aside(); !moved) {
    return fail(moved.error().context(
        fmt::format("the mount point {} is not empty and what it holds cannot be moved aside",
                    folder.string())));
  }
  return point;
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
MountPoint::MountPoint(MountPoint&& other) noexcept
    : folder_(std::move(other.folder_)),
      fd_(std::exchange(other.fd_, -1)),
      set_aside_(std::move(other.set_aside_)),
      problems_(std::move(other.problems_)) {}

MountPoint& MountPoint::operator=(MountPoint&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    folder_ = std::move(other.folder_);
    fd_ = std::exchange(other.fd_, -1);
    set_aside_ = std::move(other.set_aside_);
    problems_ = std::move(other.problems_);
  }
  return *this;
}

MountPoint::~MountPoint() {
  if (fd_ >= 0) ::close(fd_);
}

std::string fresh_folder_name(const fs::path& mount_point) {
  return "." + mount_point.filename().string() + ".fresh";
}

// Works in the order check, create, open, set mode, rename, so that until the rename succeeds the
// original folder keeps its name and fd_ still refers to it. The rename replaces a folder only
// while that folder is empty; otherwise it fails and the fresh folder is removed again.
Status MountPoint::replace_with_fresh_folder() {
  const fs::path parent = folder_.parent_path();
  const std::string name = folder_.filename().string();
  const Descriptor parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent_fd.get() < 0)
    return fail(fmt::format("cannot open the folder {}: {}", parent.string(), os_reason()));
  // The rename replaces whatever the name holds: it must still be the folder held.
  struct stat own {};
  struct stat named {};
  if (::fstat(fd_, &own) != 0 ||
      ::fstatat(parent_fd.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      named.st_ino != own.st_ino || named.st_dev != own.st_dev)
    return fail(fmt::format("the folder {} changed since it was checked", folder_.string()));
  const std::string fresh = fresh_folder_name(folder_);
  const fs::path shown = parent / fresh;
  // One left by a crash in the middle of this; removed only while empty.
  (void)::unlinkat(parent_fd.get(), fresh.c_str(), AT_REMOVEDIR);
  // A leftover that is not empty survives the removal above and makes this fail with EEXIST.
  if (::mkdirat(parent_fd.get(), fresh.c_str(), kMountingMode) != 0)
    return fail(fmt::format("cannot create {}: {}", shown.string(), os_reason()));
  Result<int> opened = open_own_folder(parent_fd.get(), fresh, shown, own.st_dev);
  if (!opened) {
    (void)::unlinkat(parent_fd.get(), fresh.c_str(), AT_REMOVEDIR);
    return fail(opened.error());
  }
  Descriptor fresh_fd(*opened);
  // The umask may have taken bits the mount helper needs.
  if (::fchmod(fresh_fd.get(), kMountingMode) != 0 ||
      ::renameat(parent_fd.get(), fresh.c_str(), parent_fd.get(), name.c_str()) != 0) {
    // Taken before the unlinkat below, which may overwrite errno.
    const std::string reason = os_reason();
    (void)::unlinkat(parent_fd.get(), fresh.c_str(), AT_REMOVEDIR);
    return fail(fmt::format("cannot put {} in the place of {}: {}", shown.string(),
                            folder_.string(), reason));
  }
  (void)::fsync(parent_fd.get());
  ::close(fd_);
  // The object now holds the folder that the mount will cover; release keeps fresh_fd from closing
  // it on return.
  fd_ = fresh_fd.release();
  return ok();
}

// A failed replacement is only noted in the problems, because the mount can still go over the old
// folder. The call fails only when the folder's mode cannot be read or opened to the mount.
Status MountPoint::before_mount() {
  Status replaced = replace_with_fresh_folder();
  // What a program wrote into the folder since `prepare` keeps the rename from replacing it.
  if (!replaced && move_contents_aside()) replaced = replace_with_fresh_folder();
  if (!replaced)
    problems_.push_back(
        fmt::format("the folder {} is mounted over as it is (programs that opened it before the "
                    "mount keep seeing it empty): {}",
                    folder_.string(), replaced.error().chain()));
  struct stat status {};
  if (::fstat(fd_, &status) != 0)
    return fail(fmt::format("cannot read the folder {}: {}", folder_.string(), os_reason()));
  // The mask drops the file type and keeps the permission and special bits. A fresh folder already
  // has 0700 and returns here; the old folder, used when the replacement failed, may still be 0500
  // from an earlier mount and needs the change below.
  if ((status.st_mode & 07777) == kMountingMode) return ok();
  if (::fchmod(fd_, kMountingMode) != 0)
    return fail(
        fmt::format("cannot open the folder {} to the mount: {}", folder_.string(), os_reason()));
  return ok();
}

// The order matters: moving entries out of the folder needs write permission on it, which 0500
// takes from an owner who is not root. Sealing is attempted even when the move failed.
void MountPoint::after_mount() {
  if (Status moved = move_contents_aside(); !moved)
    problems_.push_back(
        fmt::format("what was written into {} as it was mounted stays below the "
                    "mount: {}",
                    folder_.string(), moved.error().chain()));
  if (::fchmod(fd_, kSealedMode) != 0)
    problems_.push_back(fmt::format("the folder below the mount {} stays writable: {}",
                                    folder_.string(), os_reason()));
}

// Lists the folder, finds or makes the recovery folder beside it, makes a new batch folder in
// that, and renames each entry across. An empty folder returns at once, so nothing is created
// beside the mount point. Entries that appear after the listing are not moved by this call.
Status MountPoint::move_contents_aside() {
  std::vector<std::string> names;
  if (const int error = entries_of(fd_, names); error != 0)
    return fail(
        fmt::format("cannot list the folder {}: {}", folder_.string(), std::strerror(error)));
  if (names.empty()) return ok();

  const fs::path parent = folder_.parent_path();
  const Descriptor parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent_fd.get() < 0)
    return fail(fmt::format("cannot open the folder {}: {}", parent.string(), os_reason()));
  struct stat own {};
  struct stat above {};
  if (::fstat(fd_, &own) != 0 || ::fstat(parent_fd.get(), &above) != 0)
    return fail(fmt::format("cannot read the folder {}: {}", parent.string(), os_reason()));
  // A rename keeps every byte where it is; across file systems it would be a copy.
  if (own.st_dev != above.st_dev)
    return fail(
        fmt::format("{} is on another file system than {}", folder_.string(), parent.string()));

  const std::string kept_name = recovered_folder_name(folder_);
  // A recovery folder from an earlier move is used again, but it must pass the checks of
  // open_own_folder like a new one.
  if (::mkdirat(parent_fd.get(), kept_name.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(fmt::format("cannot create {}: {}", (parent / kept_name).string(), os_reason()));
  KESTRO_ASSIGN_OR_RETURN(const int kept_raw, open_own_folder(parent_fd.get(), kept_name,
                                                              parent / kept_name, own.st_dev));
  const Descriptor kept(kept_raw);
  const std::string stamp = local_stamp();
  std::string batch_name;
  int batch_raw = -1;
  // The batch must be newly made: a name that exists is skipped rather than shared, since a rename
  // into an older batch could replace a file of the same name. A taken "2025-06-01 10.22.33" is
  // followed by "2025-06-01 10.22.33 (2)", up to (100).
  for (int n = 1; n <= 100 && batch_raw < 0; ++n) {
    batch_name = n == 1 ? stamp : fmt::format("{} ({})", stamp, n);
    if (::mkdirat(kept.get(), batch_name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return fail(fmt::format("cannot create {}: {}", (parent / kept_name / batch_name).string(),
                              os_reason()));
    }
    KESTRO_ASSIGN_OR_RETURN(
        batch_raw,
        open_own_folder(kept.get(), batch_name, parent / kept_name / batch_name, own.st_dev));
  }
  if (batch_raw < 0)
    return fail(fmt::format("no free name for a folder in {}", (parent / kept_name).string()));
  const Descriptor batch(batch_raw);
  const fs::path destination = parent / kept_name / batch_name;

  std::size_t moved = 0;
  for (const std::string& name : names) {
    // Both names are relative to open descriptors, so this works on the covered folder after the
    // mount too, where the path would reach the mount instead.
    if (::renameat(fd_, name.c_str(), batch.get(), name.c_str()) != 0) {
      const std::string reason = os_reason();
      // Entries moved before the failure stay in the batch folder, so it is recorded even though
      // the call fails.
      if (moved > 0) set_aside_.push_back(destination);
      return fail(fmt::format("{} of {} item(s) were moved to {}; {} could not be: {}", moved,
                              names.size(), destination.string(), name, reason));
    }
    ++moved;
  }
  // The moves are the only record of where the files are: make them durable.
  (void)::fsync(batch.get());
  (void)::fsync(fd_);
  set_aside_.push_back(destination);
  return ok();
}

}  // namespace kestro::platform::fileprovider::mount
