/*
 * Checks what parse accepts, what Value it builds and the exact message and position it gives for
 * bad text. Malformed inputs run through one parameterised test, while separate tests cover number
 * forms, string decoding, repeated keys, nesting depth and member order. Results are inspected
 * through the accessors of Value, or by writing the value back with write_value where the order of
 * members matters. Each test builds its own input and options, so none depends on another having
 * run.
 */
#include "core/json/parse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/errors.h"
#include "core/json/writer.h"
#include "support/printers/core_printers.h"

namespace kestro::json {
namespace {

struct SyntaxCase {
  std::string text;
  std::string error;
};

class SyntaxErrors : public testing::TestWithParam<SyntaxCase> {};

TEST_P(SyntaxErrors, GiveTheFaultAndItsPosition) {
  const SyntaxCase& c = GetParam();
  Result<Value> v = parse(c.text);
  ASSERT_FALSE(v.has_value()) << c.text;
  EXPECT_EQ(v.error().message(), c.error) << c.text;
  // Besides its text, the error carries a typed cause, which lets code branch on the kind without
  // matching messages. find gives a pointer, so it is checked for null before use.
  const JsonErrorCause* cause = v.error().find<JsonErrorCause>();
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->kind, JsonErrorKind::Syntax);
}

INSTANTIATE_TEST_SUITE_P(
    Parse, SyntaxErrors,
    testing::Values(SyntaxCase{"", "EOF while parsing a value at line 1 column 0"},
                    SyntaxCase{"  ", "EOF while parsing a value at line 1 column 2"},
                    SyntaxCase{"\"abc", "EOF while parsing a string at line 1 column 4"},
                    SyntaxCase{"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
                    SyntaxCase{"{\"a\"", "EOF while parsing an object at line 1 column 4"},
                    SyntaxCase{"[1", "EOF while parsing a list at line 1 column 2"},
                    SyntaxCase{"[1,", "EOF while parsing a value at line 1 column 3"},
                    SyntaxCase{"tru", "expected value at line 1 column 3"},
                    SyntaxCase{"x", "expected value at line 1 column 1"},
                    SyntaxCase{"\n\n  x", "expected value at line 3 column 3"},
                    SyntaxCase{"]", "expected value at line 1 column 1"},
                    SyntaxCase{"{\"a\":}", "expected value at line 1 column 6"},
                    SyntaxCase{"[1,]", "trailing comma at line 1 column 4"},
                    SyntaxCase{"{\"a\":1,}", "trailing comma at line 1 column 8"},
                    SyntaxCase{"{1:2}", "key must be a string at line 1 column 2"},
                    SyntaxCase{"{\"a\" 1}", "expected `:` at line 1 column 6"},
                    SyntaxCase{"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 10"},
                    SyntaxCase{"[1 2]", "expected `,` or `]` at line 1 column 4"},
                    SyntaxCase{"\"Pending\" x", "trailing characters at line 1 column 11"},
                    SyntaxCase{"\"Pending\"\n  xyz", "trailing characters at line 2 column 3"},
                    SyntaxCase{"{\"a\":1}}", "trailing characters at line 1 column 8"},
                    SyntaxCase{"01", "trailing characters at line 1 column 2"},
                    SyntaxCase{"1 2", "trailing characters at line 1 column 3"},
                    SyntaxCase{"true false", "trailing characters at line 1 column 6"},
                    SyntaxCase{"\"a\nb\"",
                               "control character (\\u0000-\\u001F) found while "
                               "parsing a string at line 1 column 3"},
                    SyntaxCase{"\"\\q\"", "invalid escape at line 1 column 3"},
                    SyntaxCase{"\"\\u12\"", "invalid escape at line 1 column 6"},
                    SyntaxCase{"\"\\ud800\"",
                               "lone leading surrogate in hex escape at line 1 column 8"},
                    SyntaxCase{"\"\\udc00\"", "invalid unicode code point at line 1 column 7"},
                    SyntaxCase{"\"\xff\"", "invalid unicode code point at line 1 column 2"},
                    SyntaxCase{"1.", "invalid number at line 1 column 2"},
                    SyntaxCase{"-", "invalid number at line 1 column 1"},
                    SyntaxCase{"1e", "invalid number at line 1 column 2"},
                    SyntaxCase{"1e400", "number out of range at line 1 column 5"},
                    SyntaxCase{"[-1e400]", "number out of range at line 1 column 7"}));

TEST(Parse, SyntaxErrorsNeverQuoteTheInput) {
  // A malformed sign-in file must not put part of its token into a log line.
  Result<Value> v = parse("{\"access_token\":\"secret-token\x01\"}");
  // The control byte puts the fault inside the token's own string, where a message quoting the
  // nearby input would expose it. The second text goes wrong after a complete value and so covers
  // the trailing-characters message.
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message().find("secret"), std::string::npos) << v.error().message();
  Result<Value> w = parse("{\"access_token\":\"secret-token\"} secret");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message().find("secret"), std::string::npos) << w.error().message();
}

TEST(Parse, ErrorCauseCarriesLineAndColumn) {
  Result<Value> v = parse("{\n  \"a\": tru\n}");
  ASSERT_FALSE(v.has_value());
  const JsonErrorCause* cause = v.error().find<JsonErrorCause>();
  ASSERT_NE(cause, nullptr);
  // The second line holds two spaces, "a", a colon, a space and tru, ten characters in all, so its
  // line feed is column 11. The bare tru in the syntax table ends the input instead and is
  // reported at its last byte, column 3.
  EXPECT_EQ(cause->line, 2u);
  EXPECT_EQ(cause->column, 11u);  // the line end, where the "e" of true was due
}

TEST(Parse, NumbersKeepTheFormTheyWereWrittenIn) {
  struct Case {
    std::string text;
    Value::Kind kind;
    std::string integer_text;  // for integers
  };
  // A fraction or an exponent makes a number a float, even in 1e3, which is whole. Integers keep
  // their digits beyond 64 bits in both directions, so integer_text returns them exactly; the one
  // rewritten here is -0, which becomes 0.
  const Case cases[] = {
      {"0", Value::Kind::kInteger, "0"},
      {"-0", Value::Kind::kInteger, "0"},
      {"42", Value::Kind::kInteger, "42"},
      {"-9223372036854775808", Value::Kind::kInteger, "-9223372036854775808"},
      {"18446744073709551615", Value::Kind::kInteger, "18446744073709551615"},
      {"18446744073709551616", Value::Kind::kInteger, "18446744073709551616"},
      {"-9223372036854775809", Value::Kind::kInteger, "-9223372036854775809"},
      {"1.0", Value::Kind::kFloat, ""},
      {"1e3", Value::Kind::kFloat, ""},
      {"2E-2", Value::Kind::kFloat, ""},
  };
  for (const Case& c : cases) {
    Result<Value> v = parse(c.text);
    // The streamed message is evaluated when the assertion fails and not otherwise, so error() is
    // not called on a good result.
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().message();
    EXPECT_EQ(v->kind(), c.kind) << c.text;
    if (c.kind == Value::Kind::kInteger) {
      EXPECT_EQ(v->integer_text(), c.integer_text) << c.text;
    }
  }
  EXPECT_EQ(parse("-9223372036854775808")->as_i64(), INT64_MIN);
  EXPECT_EQ(parse("18446744073709551615")->as_u64(), UINT64_MAX);
  // One past the largest u64 is still an integer, but as_u64 has no value for it. as_double does:
  // the number is 2 to the power 64, which a double holds exactly.
  EXPECT_FALSE(parse("18446744073709551616")->as_u64().has_value());
  EXPECT_DOUBLE_EQ(parse("18446744073709551616")->as_double(), 18446744073709551616.0);
  EXPECT_DOUBLE_EQ(parse("1e3")->as_double(), 1000.0);
  EXPECT_EQ(parse("1")->kind(), Value::Kind::kInteger);
  // An integer and a float of the same value are different values.
  EXPECT_NE(*parse("1"), *parse("1.0"));
  EXPECT_EQ(*parse("1"), Value(1));
  EXPECT_EQ(*parse("-1"), Value(-1LL));
}

TEST(Parse, StringsAreDecoded) {
  Result<Value> v = parse(R"("a\"b\\c\/d\n\t\u00e9\ud83d\ude00 é")");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  // Both spellings of é must end as the same bytes C3 A9. The surrogate escapes d83d and de00 form
  // one character of four bytes, F0 9F 98 80, not two characters.
  EXPECT_EQ(v->as_string(), "a\"b\\c/d\n\t\xC3\xA9\xF0\x9F\x98\x80 \xC3\xA9");
}

TEST(Parse, LoneSurrogatesReadAsTheReplacementCharacterWhenAsked) {
  const ParseOptions replace{DuplicateKeys::Keep, 128, LoneSurrogates::Replace};
  const std::string fffd = "\xEF\xBF\xBD";
  // A leading half is lone unless a trailing half comes right after it. In the fourth row the
  // first d800 is followed by another d800 and is replaced, while the second joins dc00 as F0 90
  // 80 80. The last expected text is split into two literals because A is a hex digit and would
  // otherwise be read as part of the escape before it.
  const std::pair<std::string, std::string> cases[] = {
      {R"("a\udc80b")", "a" + fffd + "b"},
      {R"("\ud800")", fffd},
      {R"("\uDBFFx")", fffd + "x"},
      {R"("\ud800\ud800\udc00")", fffd + "\xF0\x90\x80\x80"},  // a lone half before a pair
      {R"("\ud83d\ude00\udc00")", "\xF0\x9F\x98\x80" + fffd},  // a pair, then a lone low half
      {R"("\\udc80")", "\\udc80"},                             // an escaped backslash: no escape
      {R"("\\\udc80")", "\\" + fffd},
      {R"("\u00e9\u0041")",
       "\xC3\xA9"
       "A"},
  };
  for (const auto& [text, decoded] : cases) {
    Result<Value> v = parse(text, replace);
    ASSERT_TRUE(v.has_value()) << text << ": " << v.error().message();
    EXPECT_EQ(v->as_string(), decoded) << text;
  }
  // Members and keys alike; faults after a replaced escape keep their column.
  Result<Value> object = parse(R"({"\udc80":["\udc80"]})", replace);
  ASSERT_TRUE(object.has_value()) << object.error().message();
  EXPECT_EQ(write_value(*object), "{\"" + fffd + "\":[\"" + fffd + "\"]}");
  Result<Value> broken = parse(R"(["\udc80" x])", replace);
  ASSERT_FALSE(broken.has_value());
  // Both escapes take six characters in the text, so the two inputs must fail at the same place.
  // The x is column 11 of the text as written; counting the three decoded bytes instead would give
  // 8.
  EXPECT_EQ(broken.error().message(), parse(R"(["\uFFFD" x])").error().message());
  EXPECT_EQ(broken.error().message(), "expected value at line 1 column 11");
  // The default still refuses them.
  EXPECT_FALSE(parse(R"("\udc80")").has_value());
}

TEST(Parse, WhitespaceAroundTheValueAndAByteOrderMarkAreAccepted) {
  EXPECT_EQ(*parse(" \t\r\n\"Pending\" \n"), Value("Pending"));
  EXPECT_EQ(*parse("\xEF\xBB\xBF[1]"), Value(Array{Value(1)}));
}

TEST(Parse, RepeatedKeysAreKeptOrReplacedInPlace) {
  const std::string text = R"({"a":1,"b":2,"a":3})";
  Result<Value> kept = parse(text);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(write_value(*kept), R"({"a":1,"b":2,"a":3})");
  Result<Value> last = parse(text, ParseOptions{DuplicateKeys::LastWins});
  ASSERT_TRUE(last.has_value());
  // The later value goes into the place of the first a, so a stays ahead of b.
  EXPECT_EQ(write_value(*last), R"({"a":3,"b":2})");
}

TEST(Parse, LastWinsStaysCorrectForLargeObjects) {
  // Past the size at which the parser indexes keys.
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // This makes 42 written members, of which 40 must remain. k3 is an early key and k39 the last
  // one before the repeats; k38, next to it, must keep its own value.
  text += "\"k3\":\"x\",\"k39\":null}";
  Result<Value> v = parse(text, ParseOptions{DuplicateKeys::LastWins});
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(v->as_object().size(), 40u);
  EXPECT_EQ(*v->find("k3"), Value("x"));
  EXPECT_TRUE(v->find("k39")->is_null());
  EXPECT_EQ(*v->find("k38"), Value(38));
}

TEST(Parse, LastWinsFindsTheRepeatedKeyInEverySiblingRecord) {
  // Records of one array, each repeating another of its keys at its end, and one of another
  // shape after them: every repeat replaces its first value, whatever the shape before it.
  const std::vector<std::string> keys = {
      "id", "name", "parent", "mimecategory", "x", "hash_algo", "a_longer_key_than_most", "size"};
  std::string text = "[";
  for (std::size_t j = 0; j < keys.size(); ++j) {
    text += "{";
    for (std::size_t i = 0; i < keys.size(); ++i) {
      text += "\"" + keys[i] + "\":" + std::to_string(i) + ",";
    }
    // Record j repeats key j, so over the eight records each position gets its turn at being
    // replaced. The expected size stays eight although nine members are written.
    text += "\"" + keys[j] + "\":\"again\"},";
  }
  text += "{\"only\":1,\"only\":2}]";
  Result<Value> v = parse(text, ParseOptions{DuplicateKeys::LastWins});
  ASSERT_TRUE(v.has_value()) << v.error().message();
  const Array& records = v->as_array();
  ASSERT_EQ(records.size(), keys.size() + 1);
  for (std::size_t j = 0; j < keys.size(); ++j) {
    SCOPED_TRACE(keys[j]);
    EXPECT_EQ(records[j].as_object().size(), keys.size());
    EXPECT_EQ(*records[j].find(keys[j]), Value("again"));
    // The following key must still hold its own index, which shows that the repeat did not
    // overwrite a neighbour. The remainder wraps the last j, 7, round to key 0.
    const std::size_t other = (j + 1) % keys.size();
    EXPECT_EQ(*records[j].find(keys[other]), Value(static_cast<int>(other)));
  }
  EXPECT_EQ(write_value(records.back()), R"({"only":2})");
}

TEST(Parse, NestingBeyondTheLimitIsRefused) {
  const std::string ok_text = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(parse(ok_text).has_value());
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  Result<Value> v = parse(deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message(), "recursion limit exceeded at line 1 column 129");
  // Far beyond any stack: refused quickly, without recursion.
  Result<Value> hostile = parse(std::string(1000000, '['));
  // None of these brackets is closed, yet the depth error is expected and not an end-of-input one:
  // the limit is met at the 129th byte, long before the text runs out.
  ASSERT_FALSE(hostile.has_value());
  EXPECT_EQ(hostile.error().message(), "recursion limit exceeded at line 1 column 129");
  // A bracket inside a string does not count.
  EXPECT_TRUE(parse("[\"" + std::string(200, '[') + "\"]").has_value());
}

TEST(Parse, ObjectMembersKeepTheirOrder) {
  Result<Value> v = parse(R"({"z":1,"a":{"y":[true,false,null],"b":"s"}})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(write_value(*v), R"({"z":1,"a":{"y":[true,false,null],"b":"s"}})");
  // Sorting reaches nested objects too, here putting b before y inside a, but leaves array
  // elements in place.
  EXPECT_EQ(write_value(v->sorted()), R"({"a":{"b":"s","y":[true,false,null]},"z":1})");
}

}  // namespace
}  // namespace kestro::json
