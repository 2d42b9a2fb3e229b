// The machinery behind the logging macros; use the macros of log.h instead.
//
// An event is checked in two cheap steps before any of its arguments is evaluated:
//   1. its level against the most verbose level any installed sink accepts (one relaxed
//      atomic load);
//   2. its level and target against the sinks' filters, with the answer cached in the
//      callsite until the filters or the set of sinks change (every change bumps a global
//      generation that invalidates all callsite caches at once).
// Thread safety: every function here may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "core/log/field.h"
#include "core/log/level.h"

namespace kestro::log::detail {

// The least severe level some sink accepts, as a number; 5 when no sink accepts anything.
extern std::atomic<std::uint8_t> g_max_level;
// Changes whenever a filter is reloaded or the sinks change; never 0.
extern std::atomic<std::uint64_t> g_generation;

inline constexpr std::uint8_t kNothingEnabled = 5;

inline bool level_enabled(Level level) noexcept {
  return static_cast<std::uint8_t>(level) >= g_max_level.load(std::memory_order_relaxed);
}

// Whether any installed sink accepts an event of this level and target.
bool interested(Level level, std::string_view target) noexcept;

// Hands the event to every sink whose filter accepts it. Never throws: a failing sink loses
// the event. Events logged by a sink while it writes are dropped.
void dispatch(Level level, std::string_view target, std::string_view message,
              std::initializer_list<Field> fields) noexcept;

// One logging statement's cached filter decision. Trivially destructible so that logging
// from static destructors stays safe. The target is copied (when short enough) so that the
// cache is only used for the target it was computed for, even if a statement's target is not
// a constant.
class Callsite {
 public:
  constexpr Callsite(Level level, std::string_view target) noexcept : level_(level) {
    if (target.size() <= kMaxCachedTarget) {
      for (std::size_t i = 0; i < target.size(); ++i) target_[i] = target[i];
      target_size_ = static_cast<std::uint8_t>(target.size());
      cacheable_ = true;
    }
  }

  bool enabled(std::string_view target) noexcept {
    if (!cacheable_ || target != std::string_view(target_, target_size_)) {
      return interested(level_, target);
    }
    // Read the generation before deciding, so a concurrent change leaves a stale entry that
    // the next call recomputes rather than a stale entry marked current.
    const std::uint64_t generation = g_generation.load(std::memory_order_acquire);
    const std::uint64_t cached = state_.load(std::memory_order_acquire);
    if ((cached >> 1) == generation) return (cached & 1U) != 0;
    const bool on = interested(level_, target);
    state_.store((generation << 1) | (on ? 1U : 0U), std::memory_order_release);
    return on;
  }

 private:
  static constexpr std::size_t kMaxCachedTarget = 80;

  Level level_;
  bool cacheable_ = false;
  std::uint8_t target_size_ = 0;
  char target_[kMaxCachedTarget] = {};
  std::atomic<std::uint64_t> state_{0};
};

}  // namespace kestro::log::detail
