/*
 * Exercises the record layer, where a struct lists its JSON keys in json_description and read_text
 * and write follow that list. Reading takes an object, matched by key, or an array, matched by the
 * order of the list; writing gives an object in that order. The structs differ in the options they
 * set, such as aliases, refusal of unknown keys, defaults and custom readers. A field's place in
 * the list is therefore behaviour: moving one changes array input, output and which missing field
 * is named first.
 */
#include "core/json/record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/lenient.h"
#include "core/json/variants.h"

namespace kestro::json {
namespace {

struct Invite {
  std::string setting;
  bool can_invite = false;

  static constexpr auto json_description() {
    return record<Invite>("Invite", field("setting", &Invite::setting),
                          field("can_invite", &Invite::can_invite));
  }
  // The defaulted comparison of Share also compares its invite member and would be deleted without
  // this one.
  friend bool operator==(const Invite&, const Invite&) = default;
};

// A cut-down share record: required and optional fields, a nested record, lenient numbers.
struct Share {
  std::string id;
  bool closed = false;
  std::optional<std::string> description;
  Invite invite;
  std::optional<std::int64_t> storage;
  // The initial 0 does not make the key optional: without default_if_missing in the description
  // its absence is an error, while the members of optional type may be missing.
  std::int64_t background_image = 0;

  // storage and background_image accept quoted numbers as well as bare ones through their readers.
  // Of the two, storage alone may be null, since its reader returns an optional.
  static constexpr auto json_description() {
    return record<Share>(
        "Share", field("id", &Share::id), field("closed", &Share::closed),
        field("description", &Share::description), field("invite", &Share::invite),
        field("storage", &Share::storage).read_with(number_string_or_null_i64),
        field("background_image", &Share::background_image).read_with(number_or_string_i64));
  }
  friend bool operator==(const Share&, const Share&) = default;
};

// A record whose fields also have second keys, and which refuses unknown members.
struct Entry {
  std::string name;
  std::optional<std::string> subcategory;
  std::optional<std::int64_t> file_size;

  // An alias is a second spelling of one field, not a field of its own: name and event together
  // are a duplicate, reported under the main key. file_size has no custom reader, so a quoted "12"
  // is refused here, though Share takes "2048" for storage.
  static constexpr auto json_description() {
    return record<Entry>("Entry", field("name", &Entry::name).alias("event"),
                         field("subcategory", &Entry::subcategory).alias("sub_category"),
                         field("file_size", &Entry::file_size))
        .deny_unknown_fields();
  }
};

struct ReadCase {
  std::string text;
  std::string error;  // empty: reads
};

class ShareReader : public testing::TestWithParam<ReadCase> {};

TEST_P(ShareReader, GivesTheExactErrorText) {
  const ReadCase& c = GetParam();
  Result<Share> r = read_text<Share>(c.text);
  if (c.error.empty()) {
    EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
  } else {
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

constexpr const char* kInvite = R"("invite":{"setting":"s","can_invite":true})";

// invite goes last and is valid in itself, so the row's own members are read first and decide the
// outcome.
std::string share(const std::string& members) { return "{" + members + "," + kInvite + "}"; }

// Optional fields may be missing: the third row names background_image and passes over description
// and storage, which are declared before it. An array has to hold all six elements, with null for
// an absent optional, and a wrong type in it gives the same text as in an object. In the last row
// the object closes before the appended invite, yet the syntax error at column 48 is expected and
// not the missing field.
INSTANTIATE_TEST_SUITE_P(
    Records, ShareReader,
    testing::Values(
        ReadCase{share(R"("id":"s1","closed":false,"background_image":0)"), ""},
        ReadCase{share(R"("background_image":"7","closed":true,"id":"s1","extra":[{"x":1}])"), ""},
        ReadCase{share(R"("id":"s1","closed":false)"), "missing field `background_image`"},
        // Missing fields are reported in declared order.
        ReadCase{R"({"background_image":1})", "missing field `id`"},
        ReadCase{share(R"("id":"s1","closed":false,"background_image":0,"id":"s2")"),
                 "duplicate field `id`"},
        // Unknown keys may repeat.
        ReadCase{share(R"("x":1,"id":"s1","x":2,"closed":false,"background_image":0)"), ""},
        ReadCase{share(R"("id":5,"closed":false,"background_image":0)"),
                 "invalid type: integer `5`, expected a string"},
        ReadCase{share(R"("id":"s","closed":0,"background_image":0)"),
                 "invalid type: integer `0`, expected a boolean"},
        ReadCase{share(R"("id":"s","closed":"true","background_image":0)"),
                 "invalid type: string \"true\", expected a boolean"},
        // The first bad member in the text decides.
        ReadCase{share(R"("closed":1,"id":2,"background_image":0)"),
                 "invalid type: integer `1`, expected a boolean"},
        ReadCase{share(R"("id":null,"closed":false,"background_image":0)"),
                 "invalid type: null, expected a string"},
        ReadCase{share(R"("id":"s","closed":false,"background_image":0,"description":null)"), ""},
        ReadCase{share(R"("id":"s","closed":false,"background_image":0,"description":3)"),
                 "invalid type: integer `3`, expected a string"},
        ReadCase{R"({"id":"s","closed":false,"background_image":0,"invite":null})",
                 "invalid type: null, expected struct Invite"},
        ReadCase{R"({"id":"s","closed":false,"background_image":0,"invite":{"setting":"s"}})",
                 "missing field `can_invite`"},
        ReadCase{R"({"id":"s","closed":false,"background_image":0,"invite":"s"})",
                 "invalid type: string \"s\", expected struct Invite"},
        ReadCase{R"({"id":"s","closed":false,"background_image":0,"invite":["s",true]})", ""},
        ReadCase{R"({"id":"s","closed":false,"background_image":0,"invite":["s"]})",
                 "invalid length 1, expected struct Invite with 2 elements"},
        ReadCase{share(R"("id":"s","closed":false,"background_image":null)"),
                 "expected number or string, got: null"},
        ReadCase{share(R"("id":"s","closed":false,"background_image":"")"),
                 "cannot parse integer from empty string"},
        ReadCase{share(R"("id":"s","closed":false,"background_image":0,"storage":true)"),
                 "expected number, string, or null, got: true"},
        ReadCase{share(R"("id":"s","closed":false,"background_image":0,"storage":"2048")"), ""},
        ReadCase{R"("s1")", "invalid type: string \"s1\", expected struct Share"},
        ReadCase{R"(null)", "invalid type: null, expected struct Share"},
        // The array form: every field in declared order.
        ReadCase{R"(["s1",false,null,["x",false],null,5])", ""},
        ReadCase{R"(["s1",false,null,["x",false],null])",
                 "invalid length 5, expected struct Share with 6 elements"},
        ReadCase{R"(["s1",false,null,["x",false],null,5,6])",
                 "invalid length 7, expected struct Share with 6 elements"},
        ReadCase{R"([])", "invalid length 0, expected struct Share with 6 elements"},
        ReadCase{R"(["s1","no",null,["x",false],null,5])",
                 "invalid type: string \"no\", expected a boolean"},
        ReadCase{share(R"("id":"s","closed":false,"background_image":0} x)"),
                 "trailing characters at line 1 column 48"}));

TEST(Records, ReadTheFieldsIntoTheStruct) {
  Result<Share> r = read_text<Share>(
      R"({"storage":"+12","invite":{"can_invite":true,"setting":"any"},"id":"s1","closed":true,
          "background_image":-3,"description":"d"})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The keys above are out of declared order and still land in the right members, with the quoted
  // +12 stored as 12. The outer parentheses keep the commas inside the braces from splitting the
  // macro's arguments.
  EXPECT_EQ(*r, (Share{"s1", true, "d", Invite{"any", true}, 12, -3}));
  Result<Share> from_array = read_text<Share>(R"(["s1",true,"d",["any",true],"12",-3])");
  ASSERT_TRUE(from_array.has_value()) << from_array.error().message();
  EXPECT_EQ(*from_array, *r);
}

TEST(Records, WriteEveryFieldInDeclaredOrder) {
  Share s{"s1", false, std::nullopt, Invite{"a\"b", true}, std::nullopt, -3};
  // Absent optionals are written as null because their fields do not set omit_if_absent. Numbers
  // go out bare, even for the fields whose readers also accept a quoted form.
  EXPECT_EQ(
      write(s),
      R"({"id":"s1","closed":false,"description":null,"invite":{"setting":"a\"b","can_invite":true},"storage":null,"background_image":-3})");
  Share t{"s2", true, "x/y", Invite{}, 2048, 0};
  // If write dropped members that hold their default, such as the false in Invite{}, reading back
  // would fail on a missing field.
  Result<Share> back = read_text<Share>(write(t));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, t);
}

TEST(Records, AliasesAndUnknownFields) {
  struct Case {
    std::string text;
    std::string error;
  };
  // A repeat is reported under the main key even when the alias came first. 12.0 is refused for an
  // i64 although it is whole, and 9223372036854775808 is one more than the largest i64.
  const Case cases[] = {
      {R"({"event":"e"})", ""},
      {R"({"name":"n","sub_category":"s"})", ""},
      {R"({"name":"n","event":"e"})", "duplicate field `name`"},
      {R"({"sub_category":"a","name":"n","subcategory":"b"})", "duplicate field `subcategory`"},
      {R"({"subcategory":"s"})", "missing field `name`"},
      {R"({"name":"n","size":1})",
       "unknown field `size`, expected one of `name`, `subcategory`, `file_size`"},
      {R"({"name":"n","file_size":12.0})", "invalid type: floating point `12.0`, expected i64"},
      {R"({"name":"n","file_size":"12"})", "invalid type: string \"12\", expected i64"},
      {R"({"name":"n","file_size":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
  };
  for (const Case& c : cases) {
    Result<Entry> r = read_text<Entry>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
  }
  Result<Entry> e = read_text<Entry>(R"({"event":"upload","sub_category":"file"})");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->name, "upload");
  EXPECT_EQ(e->subcategory, "file");
  // Written under the main keys.
  EXPECT_EQ(write(*e), R"({"name":"upload","subcategory":"file","file_size":null})");
}

// One field here and none in the next struct: the unknown-key message changes its wording with the
// number of fields, and Entry covers the case of several.
struct OneField {
  bool b = false;
  static constexpr auto json_description() {
    return record<OneField>("OneField", field("b", &OneField::b)).deny_unknown_fields();
  }
};

struct NoFields {
  static constexpr auto json_description() {
    return record<NoFields>("NoFields").deny_unknown_fields();
  }
};

// Two strings would fit an array of two elements, so the refusal of ["x","y"] comes from
// without_array_form and not from length or type.
struct ObjectOnly {
  std::string a;
  std::string b;
  static constexpr auto json_description() {
    return record<ObjectOnly>("ObjectOnly", field("a", &ObjectOnly::a), field("b", &ObjectOnly::b))
        .without_array_form();
  }
};

TEST(Records, ExpectedListsAndTheArrayFormCanBeTurnedOff) {
  EXPECT_EQ(read_text<OneField>(R"({"c":1})").error().message(), "unknown field `c`, expected `b`");
  EXPECT_EQ(read_text<OneField>(R"([])").error().message(),
            "invalid length 0, expected struct OneField with 1 element");
  EXPECT_EQ(read_text<NoFields>(R"({"c":1})").error().message(),
            "unknown field `c`, there are no fields");
  // An empty array has the right length for a record without fields, while OneField refuses it for
  // being one short.
  EXPECT_TRUE(read_text<NoFields>(R"([])").has_value());
  EXPECT_EQ(read_text<ObjectOnly>(R"(["x","y"])").error().message(),
            "invalid type: sequence, expected struct ObjectOnly");
  EXPECT_EQ(write(NoFields{}), "{}");
}

// The answer of an events search: any value as text, a list that may be missing.
struct SearchAnswer {
  std::string result;
  std::vector<Entry> events;
  std::int32_t max_retries = 5;

  // The reader of result turns any kind of JSON value into a string, but the key itself is
  // required. For the other two, default_if_missing leaves the member at its initial value when
  // the key is absent: an empty list, and 5 for max_retries.
  static constexpr auto json_description() {
    return record<SearchAnswer>(
        "SearchAnswer", field("result", &SearchAnswer::result).read_with(any_value_as_text),
        field("events", &SearchAnswer::events).default_if_missing(),
        field("max_retries", &SearchAnswer::max_retries).default_if_missing());
  }
};

TEST(Records, DefaultsForMissingFieldsInBothForms) {
  Result<SearchAnswer> a = read_text<SearchAnswer>(R"({"result":true,"pagination":{}})");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(a->result, "yes");
  EXPECT_TRUE(a->events.empty());
  EXPECT_EQ(a->max_retries, 5);  // the struct's own default
  // One element is enough for three fields because the two left off the end both have defaults. An
  // empty array fails, as result has none, and its message still speaks of 3 elements.
  Result<SearchAnswer> b = read_text<SearchAnswer>(R"([false])");
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(b->result, "no");
  Result<SearchAnswer> c = read_text<SearchAnswer>(R"([null,[{"name":"n"}],1])");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->result, "null");
  ASSERT_EQ(c->events.size(), 1u);
  EXPECT_EQ(c->max_retries, 1);
  EXPECT_EQ(read_text<SearchAnswer>(R"({"events":[]})").error().message(),
            "missing field `result`");
  EXPECT_EQ(read_text<SearchAnswer>(R"([])").error().message(),
            "invalid length 0, expected struct SearchAnswer with 3 elements");
  // The default covers a missing key, not a null one: null is read as a list and refused.
  EXPECT_EQ(read_text<SearchAnswer>(R"({"result":1,"events":null})").error().message(),
            "invalid type: null, expected a sequence");
}

// A crash-report style payload: camelCase keys, optional members left out, a free-form
// metaData value written with sorted keys.
struct User {
  std::string id;
  std::string email;
  static constexpr auto json_description() {
    return record<User>("User", field("id", &User::id), field("email", &User::email));
  }
};

void write_sorted_value(const Value& v, Writer& w) { w.sorted_value(v); }

struct Event {
  std::string severity;
  std::optional<User> user;
  Value meta_data;
  std::vector<Value> breadcrumbs;
  bool unhandled = false;
  std::optional<std::string> context;
  std::optional<std::uint32_t> line_number;

  // Each key is bound to its member by pointer, so the camelCase metaData can fill meta_data.
  // omit_if_absent acts on writing: an empty optional then loses its key and is not written as
  // null. breadcrumbs is neither optional nor given a default, so reading requires its key even
  // though the member starts empty.
  static constexpr auto json_description() {
    return record<Event>(
        "Event", field("severity", &Event::severity), field("user", &Event::user).omit_if_absent(),
        field("metaData", &Event::meta_data).write_with(write_sorted_value),
        field("breadcrumbs", &Event::breadcrumbs), field("unhandled", &Event::unhandled),
        field("context", &Event::context).omit_if_absent(),
        field("lineNumber", &Event::line_number).omit_if_absent());
  }
};

TEST(Records, LeaveOutAbsentOptionalsWhereTheRecordSaysSo) {
  Event e;
  e.severity = "error";
  // add returns the value just added, so the chained call puts location inside panic and not
  // beside it.
  e.meta_data.add("panic", Value::object()).add("location", "main.rs:3");
  // Index 0 is panic because it was the first member added. backtrace goes in after location, so
  // its place ahead of location in the expected text shows that the keys were sorted on writing.
  e.meta_data.as_object()[0].value.add("backtrace", "bt");
  e.meta_data.add("logs", Value::object()).add("recentLines", Value(Array{Value("l1")}));
  e.unhandled = true;
  // Sorting applies to metaData and not to the record around it: logs moves ahead of panic, while
  // severity stays first as declared. The absent user, context and lineNumber vanish, whereas the
  // empty breadcrumbs list is still written as [].
  EXPECT_EQ(
      write(e),
      R"({"severity":"error","metaData":{"logs":{"recentLines":["l1"]},"panic":{"backtrace":"bt","location":"main.rs:3"}},"breadcrumbs":[],"unhandled":true})");

  e.user = User{"u1", "a@b.c"};
  e.context = "Troubleshooting page";
  const std::string text = write(e);
  EXPECT_NE(text.find(R"("user":{"id":"u1","email":"a@b.c"})"), std::string::npos) << text;
  Result<Event> back = read_text<Event>(text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // Event has no equality operator, so the round trip is judged by writing the value again and
  // comparing the two texts.
  EXPECT_EQ(write(*back), text);

  // "user":null reads as no user; a missing required member fails; a bad lineNumber fails.
  Result<Event> no_user = read_text<Event>(
      R"({"severity":"warning","user":null,"metaData":{},"breadcrumbs":[],"unhandled":false})");
  ASSERT_TRUE(no_user.has_value()) << no_user.error().message();
  EXPECT_FALSE(no_user->user.has_value());
  EXPECT_EQ(
      read_text<Event>(R"({"severity":"e","metaData":{},"unhandled":false})").error().message(),
      "missing field `breadcrumbs`");
  // An optional field excuses a missing key but not a wrong value: -1 does not fit a u32, and the
  // whole read fails instead of leaving line_number unset.
  EXPECT_EQ(
      read_text<Event>(
          R"({"severity":"e","metaData":{},"breadcrumbs":[],"unhandled":true,"lineNumber":-1})")
          .error()
          .message(),
      "invalid value: integer `-1`, expected u32");
}

}  // namespace
}  // namespace kestro::json
