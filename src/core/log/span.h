// Spans: named scopes with fields that the events logged inside them record.
//
// `Span` is an RAII object: while it lives, the span is on the calling thread's span stack and
// every event logged on that thread lists it (outermost first). A span that no sink would
// accept at its level and target is not entered at all (it costs its arguments only).
// Spans belong to the thread that created them: create and destroy a `Span` on the same
// thread; it can be neither copied nor moved. Work handed to another thread does not inherit
// the span. Nothing here throws except on allocation failure.
#pragma once

#include <string_view>
#include <vector>

#include "core/log/event.h"
#include "core/log/field.h"
#include "core/log/level.h"

namespace kestro::log {

class Span {
 public:
  // For example `Span span(Level::Info, "kestro_desktop_lib::kestro::api::org", "get_orgs_list",
  // {field("endpoint", "v1.0/orgs/list")});`
  Span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields = {});
  ~Span();

  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  Span(Span&&) = delete;
  Span& operator=(Span&&) = delete;

  // Whether the span was entered (some sink accepted it).
  bool entered() const { return entered_; }

 private:
  SpanData data_;
  bool entered_ = false;
};

}  // namespace kestro::log
