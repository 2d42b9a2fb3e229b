/*
 * Turns what a reader found and what it expected into one fixed sentence, carried by an Error
 * whose cause is marked as data. Each error builder formats its text and ends in `data_error`. For
 * a wrong type, `describe_unexpected` words the value, using `debug_quoted` for strings, and
 * `invalid_type_text` finishes the sentence; the unknown-name errors list their choices through
 * `one_of`. No state is kept between calls.
 */
#include "core/json/errors.h"

#include <fmt/format.h>

#include "core/json/value.h"
#include "core/json/writer.h"

namespace kestro::json {

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    // Where `char` is signed, a UTF-8 byte such as 0xC3 would be negative and pass the `c < 0x20`
    // test below; as unsigned it is 195 and is copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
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
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string describe_unexpected(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::kInteger:
      return fmt::format("integer `{}`", v.integer_text());
    case Value::Kind::kFloat:
      return fmt::format("floating point `{}`", format_number(v.as_double()));
    case Value::Kind::kString:
      return "string " + debug_quoted(v.as_string());
    case Value::Kind::kArray:
      return "sequence";
    case Value::Kind::kObject:
      return "map";
  }
  // The switch has no default, so compilers can warn when a new kind is left out; this return
  // covers a value outside the enumerators.
  return "value";
}

// An empty list would give "one of " with nothing after it, so the unknown-name errors test for
// that before calling.
std::string one_of(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

Error data_error(std::string message) {
  // Only the kind is set, so line and column stay 0 in errors built here.
  return Error::with_cause(std::move(message), JsonErrorCause{JsonErrorKind::Data});
}

Error missing_field(std::string_view key) {
  return data_error(fmt::format("missing field `{}`", key));
}

Error duplicate_field(std::string_view key) {
  return data_error(fmt::format("duplicate field `{}`", key));
}

Error unknown_field(std::string_view key, std::span<const std::string_view> expected) {
  if (expected.empty())
    return data_error(fmt::format("unknown field `{}`, there are no fields", key));
  return data_error(fmt::format("unknown field `{}`, expected {}", key, one_of(expected)));
}

Error unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  if (expected.empty()) {
    return data_error(fmt::format("unknown variant `{}`, there are no variants", name));
  }
  return data_error(fmt::format("unknown variant `{}`, expected {}", name, one_of(expected)));
}

Error invalid_type(const Value& found, std::string_view expected) {
  return invalid_type_text(describe_unexpected(found), expected);
}

Error invalid_type_text(std::string_view found, std::string_view expected) {
  return data_error(fmt::format("invalid type: {}, expected {}", found, expected));
}

Error invalid_integer_value(std::string_view integer_text, std::string_view expected) {
  return data_error(
      fmt::format("invalid value: integer `{}`, expected {}", integer_text, expected));
}

Error invalid_length(std::size_t length, std::string_view expected) {
  return data_error(fmt::format("invalid length {}, expected {}", length, expected));
}

Error untagged_mismatch(std::string_view enum_name) {
  return data_error(fmt::format("data did not match any variant of untagged enum {}", enum_name));
}

Error not_single_key_map() {
  return data_error("invalid value: map, expected map with a single key");
}

}  // namespace kestro::json
