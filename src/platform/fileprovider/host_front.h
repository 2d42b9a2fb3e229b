// What a front of the system's side that runs in the extension's process beside the host's
// socket (the mount, mount/domain_mount.h) shares with the extension's main loop
// (extension_main.h): the front itself, what it tells its process besides its result, and
// where its lines go.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

namespace kestro::platform::fileprovider {

// A front of the system's side that runs in this process beside the socket (the mount); it is
// taken down when destroyed.
class HostFront {
 public:
  virtual ~HostFront() = default;
};

// What a mount tells its process besides its result.
struct MountEvents {
  // Called once when the folder is unmounted by someone else.
  std::function<void()> unmounted;
  // Called for each folder that received what the mount point held before the mount, before
  // the mount's result (also when the mount then fails).
  std::function<void(const std::filesystem::path&)> set_aside;
};

// Where the mount's lines go (the extension's log).
using MountLog = std::function<void(std::string_view line)>;

}  // namespace kestro::platform::fileprovider
