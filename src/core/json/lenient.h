// Lenient field readers: for fields of the service's answers that may arrive as a JSON number
// or as a decimal string (and some as null). Attach one to a record field with
// `.read_with(number_string_or_null_u32)`; the record calls it only when the key is present.
//
// Integer readers:
//   - a JSON integer in the target range; a number with a fraction or exponent (1.5, 2.0, 1e3)
//     is "invalid type: floating point `2.0`, expected u32"; out of range is "invalid value:
//     integer `-1`, expected u32";
//   - a string: an optional "+" (and "-" for signed targets), then at least one ASCII digit,
//     leading zeros allowed, scanned from the left where the first fault decides:
//     "cannot parse integer from empty string", "invalid digit found in string",
//     "number too large to fit in target type", "number too small to fit in target type";
//   - null: empty for the `..._or_null_...` readers;
//   - anything else: "expected number, string, or null, got: <compact JSON>" (optional readers)
//     or "expected number or string, got: <compact JSON>" (required readers, null included).
// `number_or_string_f64`: any number; or a string holding a decimal float literal (optional
// sign, digits with optional fraction and exponent, or inf / infinity / nan in any case):
// "cannot parse float from empty string", "invalid float literal"; else "expected number or
// string, got: ...".
// `any_value_as_text`: a string as its text, true as "yes", false as "no", anything else as its
// compact JSON text; never fails.
//
// The errors name neither the field nor a position. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/error.h"
#include "core/json/value.h"

namespace kestro::json {

Result<std::int64_t> number_or_string_i64(const Value& v);
Result<std::uint64_t> number_or_string_u64(const Value& v);
Result<std::int32_t> number_or_string_i32(const Value& v);
Result<std::optional<std::int64_t>> number_string_or_null_i64(const Value& v);
Result<std::optional<std::uint32_t>> number_string_or_null_u32(const Value& v);
Result<std::optional<std::uint64_t>> number_string_or_null_u64(const Value& v);
Result<double> number_or_string_f64(const Value& v);
Result<std::string> any_value_as_text(const Value& v);

// The string rules of the integer readers alone.
Result<std::int64_t> parse_decimal_i64(std::string_view s);
Result<std::uint64_t> parse_decimal_u64(std::string_view s);
Result<std::int32_t> parse_decimal_i32(std::string_view s);
Result<std::uint32_t> parse_decimal_u32(std::string_view s);

}  // namespace kestro::json
