/*
 * Approximates least-recently-used eviction without ordering entries: stores and hits land in the
 * newer map, and a full newer map replaces the older one.
 */
#include "platform/fileprovider/remembered_anchors.h"

#include <utility>

namespace kestro::platform::fileprovider {

void RememberedAnchors::remember(const std::string& container, SyncAnchor anchor) {
  if (auto found = newer_.find(container); found != newer_.end()) {
    found->second = std::move(anchor);
    return;
  }
  // Keeps a container in one map at most, so `size()` counts it once.
  older_.erase(container);
  if (newer_.size() >= kGeneration) {
    older_ = std::move(newer_);
    newer_ = {};  // a moved-from map is left valid but unspecified
  }
  newer_.emplace(container, std::move(anchor));
}

SyncAnchor RememberedAnchors::find(const std::string& container) {
  if (auto found = newer_.find(container); found != newer_.end()) return found->second;
  auto found = older_.find(container);
  if (found == older_.end()) return {};
  // Copied first, because `remember` erases this entry from `older_`.
  SyncAnchor anchor = found->second;
  remember(container, anchor);
  return anchor;
}

}  // namespace kestro::platform::fileprovider
