#include "core/log/json_line.h"

#include <fmt/format.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <type_traits>
#include <variant>

namespace kestro::log {
namespace {

// The length of the valid UTF-8 sequence starting at `text[i]`, or 0 when it is not one
// (overlong forms, surrogates and code points above U+10FFFF are not valid).
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

void append_value(std::string& out, const FieldValue& value) {
  std::visit(
      [&out](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          append_json_string(out, v);
        } else if constexpr (std::is_same_v<V, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<V, double>) {
          if (std::isfinite(v)) {
            fmt::format_to(std::back_inserter(out), "{}", v);
          } else {
            out += "null";
          }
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

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const std::size_t length = utf8_sequence_length(text, i);
    if (length == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte that does not start a valid sequence
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  out += '"';
}

std::string format_timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto micros = time_point_cast<microseconds>(time);
  const auto seconds = floor<std::chrono::seconds>(micros);
  const auto fraction = (micros - seconds).count();
  const std::time_t t = system_clock::to_time_t(seconds);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return "1970-01-01T00:00:00.000000Z";
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:06d}Z", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
}

std::string format_json_line(const Event& event, const JsonLineOptions& options) {
  std::string out;
  out.reserve(256);
  out += "{\"timestamp\":\"";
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
