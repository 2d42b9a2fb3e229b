// The error texts of the JSON readers, in one place so that every record reports the same
// words:
//
//   missing field `id`
//   duplicate field `name`
//   unknown field `x`, expected one of `a`, `b`, `c`      (`a` / `a` or `b` / there are no fields)
//   unknown variant `X`, expected one of `A`, `B`, `C`    (same forms; there are no variants)
//   invalid type: string "abc", expected a boolean
//   invalid value: integer `4294967296`, expected u32
//   invalid length 2, expected struct ShareDetails with 53 elements
//   data did not match any variant of untagged enum ActivityField
//   <syntax fault> at line 1 column 9                       (parse errors only, see parse.h)
//
// The value found is described as: null, boolean `true`, integer `5`, floating point `1.5`,
// string "abc" (quoted, with \" \\ \n \r \t \0 and \u{..} escapes), sequence, map.
//
// Every error carries a `JsonErrorCause` so callers can tell a syntax fault from a record that
// did not match. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/error/error.h"

namespace kestro::json {

class Value;

enum class JsonErrorKind {
  Syntax,  // the text is not JSON (or has something after the value)
  Data,    // well-formed JSON that does not match the record
};

struct JsonErrorCause {
  JsonErrorKind kind = JsonErrorKind::Data;
  std::size_t line = 0;    // syntax errors only; 1-based
  std::size_t column = 0;  // syntax errors only; 1-based byte column, 0 before the first byte
};

// How the value found is named in "invalid type" errors.
std::string describe_unexpected(const Value& v);
// `s` quoted the way "invalid type: string ..." shows it.
std::string debug_quoted(std::string_view s);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

Error data_error(std::string message);
Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);
Error unknown_field(std::string_view key, std::span<const std::string_view> expected);
Error unknown_variant(std::string_view name, std::span<const std::string_view> expected);
Error invalid_type(const Value& found, std::string_view expected);
// "invalid type: <found>, expected <expected>" where `found` is already described.
Error invalid_type_text(std::string_view found, std::string_view expected);
Error invalid_integer_value(std::string_view integer_text, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected);
Error untagged_mismatch(std::string_view enum_name);
// "invalid value: map, expected map with a single key" (an enum object of 0 or 2+ members).
Error not_single_key_map();

}  // namespace kestro::json
