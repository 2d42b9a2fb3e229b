// The host's record of its reactions to signals, for the "signal_log" call: the newest
// `kKeptSignalEvents` events, each kept as compact JSON text, and of those no more than fit in
// `kKeptSignalBytes` (the newest event is always kept). The host logs at most
// `kLoggedItemsPerList` entries of each of an event's lists (their full lengths are in
// "deleted_count" and "updated_count"), so neither a long run of signals nor one that listed a
// huge folder holds much memory; older events are dropped.
//
// Events are numbered from 0 in the order appended; `since` answers those from a number on
// that are still kept, and the number the next event will get. Any thread (own lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "core/json/value.h"

namespace kestro::platform::fileprovider {

inline constexpr std::size_t kKeptSignalEvents = 64;
// One event with full lists of logged items (about 45 KB), or all 64 of small ones: what is
// kept stays resident for the process's life, as the log fills up to its bound.
inline constexpr std::size_t kKeptSignalBytes = 64 * 1024;
inline constexpr std::size_t kLoggedItemsPerList = 100;

class SignalLog {
 public:
  void append(const json::Value& event);

  // {"events": [...], "next": n}
  json::Value since(std::uint64_t first) const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> events_;
  std::size_t kept_bytes_ = 0;  // the texts' sizes
  std::uint64_t next_ = 0;
};

}  // namespace kestro::platform::fileprovider
