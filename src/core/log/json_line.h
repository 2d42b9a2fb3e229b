// The JSON-lines form of log events.
//
// One object per event, keys in this order:
//   "timestamp": UTC, RFC 3339 with microseconds, for example "2026-12-14T09:05:03.000120Z";
//   "level":     "TRACE", "DEBUG", "INFO", "WARN" or "ERROR";
//   "fields":    {"message": the event's text, then the named fields in the order given};
//   "target":    the event's target;
//   "spans":     [{"name": ..., then the span's fields}, ...], outermost first; absent when
//                the event is outside any span;
//   "threadId":  "ThreadId(<the OS thread id>)"; left out in the standard-output form.
// Text fields are JSON strings, integers and bools JSON numbers and literals, doubles numbers
// in their shortest round-trip form (null when not finite). Bytes that are not valid UTF-8 are
// written as U+FFFD so the line always stays valid JSON. A field whose name is the key the
// form already uses in that object ("message" in "fields", "name" in a span) is written as
// "_message" / "_name" so no key appears twice.
//
// Pure functions; usable from any thread. Nothing here fails except on allocation failure.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/log/event.h"

namespace kestro::log {

struct JsonLineOptions {
  bool thread_id = true;
};

// The line without its line end.
std::string format_json_line(const Event& event, const JsonLineOptions& options = {});

// "YYYY-MM-DDTHH:MM:SS.ffffffZ".
std::string format_timestamp(std::chrono::system_clock::time_point time);

// Appends `text` as a quoted JSON string (the JSON toolkit's escaping).
void append_json_string(std::string& out, std::string_view text);

}  // namespace kestro::log
