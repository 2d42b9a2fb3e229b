// What sinks receive: one log event and the spans it happened in.
//
// `Event` is a view valid only for the duration of the `Sink::write` call that receives it;
// a sink that keeps an event copies what it needs (see `CapturedEvent`). `SpanData` is owned
// by the `Span` object that entered it.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/field.h"
#include "core/log/level.h"

namespace kestro::log {

// A named span with its level, target and fields.
struct SpanData {
  Level level = Level::Info;
  std::string target;
  std::string name;
  std::vector<Field> fields;
};

struct Event {
  Level level = Level::Info;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
  // The spans the event happened in, outermost first.
  std::span<const SpanData* const> spans;
  std::chrono::system_clock::time_point timestamp;
  // The operating system's identifier of the thread that logged the event.
  std::uint64_t thread_id = 0;
};

}  // namespace kestro::log
