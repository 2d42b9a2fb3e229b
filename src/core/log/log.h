// Structured logging: the one header code includes to log.
//
//   KESTRO_LOG_INFO("kestro_desktop_lib::sync", "Sync complete",
//                   kestro::log::field("duration_ms", elapsed.count()));
//
// An event has a level, a target (the module path of the code that logs), a fixed message and
// named fields (see field.h for the kinds of values and for the rule on secrets). Events go to
// the sinks installed for the process (dispatcher.h); with none installed nothing is logged.
//
// Cost: when no installed sink accepts the event's level and target, a logging statement
// evaluates neither its message nor its fields and allocates nothing: one atomic load for the
// level, then a cached per-statement decision for the target. Formatting and writing happen
// on the calling thread, except for sinks that queue lines to a writer thread. The target is
// normally a literal or constant; a target computed at run time works too (it is compared
// with the cached one each time) but should be cheap to evaluate and free of side effects.
//
// Thread safety: log from any thread. Logging never throws and never fails the caller; a sink
// that cannot write loses the event.
#pragma once

#include "core/log/callsite.h"
#include "core/log/field.h"
#include "core/log/level.h"
#include "core/log/span.h"

// Logs at a level known at compile time; `level_value` is a `kestro::log::Level` constant.
#define KESTRO_LOG_AT_(level_value, target, message, ...)                                   \
  do {                                                                                      \
    if (::kestro::log::detail::level_enabled(level_value)) {                                \
      static ::kestro::log::detail::Callsite kestro_log_callsite_((level_value), (target)); \
      const ::std::string_view kestro_log_target_(target);                                  \
      if (kestro_log_callsite_.enabled(kestro_log_target_)) {                               \
        ::kestro::log::detail::dispatch((level_value), kestro_log_target_, (message),       \
                                        {__VA_ARGS__});                                     \
      }                                                                                     \
    }                                                                                       \
  } while (false)

#define KESTRO_LOG_TRACE(target, message, ...) \
  KESTRO_LOG_AT_(::kestro::log::Level::Trace, target, message, __VA_ARGS__)
#define KESTRO_LOG_DEBUG(target, message, ...) \
  KESTRO_LOG_AT_(::kestro::log::Level::Debug, target, message, __VA_ARGS__)
#define KESTRO_LOG_INFO(target, message, ...) \
  KESTRO_LOG_AT_(::kestro::log::Level::Info, target, message, __VA_ARGS__)
#define KESTRO_LOG_WARN(target, message, ...) \
  KESTRO_LOG_AT_(::kestro::log::Level::Warn, target, message, __VA_ARGS__)
#define KESTRO_LOG_ERROR(target, message, ...) \
  KESTRO_LOG_AT_(::kestro::log::Level::Error, target, message, __VA_ARGS__)

// Logs at a level chosen at run time (no per-statement cache; the level check still comes
// first and nothing is evaluated when it fails).
#define KESTRO_LOG(level, target, message, ...)                                           \
  do {                                                                                    \
    const ::kestro::log::Level kestro_log_level_ = (level);                               \
    if (::kestro::log::detail::level_enabled(kestro_log_level_)) {                        \
      const ::std::string_view kestro_log_target_(target);                                \
      if (::kestro::log::detail::interested(kestro_log_level_, kestro_log_target_)) {     \
        ::kestro::log::detail::dispatch(kestro_log_level_, kestro_log_target_, (message), \
                                        {__VA_ARGS__});                                   \
      }                                                                                   \
    }                                                                                     \
  } while (false)
