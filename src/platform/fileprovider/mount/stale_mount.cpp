#include "platform/fileprovider/mount/stale_mount.h"

#include <fmt/format.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process/process_runner.h"

namespace kestro::platform::fileprovider::mount {

namespace fs = std::filesystem;

namespace {

// Mount points in mountinfo escape space, tab, newline and backslash as octal.
std::string unescape_mount_field(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const std::string digits = text.substr(i + 1, 3);
      if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
        out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

struct MountEntry {
  std::string device;  // "major:minor"
  std::string type;
};

// The mounts at `folder`, newest last.
std::vector<MountEntry> mounts_at(const fs::path& folder) {
  std::vector<MountEntry> mounts;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    std::string field;
    while (fields >> field && field != "-") {
    }
    std::string type;
    fields >> type;
    if (unescape_mount_field(point) == folder.string()) mounts.push_back({device, type});
  }
  return mounts;
}

Status run_fusermount(const fs::path& folder) {
  process::SystemProcessRunner runner;
  auto status = runner.run({"fusermount3", "-u", "-z", "-q", folder.string()});
  if (!status) return fail(status.error());  // "Failed to start fusermount3: …"
  if (*status != 0) return fail(fmt::format("fusermount3 could not detach {}", folder.string()));
  return ok();
}

// Detaches the top mount at the folder: lazily with umount2 when this process may, else through
// fusermount3. Answers false when the folder was no mount point.
Result<bool> detach_top(const fs::path& folder) {
  if (::umount2(folder.c_str(), MNT_DETACH) == 0) return true;
  const int saved = errno;
  if (saved == EPERM) {
    KESTRO_TRY(run_fusermount(folder));
    return true;
  }
  if (saved == EINVAL && !answers_not_connected(folder)) return false;  // not a mount point
  return fail(
      fmt::format("cannot detach the mount at {}: {}", folder.string(), std::strerror(saved)));
}

}  // namespace

bool answers_not_connected(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return errno == ENOTCONN;
  // The kernel may answer a stat from its cache of the root's attributes for a while after
  // the server died; a statfs always asks the server.
  struct statfs figures {};
  return ::statfs(folder.c_str(), &figures) != 0 && errno == ENOTCONN;
}

bool is_our_mount_point(const fs::path& folder) {
  const std::string ours = fmt::format("fuse.{}", kMountSubtype);
  for (const MountEntry& entry : mounts_at(folder))
    if (entry.type == ours) return true;
  return false;
}

std::optional<std::string> fuse_connection_of(const fs::path& folder) {
  const std::string ours = fmt::format("fuse.{}", kMountSubtype);
  std::optional<std::string> found;
  for (const MountEntry& entry : mounts_at(folder)) {
    const std::size_t colon = entry.device.find(':');
    if (entry.type == ours && colon != std::string::npos) found = entry.device.substr(colon + 1);
  }
  return found;
}

Status detach_stale_mount(const fs::path& folder) {
  // Several mounts may be stacked at the folder after repeated crashes; each pass detaches
  // the top one.
  for (int pass = 0; pass < 8; ++pass) {
    if (!is_our_mount_point(folder) && !answers_not_connected(folder)) return ok();
    KESTRO_ASSIGN_OR_RETURN(const bool detached, detach_top(folder));
    if (!detached) return ok();
  }
  return fail(fmt::format("the folder {} stays a mount point", folder.string()));
}

Status detach_dead_mount(const fs::path& folder) {
  for (int pass = 0; pass < 8; ++pass) {
    if (!answers_not_connected(folder)) return ok();
    KESTRO_ASSIGN_OR_RETURN(const bool detached, detach_top(folder));
    if (!detached) return ok();
  }
  return fail(fmt::format("the folder {} stays a mount point", folder.string()));
}

}  // namespace kestro::platform::fileprovider::mount
