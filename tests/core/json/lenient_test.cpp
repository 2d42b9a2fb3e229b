/*
 * Drives the lenient number readers, which take a number bare or as text in a JSON string, through
 * tables of input and exact outcome. A row's text goes through parse, the resulting Value through
 * one reader, and render turns the result into a string, so that values, absence and error
 * messages are all compared alike. The double reader and the any-value reader have steps of their
 * own, because infinities, NaN and plain text need other rendering.
 */
#include "core/json/lenient.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "core/json/parse.h"

namespace kestro::json {
namespace {

// Reads the JSON `text` with `reader` and renders the outcome: the value, "absent", or the
// error text.
template <class T>
std::string render(Result<T> r) {
  if (!r) return r.error().message();
  return std::to_string(*r);
}
// Partial ordering prefers this overload when a reader returns an optional, which std::to_string
// could not take. The outer check is for failure and the inner one for null, so null shows as
// absent and not as an error.
template <class T>
std::string render(Result<std::optional<T>> r) {
  if (!r) return r.error().message();
  return *r ? std::to_string(**r) : "absent";
}

template <class Reader>
std::string outcome(Reader reader, const std::string& text) {
  Result<Value> v = parse(text);
  // The prefix keeps a syntax fault in a row's text from matching an error that a reader is
  // expected to give.
  if (!v) return "unparsable: " + v.error().message();
  return render(reader(*v));
}

struct Case {
  std::string text;
  std::string expected;
};

const std::string kTooLarge = "number too large to fit in target type";
const std::string kTooSmall = "number too small to fit in target type";
const std::string kDigit = "invalid digit found in string";
const std::string kEmpty = "cannot parse integer from empty string";

TEST(Lenient, OptionalU32) {
  // 4294967295 is the largest u32, so the rows around it fix the bound for both spellings. A bare
  // 3.0 is refused although it is whole, because the form of the number counts, and spaces inside
  // the quotes are not trimmed.
  const Case cases[] = {
      {"42", "42"},
      {"\"42\"", "42"},
      {"\"+42\"", "42"},
      {"\"007\"", "7"},
      {"null", "absent"},
      {"4294967295", "4294967295"},
      {"\"4294967295\"", "4294967295"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"\"4294967296\"", kTooLarge},
      {"-1", "invalid value: integer `-1`, expected u32"},
      {"\"-1\"", kDigit},
      {"3.0", "invalid type: floating point `3.0`, expected u32"},
      {"\"\"", kEmpty},
      {"\" 7\"", kDigit},
      {"\"7 \"", kDigit},
      {"true", "expected number, string, or null, got: true"},
      {"[]", "expected number, string, or null, got: []"},
      {"[1,2]", "expected number, string, or null, got: [1,2]"},
      {R"({"a": "b"})", R"(expected number, string, or null, got: {"a":"b"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(number_string_or_null_u32, c.text), c.expected) << c.text;
  }
}

TEST(Lenient, OptionalI64) {
  // Quoted numbers are tested at both ends of the i64 range and one step past each. "-0" reads as
  // 0 here because the type is signed; the u64 table expects an invalid digit for the same text.
  const Case cases[] = {
      {"\"-9223372036854775808\"", "-9223372036854775808"},
      {"\"-9223372036854775809\"", kTooSmall},
      {"\"9223372036854775807\"", "9223372036854775807"},
      {"\"9223372036854775808\"", kTooLarge},
      {"18446744073709551615", "invalid value: integer `18446744073709551615`, expected i64"},
      {"\"2048\"", "2048"},
      {"2", "2"},
      {"null", "absent"},
      {"true", "expected number, string, or null, got: true"},
      {"\"-0\"", "0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(number_string_or_null_i64, c.text), c.expected) << c.text;
  }
}

TEST(Lenient, RequiredI32) {
  const Case cases[] = {
      {"\"2147483647\"", "2147483647"},
      {"\"-2147483648\"", "-2147483648"},
      {"\"2147483648\"", kTooLarge},
      {"\"-2147483649\"", kTooSmall},
      {"2147483648", "invalid value: integer `2147483648`, expected i32"},
      {"null", "expected number or string, got: null"},
      {"false", "expected number or string, got: false"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(number_or_string_i32, c.text), c.expected) << c.text;
  }
}

TEST(Lenient, U64) {
  const Case cases[] = {
      {"\"18446744073709551615\"", "18446744073709551615"},
      {"18446744073709551615", "18446744073709551615"},
      {"\"18446744073709551616\"", kTooLarge},
      {"18446744073709551616", "invalid value: integer `18446744073709551616`, expected u64"},
      {"\"+0\"", "0"},
      {"\"-0\"", kDigit},
      {"\"-\"", kDigit},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(number_or_string_u64, c.text), c.expected) << c.text;
    const std::string optional_expected = c.expected;
    // The required and the optional reader must agree on every row; null, checked after the loop,
    // is where they part.
    EXPECT_EQ(outcome(number_string_or_null_u64, c.text), optional_expected) << c.text;
  }
  EXPECT_EQ(outcome(number_string_or_null_u64, "null"), "absent");
  EXPECT_EQ(outcome(number_or_string_u64, "null"), "expected number or string, got: null");
}

TEST(Lenient, RequiredI64) {
  // Twenty nines exceed the 19 digits of the largest i64, so the overflow is met before the x that
  // follows them. With 12x in front, the x is met first and the digit error wins.
  const std::string nines(20, '9');
  const Case cases[] = {
      {"\"+\"", kDigit},
      {"\"-\"", kDigit},
      {"\"--5\"", kDigit},
      {"\"+-5\"", kDigit},
      {"\"1e3\"", kDigit},
      {"1e3", "invalid type: floating point `1000.0`, expected i64"},
      {"1.5", "invalid type: floating point `1.5`, expected i64"},
      {"\"1.0\"", kDigit},
      {"\"1,000\"", kDigit},
      {"\"1_000\"", kDigit},
      // The first fault from the left decides.
      {"\"" + nines + "x\"", kTooLarge},
      {"\"12x" + nines + "\"", kDigit},
      {"\"-" + nines + "x\"", kTooSmall},
      {"\"\"", kEmpty},
      {"\"-12\"", "-12"},
      {"-12", "-12"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(number_or_string_i64, c.text), c.expected) << c.text;
  }
}

TEST(Lenient, F64) {
  const auto read = [](const std::string& text) -> std::string {
    Result<Value> v = parse(text);
    Result<double> d = number_or_string_f64(*v);
    if (!d) return d.error().message();
    // NaN and the infinities get fixed names here because the text std::to_string gives them is up
    // to the C library. Finite values come out with six decimals, so 0.25 is expected as 0.250000
    // and the tiny 1e-400 as 0.000000.
    if (std::isnan(*d)) return "nan";
    if (std::isinf(*d)) return *d > 0 ? "inf" : "-inf";
    return std::to_string(*d);
  };
  const Case cases[] = {
      {"0.5", "0.500000"},
      {"1", "1.000000"},
      {"\"0.25\"", "0.250000"},
      {"\"+1.5e1\"", "15.000000"},
      {"\"-2\"", "-2.000000"},
      {"\"1.\"", "1.000000"},
      {"\".5\"", "0.500000"},
      {"\"inf\"", "inf"},
      {"\"-Infinity\"", "-inf"},
      {"\"NaN\"", "nan"},
      {"\"1e400\"", "inf"},
      {"\"-1e400\"", "-inf"},
      {"\"1e-400\"", "0.000000"},
      {"\"0.000e999\"", "0.000000"},
      {"\"\"", "cannot parse float from empty string"},
      {"\"abc\"", "invalid float literal"},
      {"\".\"", "invalid float literal"},
      {"\"1e\"", "invalid float literal"},
      {"\" 1\"", "invalid float literal"},
      {"\"0x10\"", "invalid float literal"},
      {"\"nan(1)\"", "invalid float literal"},
      {"null", "expected number or string, got: null"},
      {"{}", "expected number or string, got: {}"},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.text), c.expected) << c.text;
}

TEST(Lenient, AnyValueAsText) {
  // A string comes back without quotes and with its escapes decoded, and arrays and objects become
  // compact JSON. Numbers are rendered anew, not copied: 2.50 turns into 2.5.
  const Case cases[] = {
      {"\"abc\"", "abc"},  {"\"a\\\"b\"", "a\"b"},
      {"true", "yes"},     {"false", "no"},
      {"null", "null"},    {"12", "12"},
      {"-3", "-3"},        {"2.50", "2.5"},
      {"[1, 2]", "[1,2]"}, {R"({"k" : [true]})", R"({"k":[true]})"},
  };
  for (const Case& c : cases) {
    Result<Value> v = parse(c.text);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*any_value_as_text(*v), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace kestro::json
