// A sink that keeps copies of the events it receives, for tests (see
// tests/support/log_capture for the fixture built on it).
//
// Thread safety: every member may be called from any thread; `wait_for` lets a test wait for
// an event logged on another thread. Nothing here fails except on allocation failure.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/event.h"
#include "core/log/sink.h"

namespace kestro::log {

// An owned copy of an event.
struct CapturedEvent {
  Level level = Level::Info;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  std::vector<SpanData> spans;  // outermost first
  std::chrono::system_clock::time_point timestamp;
  std::uint64_t thread_id = 0;

  // The first field of that name, or null.
  const FieldValue* field(std::string_view name) const;
};

// One line for test failure messages: `INFO kestro_desktop_lib::sync "Sync complete" a=1`.
std::string describe(const CapturedEvent& event);

class CaptureSink : public Sink {
 public:
  void write(const Event& event) override;

  std::vector<CapturedEvent> events() const;
  void clear();

  // Waits until some captured event satisfies `predicate` or `timeout` passes; true when found.
  bool wait_for(const std::function<bool(const CapturedEvent&)>& predicate,
                std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<CapturedEvent> events_;
};

}  // namespace kestro::log
