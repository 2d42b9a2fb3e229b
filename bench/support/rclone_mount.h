// The baseline of the mount's benchmarks: `rclone mount` (Debian's rclone package) of a local
// folder tree, started as a child process with a configuration and a cache of its own, and
// unmounted and ended when it goes. `error()` says why there is none (rclone not installed, the
// mount did not come up); benchmarks then print their figure without it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "support/run_program.h"

namespace kestro::bench {

class RcloneMount {
 public:
  // Mounts `tree` at `mount` (made when missing); rclone's own files go under `scratch`.
  RcloneMount(const std::filesystem::path& tree, const std::filesystem::path& mount,
              const std::filesystem::path& scratch);
  ~RcloneMount();
  RcloneMount(const RcloneMount&) = delete;
  RcloneMount& operator=(const RcloneMount&) = delete;

  const std::string& error() const { return error_; }
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  const std::filesystem::path& mount() const { return mount_; }

 private:
  bool mounted() const;

  std::filesystem::path mount_;
  std::unique_ptr<BackgroundProgram> process_;
  std::string error_;
};

}  // namespace kestro::bench
