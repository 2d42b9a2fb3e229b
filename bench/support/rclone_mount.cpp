/*
 * Starts rclone as a background child and judges success by the kernel's mount table, not by the
 * child's own state. The constructor ends with either the tree mounted or a text in error_, and
 * the destructor ends the child before it looks for a mount still listed.
 */
#include "support/rclone_mount.h"

#include <chrono>
#include <fstream>
#include <thread>

namespace kestro::bench {

RcloneMount::RcloneMount(const std::filesystem::path& tree, const std::filesystem::path& mount,
                         const std::filesystem::path& scratch)
    : mount_(mount) {
  if (run_program({"sh", "-c", "command -v rclone"}) != 0) {
    error_ = "rclone is not installed (Debian's rclone package)";
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(mount, ec);
  std::filesystem::create_directories(scratch, ec);
  std::ofstream(scratch / "rclone.conf");
  process_ = std::make_unique<BackgroundProgram>(
      std::vector<std::string>{"rclone", "mount", "--config", (scratch / "rclone.conf").string(),
                               "--cache-dir", (scratch / "cache").string(), tree.string(),
                               mount.string()},
      std::vector<std::string>{"HOME=" + scratch.string(), "PATH=/usr/bin:/bin"});
  // Up to 200 polls 50 ms apart, about 10 seconds; a pid of -1 from a failed start ends the wait
  // at once.
  for (int i = 0; i < 200 && process_->pid() > 0 && !mounted(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!mounted()) error_ = "rclone mount did not mount the tree";
}

RcloneMount::~RcloneMount() {
  process_.reset();
  if (mounted()) (void)run_program({"fusermount3", "-u", "-z", mount_.string()});
}

bool RcloneMount::mounted() const {
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);)
    if (line.find(" " + mount_.string() + " ") != std::string::npos) return true;
  return false;
}

}  // namespace kestro::bench
