/*
 * Guards a replaceable filter with a reader-writer lock, so that checks can run in parallel and
 * wait only while a new filter is swapped in.
 */
#include "core/log/reloadable_filter.h"

#include <mutex>
#include <utility>

#include "core/log/span_stack.h"

namespace kestro::log {

ReloadableFilter::ReloadableFilter(LevelFilter initial) : filter_(std::move(initial)) {}

bool ReloadableFilter::enabled(Level level, std::string_view target) const {
  std::shared_lock lock(mutex_);
  return filter_.enabled(level, target);
}

std::optional<Level> ReloadableFilter::max_level() const {
  std::shared_lock lock(mutex_);
  return filter_.max_level();
}

LevelFilter ReloadableFilter::current() const {
  std::shared_lock lock(mutex_);
  return filter_;
}

void ReloadableFilter::reload(LevelFilter next) {
  {
    std::unique_lock lock(mutex_);
    filter_ = std::move(next);
  }
  // Runs after the swap, so the recomputation sees the new filter, and outside the lock, so it may
  // read this filter without deadlocking.
  detail::refresh_interest();
}

}  // namespace kestro::log
