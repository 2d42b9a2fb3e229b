/*
 * Builds one JSON object per event by appending to a single string, so brackets and commas are
 * placed by hand. A fixed key comes first in each object that holds fields, which lets
 * `append_fields` start every field with a comma. Strings and doubles go through the JSON writer's
 * helpers; bools and integers are appended directly.
 */
#include "core/log/json_line.h"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <type_traits>
#include <variant>

#include "core/json/writer.h"

namespace kestro::log {
namespace {

void append_value(std::string& out, const FieldValue& value) {
  std::visit(
      [&out](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          append_json_string(out, v);
        } else if constexpr (std::is_same_v<V, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<V, double>) {
          // fmt would print nan or inf, which JSON does not allow; this helper writes null
          // instead.
          json::append_number(out, v);
        } else {
          fmt::format_to(std::back_inserter(out), "{}", v);
        }
      },
      value);
}

// Appends `,"name":value` for each field; `reserved` is the key the object already has.
void append_fields(std::string& out, std::span<const Field> fields, std::string_view reserved) {
  for (const auto& f : fields) {
    out += ',';
    if (f.name == reserved) {
      append_json_string(out, "_" + f.name);
    } else {
      append_json_string(out, f.name);
    }
    out += ':';
    append_value(out, f.value);
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) { json::append_quoted(out, text); }

std::string format_timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto micros = time_point_cast<microseconds>(time);
  // Rounding down keeps the fraction within 0 to 999999 even before 1970: -0.25 s gives second -1
  // and fraction 750000, printed as 1969-12-31T23:59:59.750000Z.
  const auto seconds = floor<std::chrono::seconds>(micros);
  const auto fraction = (micros - seconds).count();
  const std::time_t t = system_clock::to_time_t(seconds);
  std::tm tm{};
  // `gmtime_r` fails when the year does not fit `tm_year`; the epoch stands in, so the line still
  // has a well-formed timestamp.
  if (gmtime_r(&t, &tm) == nullptr) return "1970-01-01T00:00:00.000000Z";
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:06d}Z", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
}

std::string format_json_line(const Event& event, const JsonLineOptions& options) {
  std::string out;
  out.reserve(256);
  out += "{\"timestamp\":\"";
  // The timestamp holds only digits, letters and punctuation that need no escaping, so it is
  // written raw between the quotes.
  out += format_timestamp(event.timestamp);
  out += "\",\"level\":\"";
  out += to_string(event.level);
  out += "\",\"fields\":{\"message\":";
  append_json_string(out, event.message);
  append_fields(out, event.fields, "message");
  out += "},\"target\":";
  append_json_string(out, event.target);
  if (!event.spans.empty()) {
    out += ",\"spans\":[";
    bool first = true;
    for (const SpanData* span : event.spans) {
      if (!first) out += ',';
      first = false;
      out += "{\"name\":";
      append_json_string(out, span->name);
      append_fields(out, span->fields, "name");
      out += '}';
    }
    out += ']';
  }
  if (options.thread_id) {
    fmt::format_to(std::back_inserter(out), ",\"threadId\":\"ThreadId({})\"", event.thread_id);
  }
  out += '}';
  return out;
}

}  // namespace kestro::log
