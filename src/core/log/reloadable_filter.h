// A level filter that can be replaced while the program runs.
//
// Sinks that are filtered hold a `ReloadableFilter` (shared; see `Layer` in dispatcher.h).
// Checks take its reader-writer lock for reading; `reload` takes it for writing and then
// invalidates every cached per-statement decision and the global level check, so an event
// logged after `reload` returns is judged by the new filter, on every thread.
//
// Thread safety: every member may be called from any thread. Nothing here fails.
#pragma once

#include <optional>
#include <shared_mutex>
#include <string_view>

#include "core/log/level.h"
#include "core/log/level_filter.h"

namespace kestro::log {

class ReloadableFilter {
 public:
  explicit ReloadableFilter(LevelFilter initial);

  ReloadableFilter(const ReloadableFilter&) = delete;
  ReloadableFilter& operator=(const ReloadableFilter&) = delete;

  bool enabled(Level level, std::string_view target) const;
  std::optional<Level> max_level() const;
  LevelFilter current() const;

  // Replaces the filter; takes effect for every statement at once.
  void reload(LevelFilter next);

 private:
  mutable std::shared_mutex mutex_;
  LevelFilter filter_;
};

}  // namespace kestro::log
