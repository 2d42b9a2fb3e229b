#include "core/json/codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestro::json {
namespace {

// The error text of reading `text` as T, or "ok" when it reads.
template <class T>
std::string outcome(const std::string& text) {
  Result<T> r = read_text<T>(text);
  return r ? "ok" : r.error().message();
}

TEST(Integers, AcceptTheirRangeAndNameTheTypeOutsideIt) {
  struct Case {
    std::string text;
    std::string i32, u32, i64, u64;
  };
  const std::string ok = "ok";
  const Case cases[] = {
      {"0", ok, ok, ok, ok},
      {"-1", ok, "invalid value: integer `-1`, expected u32", ok,
       "invalid value: integer `-1`, expected u64"},
      {"2147483647", ok, ok, ok, ok},
      {"2147483648", "invalid value: integer `2147483648`, expected i32", ok, ok, ok},
      {"-2147483648", ok, "invalid value: integer `-2147483648`, expected u32", ok,
       "invalid value: integer `-2147483648`, expected u64"},
      {"-2147483649", "invalid value: integer `-2147483649`, expected i32",
       "invalid value: integer `-2147483649`, expected u32", ok,
       "invalid value: integer `-2147483649`, expected u64"},
      {"4294967295", "invalid value: integer `4294967295`, expected i32", ok, ok, ok},
      {"4294967296", "invalid value: integer `4294967296`, expected i32",
       "invalid value: integer `4294967296`, expected u32", ok, ok},
      {"9223372036854775807", "invalid value: integer `9223372036854775807`, expected i32",
       "invalid value: integer `9223372036854775807`, expected u32", ok, ok},
      {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i32",
       "invalid value: integer `9223372036854775808`, expected u32",
       "invalid value: integer `9223372036854775808`, expected i64", ok},
      {"-9223372036854775808", "invalid value: integer `-9223372036854775808`, expected i32",
       "invalid value: integer `-9223372036854775808`, expected u32", ok,
       "invalid value: integer `-9223372036854775808`, expected u64"},
      {"-9223372036854775809", "invalid value: integer `-9223372036854775809`, expected i32",
       "invalid value: integer `-9223372036854775809`, expected u32",
       "invalid value: integer `-9223372036854775809`, expected i64",
       "invalid value: integer `-9223372036854775809`, expected u64"},
      {"18446744073709551615", "invalid value: integer `18446744073709551615`, expected i32",
       "invalid value: integer `18446744073709551615`, expected u32",
       "invalid value: integer `18446744073709551615`, expected i64", ok},
      {"18446744073709551616", "invalid value: integer `18446744073709551616`, expected i32",
       "invalid value: integer `18446744073709551616`, expected u32",
       "invalid value: integer `18446744073709551616`, expected i64",
       "invalid value: integer `18446744073709551616`, expected u64"},
      // Fractions and exponents are floats even when the value is whole.
      {"1.0", "invalid type: floating point `1.0`, expected i32",
       "invalid type: floating point `1.0`, expected u32",
       "invalid type: floating point `1.0`, expected i64",
       "invalid type: floating point `1.0`, expected u64"},
      {"1e3", "invalid type: floating point `1000.0`, expected i32",
       "invalid type: floating point `1000.0`, expected u32",
       "invalid type: floating point `1000.0`, expected i64",
       "invalid type: floating point `1000.0`, expected u64"},
      {"\"5\"", "invalid type: string \"5\", expected i32",
       "invalid type: string \"5\", expected u32", "invalid type: string \"5\", expected i64",
       "invalid type: string \"5\", expected u64"},
      {"null", "invalid type: null, expected i32", "invalid type: null, expected u32",
       "invalid type: null, expected i64", "invalid type: null, expected u64"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome<std::int32_t>(c.text), c.i32) << c.text;
    EXPECT_EQ(outcome<std::uint32_t>(c.text), c.u32) << c.text;
    EXPECT_EQ(outcome<std::int64_t>(c.text), c.i64) << c.text;
    EXPECT_EQ(outcome<std::uint64_t>(c.text), c.u64) << c.text;
  }
  EXPECT_EQ(*read_text<std::int32_t>("-2147483648"), INT32_MIN);
  EXPECT_EQ(*read_text<std::uint32_t>("4294967295"), UINT32_MAX);
  EXPECT_EQ(*read_text<std::int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(*read_text<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(outcome<std::uint8_t>("256"), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(outcome<std::int16_t>("-32769"), "invalid value: integer `-32769`, expected i16");
}

TEST(Integers, WriteTheirExactDigits) {
  EXPECT_EQ(write(INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(write(UINT64_MAX), "18446744073709551615");
  EXPECT_EQ(write(std::int32_t{-1}), "-1");
  EXPECT_EQ(write(std::uint32_t{0}), "0");
}

TEST(InvalidType, NamesWhatWasFoundAndWhatWasExpected) {
  struct Case {
    std::string text;
    std::string as_string, as_bool, as_double, as_list;
  };
  const Case cases[] = {
      {"true", "invalid type: boolean `true`, expected a string", "ok",
       "invalid type: boolean `true`, expected f64",
       "invalid type: boolean `true`, expected a sequence"},
      {"false", "invalid type: boolean `false`, expected a string", "ok",
       "invalid type: boolean `false`, expected f64",
       "invalid type: boolean `false`, expected a sequence"},
      {"null", "invalid type: null, expected a string", "invalid type: null, expected a boolean",
       "invalid type: null, expected f64", "invalid type: null, expected a sequence"},
      {"-7", "invalid type: integer `-7`, expected a string",
       "invalid type: integer `-7`, expected a boolean", "ok",
       "invalid type: integer `-7`, expected a sequence"},
      {"2.5", "invalid type: floating point `2.5`, expected a string",
       "invalid type: floating point `2.5`, expected a boolean", "ok",
       "invalid type: floating point `2.5`, expected a sequence"},
      {R"("tr\"ue\n")", "ok", "invalid type: string \"tr\\\"ue\\n\", expected a boolean",
       "invalid type: string \"tr\\\"ue\\n\", expected f64",
       "invalid type: string \"tr\\\"ue\\n\", expected a sequence"},
      {"[]", "invalid type: sequence, expected a string",
       "invalid type: sequence, expected a boolean", "invalid type: sequence, expected f64", "ok"},
      {"{}", "invalid type: map, expected a string", "invalid type: map, expected a boolean",
       "invalid type: map, expected f64", "invalid type: map, expected a sequence"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome<std::string>(c.text), c.as_string) << c.text;
    EXPECT_EQ(outcome<bool>(c.text), c.as_bool) << c.text;
    EXPECT_EQ(outcome<double>(c.text), c.as_double) << c.text;
    EXPECT_EQ(outcome<std::vector<std::string>>(c.text), c.as_list) << c.text;
  }
  using StringMap = std::map<std::string, std::string>;
  EXPECT_EQ(outcome<StringMap>("[]"), "invalid type: sequence, expected a map");
  EXPECT_EQ(outcome<std::string>("\"\x7f\""), "ok");
  EXPECT_EQ(outcome<bool>("\"\\u0001\\u0000\""),
            "invalid type: string \"\\u{1}\\0\", expected a boolean");
}

TEST(Containers, ReadAndWrite) {
  EXPECT_EQ(*read_text<double>("50"), 50.0);
  EXPECT_EQ(write(50.0), "50.0");

  Result<std::vector<std::int32_t>> list = read_text<std::vector<std::int32_t>>("[1, 2 ,3]");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, (std::vector<std::int32_t>{1, 2, 3}));
  EXPECT_EQ(write(*list), "[1,2,3]");
  // An element's error is the list's error.
  EXPECT_EQ(outcome<std::vector<std::int32_t>>("[1,\"2\"]"),
            "invalid type: string \"2\", expected i32");

  Result<std::map<std::string, std::string>> map =
      read_text<std::map<std::string, std::string>>(R"({"storage":"t1","a":"x","storage":"t2"})");
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(map->at("storage"), "t2");  // a map keeps a repeated key's last value
  EXPECT_EQ(write(*map), R"({"a":"x","storage":"t2"})");

  EXPECT_EQ(read_text<std::optional<std::string>>("null")->has_value(), false);
  EXPECT_EQ(**read_text<std::optional<std::string>>("\"x\""), "x");
  EXPECT_EQ(write(std::optional<std::string>()), "null");
  EXPECT_EQ(outcome<std::optional<std::int32_t>>("1.5"),
            "invalid type: floating point `1.5`, expected i32");

  Result<std::unique_ptr<std::string>> boxed = read_text<std::unique_ptr<std::string>>("\"b\"");
  ASSERT_TRUE(boxed.has_value());
  EXPECT_EQ(**boxed, "b");
  EXPECT_EQ(write(std::unique_ptr<std::string>()), "null");
  EXPECT_EQ(write(std::make_shared<const std::string>("s")), "\"s\"");

  Result<Value> any = read_text<Value>(R"({"k":[1,"x",null]})");
  ASSERT_TRUE(any.has_value());
  EXPECT_EQ(write(*any), R"({"k":[1,"x",null]})");
  EXPECT_EQ(write(std::string("a\"b")), R"("a\"b")");
  EXPECT_EQ(write(std::numeric_limits<double>::quiet_NaN()), "null");
}

TEST(ReadText, ReportsSyntaxErrorsWithPosition) {
  EXPECT_EQ(outcome<std::string>("\"Pending\" x"), "trailing characters at line 1 column 11");
  EXPECT_EQ(outcome<std::string>(" \"Pending\"\n"), "ok");
}

TEST(ToValue, GivesTheGenericFormOfATypedValue) {
  Value v = to_value(std::vector<std::int64_t>{1, -2});
  EXPECT_EQ(v, Value(Array{Value(1), Value(-2LL)}));
}

}  // namespace
}  // namespace kestro::json
