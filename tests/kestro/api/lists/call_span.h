// The span a call opened, as an event logged inside it recorded it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/log/capture_sink.h"
#include "core/log/field.h"

namespace kestro::api {

// A field of the span named `span_name` (at `level` and `target`) around `event`, as text.
inline std::optional<std::string> span_field(const log::CapturedEvent& event, log::Level level,
                                             std::string_view target, std::string_view span_name,
                                             std::string_view field_name) {
  for (const log::SpanData& span : event.spans) {
    if (span.level != level || span.target != target || span.name != span_name) continue;
    for (const log::Field& f : span.fields) {
      if (f.name == field_name) return log::to_text(f.value);
    }
  }
  return std::nullopt;
}

}  // namespace kestro::api
