// Where frontend events go: the `EventSink` the application handle emits through.
//
// The desktop shell implements it by pushing the event to the webview; the headless runtime
// and the tests use `RecordingEventSink`, which keeps every event in the order it came.
//
// Threads: `emit` may be called from any thread at the same time (timers, processors and the
// connectivity monitor all emit). Failure: `emit` answers an error when the event could not
// be delivered; callers that do not care drop it where they say so.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.h"
#include "core/json/value.h"

namespace kestro::app {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Sends `name` with its payload (none: an event without payload) to every listener.
  virtual Status emit(std::string_view name, const std::optional<json::Value>& payload) = 0;
};

struct RecordedEvent {
  std::string name;
  std::optional<json::Value> payload;
};

// Keeps every emitted event, in order. Thread-safe.
class RecordingEventSink final : public EventSink {
 public:
  Status emit(std::string_view name, const std::optional<json::Value>& payload) override;

  std::vector<RecordedEvent> events() const;
  std::vector<std::string> names() const;
  std::size_t count(std::string_view name) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

}  // namespace kestro::app
