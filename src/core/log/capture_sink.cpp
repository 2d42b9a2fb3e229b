/*
 * Turns borrowed events into owned copies kept under one mutex, so that a test can read them, or
 * wait for one logged by another thread, after the logging call has returned.
 */
#include "core/log/capture_sink.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace kestro::log {

// The pointer reaches into `fields`, so it is valid only while this event lives and its fields
// stay unchanged.
const FieldValue* CapturedEvent::field(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

std::string describe(const CapturedEvent& event) {
  std::string text =
      fmt::format("{} {} \"{}\"", to_string(event.level), event.target, event.message);
  for (const auto& f : event.fields) {
    fmt::format_to(std::back_inserter(text), " {}={}", f.name, to_text(f.value));
  }
  for (const auto& span : event.spans)
    fmt::format_to(std::back_inserter(text), " in:{}", span.name);
  return text;
}

void CaptureSink::write(const Event& event) {
  // The copy is built before the lock is taken, so its allocations do not hold up other threads.
  CapturedEvent copy;
  copy.level = event.level;
  copy.target = std::string(event.target);
  copy.message = std::string(event.message);
  copy.fields.assign(event.fields.begin(), event.fields.end());
  copy.spans.reserve(event.spans.size());
  for (const SpanData* span : event.spans) copy.spans.push_back(*span);
  copy.timestamp = event.timestamp;
  copy.thread_id = event.thread_id;
  {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(copy));
  }
  changed_.notify_all();
}

std::vector<CapturedEvent> CaptureSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

bool CaptureSink::wait_for(const std::function<bool(const CapturedEvent&)>& predicate,
                           std::chrono::milliseconds timeout) const {
  // The predicate runs with `mutex_` held, first on events already captured, then after each
  // wake-up. It must not call this sink or log to it, since the mutex is not recursive.
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout,
                           [&] { return std::any_of(events_.begin(), events_.end(), predicate); });
}

}  // namespace kestro::log
