// The lenient field readers as the API records use them: the cases the service's answers can
// bring, each with its exact error text.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "core/json/json.h"

namespace kestro::api {
namespace {

// Runs a table of small JSON texts through the lenient number and text readers and compares either
// the value read or the exact error message. Each row names its reader by a short string, which
// reader_named turns into a callable. The readers return different types, so wrap gives them one
// signature by turning a good value into text with as_text and passing an error on as it is. The
// test parses the row's JSON first, then reads it, and the row's ok flag decides whether the
// expected text is a value or an error.
struct ReaderCase {
  const char* reader;
  const char* json;
  std::string expected;  // the value read as text ("none" for absent), or the error text
  bool ok;
};

template <class T>
std::string as_text(const T& v) {
  // The branch has to be chosen at compile time: std::to_string has no overload for a string, so
  // an ordinary if would not compile for T = std::string.
  if constexpr (std::is_same_v<T, std::string>) {
    return v;
  } else {
    return std::to_string(v);
  }
}
// Overload resolution prefers this more specialised template for an optional; the value inside
// then goes through the general one. An absent value becomes "none", so a row can tell it from a
// 0.
template <class T>
std::string as_text(const std::optional<T>& v) {
  return v ? as_text(*v) : "none";
}

// T is deduced from the reader's return type and may itself be an optional, in which case as_text
// picks the overload that can give "none". The lambda copies the function pointer, so the returned
// callable depends on nothing local.
template <class T>
std::function<Result<std::string>(const json::Value&)> wrap(
    Result<T> (*reader)(const json::Value&)) {
  return [reader](const json::Value& v) -> Result<std::string> {
    auto r = reader(v);
    if (!r) return fail(r.error());
    return as_text(*r);
  };
}

// Rows named "text" have no branch of their own and reach the last return, as does any name not
// listed. A new reader therefore needs its line above that return, or its rows would run against
// any_value_as_text.
std::function<Result<std::string>(const json::Value&)> reader_named(std::string_view name) {
  if (name == "u32?") return wrap(json::number_string_or_null_u32);
  if (name == "i64?") return wrap(json::number_string_or_null_i64);
  if (name == "u64?") return wrap(json::number_string_or_null_u64);
  if (name == "i64") return wrap(json::number_or_string_i64);
  if (name == "u64") return wrap(json::number_or_string_u64);
  if (name == "i32") return wrap(json::number_or_string_i32);
  return wrap(json::any_value_as_text);
}

// These four texts belong to numbers written as JSON strings. A bare JSON number out of range is
// refused with "invalid value: integer ..." instead, so the two forms of 4294967296 have different
// errors for u32.
const char* const kEmpty = "cannot parse integer from empty string";
const char* const kDigit = "invalid digit found in string";
const char* const kLarge = "number too large to fit in target type";
const char* const kSmall = "number too small to fit in target type";

class LenientReaders : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(LenientReaders, ReadOrRefuseWithTheirText) {
  const ReaderCase& c = GetParam();
  auto value = json::parse(c.json);
  // A row whose JSON does not parse is a mistake in the table, not a refusal by the reader, so it
  // stops here. Each row is a test of its own and the others still run.
  ASSERT_TRUE(value) << c.json;
  auto result = reader_named(c.reader)(*value);
  if (c.ok) {
    // The streamed message is evaluated only when the assertion fails, so error() is asked only of
    // a result that holds one; the refusal branch uses *result in the same way.
    ASSERT_TRUE(result) << c.reader << " " << c.json << ": " << result.error().message();
    EXPECT_EQ(*result, c.expected) << c.reader << " " << c.json;
  } else {
    ASSERT_FALSE(result) << c.reader << " " << c.json << " gave " << *result;
    EXPECT_EQ(result.error().message(), c.expected) << c.reader << " " << c.json;
  }
}

// Rows sit on both sides of each limit, such as 2147483647 and 2147483648 for i32. Strings are
// judged from left to right: twenty nines followed by x overflow i64 before the x is reached and
// give the "too large" text, while 12x followed by nines stops at the x. Unsigned readers refuse
// any minus sign, even in "-0", which the signed reader takes as 0. The number 1e3 counts as
// floating point, but the string "1e3" has an invalid digit.
INSTANTIATE_TEST_SUITE_P(
    Table, LenientReaders,
    ::testing::Values(
        ReaderCase{"u32?", "42", "42", true}, ReaderCase{"u32?", "\"42\"", "42", true},
        ReaderCase{"u32?", "\"+42\"", "42", true}, ReaderCase{"u32?", "null", "none", true},
        ReaderCase{"u32?", "4294967295", "4294967295", true},
        ReaderCase{"u32?", "\"4294967295\"", "4294967295", true},
        ReaderCase{"u32?", "4294967296", "invalid value: integer `4294967296`, expected u32",
                   false},
        ReaderCase{"u32?", "\"4294967296\"", kLarge, false},
        ReaderCase{"u32?", "-1", "invalid value: integer `-1`, expected u32", false},
        ReaderCase{"u32?", "\"-1\"", kDigit, false},
        ReaderCase{"u32?", "3.0", "invalid type: floating point `3.0`, expected u32", false},
        ReaderCase{"u32?", "\"\"", kEmpty, false}, ReaderCase{"u32?", "\" 7\"", kDigit, false},
        ReaderCase{"u32?", "\"7 \"", kDigit, false},
        ReaderCase{"u32?", "true", "expected number, string, or null, got: true", false},
        ReaderCase{"u32?", "[]", "expected number, string, or null, got: []", false},
        ReaderCase{"u32?", "{\"a\":1}", "expected number, string, or null, got: {\"a\":1}", false},
        ReaderCase{"i64?", "\"-9223372036854775808\"", "-9223372036854775808", true},
        ReaderCase{"i64?", "\"-9223372036854775809\"", kSmall, false},
        ReaderCase{"i64?", "\"9223372036854775808\"", kLarge, false},
        ReaderCase{"i64?", "18446744073709551615",
                   "invalid value: integer `18446744073709551615`, expected i64", false},
        ReaderCase{"i64?", "\"-0\"", "0", true}, ReaderCase{"i64?", "\"007\"", "7", true},
        ReaderCase{"i32", "\"2147483647\"", "2147483647", true},
        ReaderCase{"i32", "\"-2147483648\"", "-2147483648", true},
        ReaderCase{"i32", "\"2147483648\"", kLarge, false},
        ReaderCase{"i32", "\"-2147483649\"", kSmall, false},
        ReaderCase{"i32", "null", "expected number or string, got: null", false},
        ReaderCase{"u64", "\"18446744073709551615\"", "18446744073709551615", true},
        ReaderCase{"u64", "\"18446744073709551616\"", kLarge, false},
        ReaderCase{"u64", "\"+0\"", "0", true}, ReaderCase{"u64", "\"-0\"", kDigit, false},
        ReaderCase{"u64?", "\"18446744073709551615\"", "18446744073709551615", true},
        ReaderCase{"u64?", "\"18446744073709551616\"", kLarge, false},
        ReaderCase{"u64?", "\"+0\"", "0", true}, ReaderCase{"u64?", "\"-0\"", kDigit, false},
        ReaderCase{"i64", "\"+\"", kDigit, false}, ReaderCase{"i64", "\"-\"", kDigit, false},
        ReaderCase{"i64", "\"--5\"", kDigit, false}, ReaderCase{"i64", "\"1e3\"", kDigit, false},
        ReaderCase{"i64", "1e3", "invalid type: floating point `1000.0`, expected i64", false},
        ReaderCase{"i64", "\"99999999999999999999x\"", kLarge, false},
        ReaderCase{"i64", "\"12x99999999999999999999\"", kDigit, false},
        ReaderCase{"text", "\"abc\"", "abc", true}, ReaderCase{"text", "true", "yes", true},
        ReaderCase{"text", "false", "no", true}, ReaderCase{"text", "null", "null", true},
        ReaderCase{"text", "12", "12", true}, ReaderCase{"text", "-3", "-3", true},
        ReaderCase{"text", "[1,2]", "[1,2]", true}, ReaderCase{"text", "0.5", "0.5", true}));

}  // namespace
}  // namespace kestro::api
