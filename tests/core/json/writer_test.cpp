/*
 * Pins the exact text produced for JSON: the form of numbers, the escaping of strings, the commas
 * between values and the key order after a sorted rewrite. format_number and append_quoted are
 * checked alone against tables, and their output goes back through parse to show that it is valid
 * and loses nothing it should keep. Writer is driven by a sequence of calls, and rewrite_sorted
 * turns one text into another.
 */
#include "core/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/json/parse.h"
#include "core/json/rewrite.h"
#include "core/json/value.h"

namespace kestro::json {
namespace {

TEST(NumberForm, WholeFractionalLargeTinyAndNonFinite) {
  struct Case {
    double value;
    std::string text;
  };
  // The rows close in on both points where the notation changes: 1e15 is written out and 1e16 is
  // not; 0.00001 is written out and 0.000001 becomes 1e-6. Whole values keep ".0", which marks
  // them as floating point when read again. NaN and the infinities have no JSON form and become
  // null.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-3.0, "-3.0"},
      {50.0, "50.0"},
      {0.5, "0.5"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3.0, "0.3333333333333333"},
      {134.2, "134.2"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {-1e16, "-1e16"},
      {1e21, "1e21"},
      {1.2345678901234568e20, "1.2345678901234568e20"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {0.001, "0.001"},
      {0.00001, "0.00001"},
      {0.000012, "0.000012"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_number(c.value), c.text) << c.text;
    // Non-finite values are left out, as null does not read back as a number.
    if (std::isfinite(c.value)) {
      // Shortest form, but exact: it reads back as the same double.
      Result<Value> back = parse(c.text);
      ASSERT_TRUE(back.has_value()) << c.text;
      EXPECT_EQ(back->as_double(), c.value) << c.text;
      // Needed beside the comparison above, because -0.0 == 0.0 holds and a lost sign would go
      // unnoticed.
      EXPECT_EQ(std::signbit(back->as_double()), std::signbit(c.value)) << c.text;
    }
  }
}

TEST(StringForm, EscapesOnlyQuoteBackslashAndControlCharacters) {
  struct Case {
    std::string raw;
    std::string text;
  };
  // The NUL case gives its length, since a plain literal would end at the NUL and be empty.
  // "a\xff" is split from "b" because b is a hex digit and would join the escape. Each bad byte is
  // replaced by itself: the encoded surrogate ED A0 80 gives three U+FFFD, and F4 90 80 80, beyond
  // the last code point, gives four.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"a/b", R"("a/b")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"\x0b", R"("\u000b")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA8", "\"\xE2\x80\xA8\""},
      // Bytes that are not UTF-8 become U+FFFD, so the text stays readable JSON.
      {"a\xff"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xC3", "\"\xEF\xBF\xBD\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    std::string out;
    append_quoted(out, c.raw);
    EXPECT_EQ(out, c.text) << c.text;
    Result<Value> back = parse(out);
    ASSERT_TRUE(back.has_value()) << c.text << ": " << back.error().message();
  }
}

// Takes all 128 ASCII characters, NUL included, and one sequence each of two, three and four
// bytes.
TEST(StringForm, EveryValidStringRoundTrips) {
  std::string all;
  for (int c = 0; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  all += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  std::string out;
  append_quoted(out, all);
  Result<Value> back = parse(out);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->as_string(), all);
}

// The calls never mention commas: the writer has to place them itself, also after a nested
// container closes and not before the first element. 18446744073709551615 is the largest 64-bit
// unsigned value, which a signed path would spoil. raw inserts its text unchanged, without quoting
// it.
TEST(Writer, WritesCompactTextWithCommasInTheRightPlaces) {
  Writer w;
  w.begin_object();
  w.key("a");
  w.begin_array();
  w.integer(-1);
  w.unsigned_integer(18446744073709551615u);
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.null();
  w.end_array();
  w.key("b");
  w.boolean(false);
  w.key("c");
  w.number(2.0);
  w.key("d");
  w.raw(R"({"x":1})");
  w.end_object();
  EXPECT_EQ(w.text(),
            R"({"a":[-1,18446744073709551615,{},[],null],"b":false,"c":2.0,"d":{"x":1}})");
}

// -0 is an integer and loses its sign, while -0.0 is a double and keeps it. 18446744073709551616
// is one too large for 64 unsigned bits, yet comes out digit for digit. 1e3 counts as floating
// point and becomes 1000.0.
TEST(Writer, ValuesKeepIntegersExactAndBigIntegersAsDigits) {
  Result<Value> v = parse(R"([0,-0,12,-9223372036854775808,18446744073709551616,1.0,1e3,-0.0])");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(write_value(*v), "[0,0,12,-9223372036854775808,18446744073709551616,1.0,1000.0,-0.0]");
}

TEST(SortedRewrite, SortsKeysRecursivelyInByteOrder) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Sorting reaches objects inside arrays, but the elements of an array keep their order. Numbers
  // are written anew, so 1.50 becomes 1.5 and 1E2 becomes 100.0, while 100 stays an integer.
  const Case cases[] = {
      {R"({"Mkdir":{"parent_id":"p","name":"n","temp_id":"temp_1"}})",
       R"({"Mkdir":{"name":"n","parent_id":"p","temp_id":"temp_1"}})"},
      {R"( { "b" : [ {"z":1,"y":2} ], "a" : null } )", R"({"a":null,"b":[{"y":2,"z":1}]})"},
      // Byte order: upper case before lower case, ASCII before non-ASCII, prefixes first.
      {"{\"\xC3\xA9\":1,\"e\":2,\"E\":3,\"ab\":4,\"a\":5}",
       "{\"E\":3,\"a\":5,\"ab\":4,\"e\":2,\"\xC3\xA9\":1}"},
      // A repeated key keeps its last value.
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {R"("Pending")", R"("Pending")"},
      {R"([3,1,2])", R"([3,1,2])"},
      {R"({"n":1.50,"m":100,"e":1E2})", R"({"e":100.0,"m":100,"n":1.5})"},
  };
  for (const Case& c : cases) {
    Result<std::string> out = rewrite_sorted(c.in);
    ASSERT_TRUE(out.has_value()) << c.in << ": " << out.error().message();
    EXPECT_EQ(*out, c.out) << c.in;
  }
}

TEST(SortedRewrite, RefusesTextThatIsNotJson) {
  Result<std::string> out = rewrite_sorted(R"({"Delete":{}} x)");
  ASSERT_FALSE(out.has_value());
  // The object fills columns 1 to 13 and a space the next, so the x stands at 15.
  EXPECT_EQ(out.error().message(), "trailing characters at line 1 column 15");
}

}  // namespace
}  // namespace kestro::json
