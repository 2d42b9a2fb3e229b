/*
 * Records emitted events in memory under one mutex, so that emits from several threads end up in
 * one order. The readers answer copies or a number, which later emits and `clear` do not change.
 */
#include "app/event_sink.h"

#include <algorithm>

namespace kestro::app {

Status RecordingEventSink::emit(std::string_view name, const std::optional<json::Value>& payload) {
  std::lock_guard lock(mutex_);
  events_.push_back(RecordedEvent{std::string(name), payload});
  return ok();
}

std::vector<RecordedEvent> RecordingEventSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> RecordingEventSink::names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(events_.size());
  for (const RecordedEvent& event : events_) out.push_back(event.name);
  return out;
}

std::size_t RecordingEventSink::count(std::string_view name) const {
  std::lock_guard lock(mutex_);
  // Names must match exactly; an unknown name gives 0.
  return static_cast<std::size_t>(std::count_if(
      events_.begin(), events_.end(), [&](const RecordedEvent& e) { return e.name == name; }));
}

void RecordingEventSink::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

}  // namespace kestro::app
