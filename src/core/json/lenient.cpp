/*
 * Reads numbers that may come either as JSON numbers or as decimal strings, and renders arbitrary
 * values as text. The integer readers share two templates, `required` and `optional`, which send
 * numbers to `read_integer` and strings to `parse_decimal`; they differ in how they treat null.
 * The float reader checks a string against its own grammar before converting it, then settles
 * results outside the double range itself. Faults come back as data errors, and no state outlives
 * a call.
 */
#include "core/json/lenient.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>

#include "core/json/codec.h"
#include "core/json/errors.h"
#include "core/json/writer.h"

namespace kestro::json {
namespace {

template <class I>
Result<I> parse_decimal(std::string_view s) {
  if (s.empty()) return fail(data_error("cannot parse integer from empty string"));
  std::size_t i = 0;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    // A lone sign has no digits; without this check the loop would not run for "+" and the result
    // would be 0.
    if (s.size() == 1) return fail(data_error("invalid digit found in string"));
    if (s[0] == '+') {
      i = 1;
    } else if constexpr (std::is_signed_v<I>) {
      // Negative numbers are built downwards from 0, because the minimum has no positive
      // counterpart: for i32, -214748364 * 10 - 8 reaches -2147483648, while +2147483648 would not
      // fit.
      negative = true;
      i = 1;
    }
    // An unsigned target keeps the "-" as its first digit, which is invalid.
  }
  I value = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') return fail(data_error("invalid digit found in string"));
    const I digit = static_cast<I>(c - '0');
    // Digit first, then overflow: the first fault from the left decides the error.
    if (negative) {
      if (__builtin_mul_overflow(value, I{10}, &value) ||
          __builtin_sub_overflow(value, digit, &value)) {
        return fail(data_error("number too small to fit in target type"));
      }
    } else {
      // The builtins return true when the exact result does not fit. For u32, "4294967296" gets as
      // far as 4294967290, and adding 6 passes the maximum of 4294967295.
      if (__builtin_mul_overflow(value, I{10}, &value) ||
          __builtin_add_overflow(value, digit, &value)) {
        return fail(data_error("number too large to fit in target type"));
      }
    }
  }
  return value;
}

template <class I>
Result<I> required(const Value& v) {
  if (v.is_number()) return read_integer<I>(v);
  if (v.is_string()) return parse_decimal<I>(v.as_string());
  return fail(data_error("expected number or string, got: " + write_value(v)));
}

template <class I>
Result<std::optional<I>> optional(const Value& v) {
  // Only a JSON null means empty here; an empty string goes to `parse_decimal` and is an error.
  if (v.is_null()) return std::optional<I>();
  Result<I> r;
  if (v.is_number()) {
    r = read_integer<I>(v);
  } else if (v.is_string()) {
    r = parse_decimal<I>(v.as_string());
  } else {
    return fail(data_error("expected number, string, or null, got: " + write_value(v)));
  }
  if (!r) return fail(std::move(r).error());
  return std::optional<I>(*r);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Folds ASCII capitals in `a` only, so `b` must already be lowercase.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// A decimal float literal, unsigned part: digits with an optional fraction (at least one digit
// on either side of the point) and an optional exponent with at least one digit.
bool is_float_literal(std::string_view s) {
  if (iequals(s, "inf") || iequals(s, "infinity") || iequals(s, "nan")) return true;
  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
  }
  // Counting both sides of the point together accepts "5." and ".5" but refuses "." and ".e5".
  if (mantissa_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  // Anything left over, as in "1.5x", makes the literal invalid.
  return i == s.size();
}

// For a literal beyond the double range: whether its magnitude is huge (rather than tiny).
bool overflows_upwards(std::string_view s) {
  long long lead = 0;  // decimal exponent of the first significant digit, before the exponent
  bool found = false;
  long long before_point = 0;
  std::size_t i = 0;
  for (; i < s.size() && is_digit(s[i]); ++i) {
    if (found || s[i] != '0') {
      found = true;
      ++before_point;
    }
  }
  if (found) {
    // Leading zeros are not counted: "00123" has three digits from the first significant one, so
    // its lead is 2, as in 1.23e2.
    lead = before_point - 1;
  } else if (i < s.size() && s[i] == '.') {
    long long zeros = 0;
    for (++i; i < s.size() && s[i] == '0'; ++i) ++zeros;
    // In "0.001" two zeros follow the point, giving a lead of -3, as in 1e-3.
    lead = -zeros - 1;
  }
  long long exponent = 0;
  const std::size_t e = s.find_first_of("eE");
  if (e != std::string_view::npos) {
    std::size_t k = e + 1;
    bool neg = false;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) neg = s[k++] == '-';
    for (; k < s.size(); ++k) {
      // Digits stop counting once the exponent reaches 1000000, so it never exceeds 9999999 and
      // cannot overflow, however long the text is.
      if (exponent < 1000000) exponent = exponent * 10 + (s[k] - '0');
    }
    if (neg) exponent = -exponent;
  }
  // "1e400" gives 0 + 400 and counts as huge; "0.001e-400" gives -3 - 400 and counts as tiny.
  return lead + exponent > 0;
}

}  // namespace

Result<std::int64_t> number_or_string_i64(const Value& v) { return required<std::int64_t>(v); }
Result<std::uint64_t> number_or_string_u64(const Value& v) { return required<std::uint64_t>(v); }
Result<std::int32_t> number_or_string_i32(const Value& v) { return required<std::int32_t>(v); }

Result<std::optional<std::int64_t>> number_string_or_null_i64(const Value& v) {
  return optional<std::int64_t>(v);
}
Result<std::optional<std::uint32_t>> number_string_or_null_u32(const Value& v) {
  return optional<std::uint32_t>(v);
}
Result<std::optional<std::uint64_t>> number_string_or_null_u64(const Value& v) {
  return optional<std::uint64_t>(v);
}

Result<double> number_or_string_f64(const Value& v) {
  if (v.is_number()) return v.as_double();
  if (!v.is_string()) {
    return fail(data_error("expected number or string, got: " + write_value(v)));
  }
  std::string_view s = v.as_string();
  if (s.empty()) return fail(data_error("cannot parse float from empty string"));
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    // `from_chars` does not accept a leading "+", so the sign is taken off here and applied at the
    // end. A second sign then fails the literal check, as does a sign with nothing after it.
    s.remove_prefix(1);
  }
  // `from_chars` stops quietly at the first character it cannot use, so the whole text is checked
  // beforehand; that is why `ptr` can be ignored below.
  if (!is_float_literal(s)) return fail(data_error("invalid float literal"));
  // from_chars, unlike strtod, does not follow the process locale.
  double d = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  (void)ptr;
  if (ec == std::errc::result_out_of_range) {
    // On a range error `from_chars` leaves `d` untouched and does not tell overflow from
    // underflow, so the text decides between infinity and zero.
    d = overflows_upwards(s) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc()) {
    return fail(data_error("invalid float literal"));
  }
  return negative ? -d : d;
}

Result<std::string> any_value_as_text(const Value& v) {
  if (v.is_string()) return v.as_string();
  if (v.is_bool()) return std::string(v.as_bool() ? "yes" : "no");
  // Null also lands here and becomes the text "null", not an empty string.
  return write_value(v);
}

// Uses the same template as the readers above, so a string gives the same result or error by
// either route.
Result<std::int64_t> parse_decimal_i64(std::string_view s) {
  return parse_decimal<std::int64_t>(s);
}
Result<std::uint64_t> parse_decimal_u64(std::string_view s) {
  return parse_decimal<std::uint64_t>(s);
}
Result<std::int32_t> parse_decimal_i32(std::string_view s) {
  return parse_decimal<std::int32_t>(s);
}
Result<std::uint32_t> parse_decimal_u32(std::string_view s) {
  return parse_decimal<std::uint32_t>(s);
}

}  // namespace kestro::json
