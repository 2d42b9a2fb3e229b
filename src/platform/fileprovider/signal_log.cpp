/*
 * Stores events as text in a deque and derives their numbers from `next_` and the count kept.
 */
#include "platform/fileprovider/signal_log.h"

#include <algorithm>
#include <utility>

#include "core/json/parse.h"
#include "core/json/writer.h"

namespace kestro::platform::fileprovider {

void SignalLog::append(const json::Value& event) {
  std::string text = json::write_value(event);
  // Spare capacity would take memory that `kept_bytes_` does not count.
  text.shrink_to_fit();
  std::lock_guard lock(mutex_);
  kept_bytes_ += text.size();
  events_.push_back(std::move(text));
  ++next_;
  // The size bound applies only while two or more events are left, so a single oversized one
  // stays.
  while (events_.size() > kKeptSignalEvents ||
         (events_.size() > 1 && kept_bytes_ > kKeptSignalBytes)) {
    kept_bytes_ -= events_.front().size();
    events_.pop_front();
  }
}

json::Value SignalLog::since(std::uint64_t first) const {
  json::Value events = json::Value::array();
  std::lock_guard lock(mutex_);
  const std::uint64_t oldest = next_ - events_.size();
  // With `next_` at 100 and 64 events kept, `oldest` is 36: asking from 10 starts at 36, and
  // asking from 100 gives an empty list.
  for (std::uint64_t i = std::max(first, oldest); i < next_; ++i) {
    // The text was written here from a value, so it reads back.
    if (auto event = json::parse(events_[static_cast<std::size_t>(i - oldest)]))
      events.push(std::move(*event));
  }
  json::Value out = json::Value::object();
  out.add("events", std::move(events));
  out.add("next", next_);
  return out;
}

}  // namespace kestro::platform::fileprovider
