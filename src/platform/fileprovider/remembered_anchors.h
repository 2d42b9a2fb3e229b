// The sync anchors the host remembers for the containers it enumerated, as the system does, so
// that a later change enumeration of a container starts from where its last one ended.
//
// The mount lists thousands of folders over a day and asks none of them for changes; only the
// signalled containers (the root, the working set, a renamed folder's parents) are. So only the
// containers used most recently are kept: two generations of at most `kGeneration` each, the
// older dropped when the newer is full, and a container found in the older moved to the newer.
// A forgotten container's change enumeration starts from no anchor, which the extension answers
// with every item of the container, as after an expired anchor. Not thread-safe: the host
// guards it with its lock.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

#include "platform/fileprovider/enumeration.h"

namespace kestro::platform::fileprovider {

class RememberedAnchors {
 public:
  static constexpr std::size_t kGeneration = 256;

  void remember(const std::string& container, SyncAnchor anchor);
  // The container's anchor, or an empty one when none is remembered.
  SyncAnchor find(const std::string& container);
  std::size_t size() const { return newer_.size() + older_.size(); }

 private:
  std::unordered_map<std::string, SyncAnchor> newer_;
  std::unordered_map<std::string, SyncAnchor> older_;
};

}  // namespace kestro::platform::fileprovider
