/*
 * Checks how std::variant types and a plain enum travel between C++ and JSON when the alternative
 * is named outside its data, inside it, or not at all. Each sketch type has one description, found
 * through an overload on Type<T>, a static member or a trait, and write, read_text and debug_text
 * all work from it. Tables of texts go through variant_outcome, which folds success and failure
 * into one string, so the exact error wording is part of what is tested. The other tests compare
 * written text with literals or read back what was just written.
 */
#include "core/json/variants.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/lenient.h"

// The job states and payloads below are sketches of the stored job formats, to show that they
// can be written with the toolkit; their real definitions live with their components.
namespace kestro::json::sketch {

// --- a job state: unit and data variants, externally tagged ---
struct Pending {
  // An empty struct compares equal to any other of its kind, but the operator has to exist:
  // std::variant's own == needs it on each alternative, and the round-trip test compares whole
  // JobState values.
  friend bool operator==(const Pending&, const Pending&) = default;
};
struct Executing {
  friend bool operator==(const Executing&, const Executing&) = default;
};
struct Retrying {
  std::string last_error;
  // The width matters on reading: 2147483648, one more than an int32_t can hold, is refused
  // instead of wrapping.
  std::int32_t retry_count = 0;
  friend bool operator==(const Retrying&, const Retrying&) = default;
};
struct Failed {
  std::string reason;
  friend bool operator==(const Failed&, const Failed&) = default;
};
using JobState = std::variant<Pending, Executing, Retrying, Failed>;

// The strings are the names in the JSON, independent of the C++ names. The order of the
// alternatives here is the order in which an unknown-variant error lists them. The order of the
// fields sets both the order of writing and the positions in the array form, so ["x",2] fills
// last_error and then retry_count; swapping two fields changes both.
constexpr auto json_description(Type<JobState>) {
  return external_enum<JobState>(
      "JobState", unit<Pending>("Pending"), unit<Executing>("Executing"),
      variant<Retrying>("Retrying", field("last_error", &Retrying::last_error),
                        field("retry_count", &Retrying::retry_count)),
      variant<Failed>("Failed", field("reason", &Failed::reason)));
}

// --- a job payload: data variants only, one of them without fields ---
struct Mkdir {
  std::string parent_id;
  std::string name;
  std::string temp_id;
};
struct Move {
  std::string old_parent_id;
  std::string new_parent_id;
};
// Empty like Pending, yet described with variant instead of unit, so it is written as
// {"Delete":{}} and the bare string "Delete" is refused. The choice between the two forms lies in
// the description, not in the struct.
struct Delete {};
using Payload = std::variant<Mkdir, Move, Delete>;

constexpr auto json_description(Type<Payload>) {
  return external_enum<Payload>(
      "Payload",
      variant<Mkdir>("Mkdir", field("parent_id", &Mkdir::parent_id), field("name", &Mkdir::name),
                     field("temp_id", &Mkdir::temp_id)),
      variant<Move>("Move", field("old_parent_id", &Move::old_parent_id),
                    field("new_parent_id", &Move::new_parent_id)),
      variant<Delete>("Delete"));
}

// --- a recursive state: a variant that owns the state it resumes ---
struct Uploading;
// UploadState has to be named before Uploading and Waiting are complete, because Waiting refers
// back to it. Naming the variant is fine at this point; creating one needs both definitions below.
struct Waiting;
using UploadState = std::variant<Pending, Uploading, Waiting>;
struct Uploading {
  std::int32_t next_chunk_order = 0;
};
struct Waiting {
  // The pointer breaks the size cycle, since a variant cannot hold itself by value. It also makes
  // Waiting, and with it UploadState, movable but not copyable, so the tests have to std::move a
  // state into place.
  std::unique_ptr<UploadState> resume_from;
  std::int32_t retry_count = 0;
  std::string last_error;
};

// Waiting appears in the JSON as "Retrying", and error lists use that name too. The resume_from
// field is described like any other: the unique_ptr leaves no trace in the text, where the owned
// state is written in its own external form.
constexpr auto json_description(Type<UploadState>) {
  return external_enum<UploadState>(
      "UploadState", unit<Pending>("Pending"),
      variant<Uploading>("Uploading", field("next_chunk_order", &Uploading::next_chunk_order)),
      variant<Waiting>("Retrying", field("resume_from", &Waiting::resume_from),
                       field("retry_count", &Waiting::retry_count),
                       field("last_error", &Waiting::last_error)));
}

// --- internally tagged by "type", with a variant that reuses another variant's record ---
struct File {
  std::string id;
  std::int64_t size = 0;
  // The description sits in the type itself, so record_variant can pick it up without repeating
  // the fields. The read_with on size affects reading: both 12 and "12" are taken, while null gets
  // that reader's own message instead of the usual "invalid type" one.
  static constexpr auto json_description() {
    return record<File>("File", field("id", &File::id),
                        field("size", &File::size).read_with(number_or_string_i64));
  }
};
struct Folder {
  std::string id;
  static constexpr auto json_description() {
    return record<Folder>("Folder", field("id", &Folder::id));
  }
};
// Inherits both the members and the static description of File, so the two share one layout. It is
// still a type of its own, which lets the variant tell a note from a file by alternative and lets
// std::get<Note> work.
struct Note : File {};
using Node = std::variant<File, Folder, Note>;

// The "type" member picks the alternative, whose members then sit beside the tag in the same
// object instead of one level down. File and Note read the same members, so the tag is all that
// separates them.
constexpr auto json_description(Type<Node>) {
  return tagged_enum<Node>("Node", "type", record_variant<File>("file"),
                           record_variant<Folder>("folder"), record_variant<Note>("note"));
}

// --- internally tagged by "action", fields given inline ---
struct Create {
  std::string instance_id;
  std::string folder_id;
  // An absent member reads as nullopt instead of failing as a missing field, yet an empty one is
  // still written, as null.
  std::optional<std::string> relative_path;
};
struct Update {
  std::string instance_id;
  std::string file_id;
};
using SessionTarget = std::variant<Create, Update>;

// Gives the fields in place, because Create and Update have no record description of their own.
// Both have instance_id, so the choice rests on "action" alone and not on which members are
// present.
constexpr auto json_description(Type<SessionTarget>) {
  return tagged_enum<SessionTarget>(
      "SessionTarget", "action",
      variant<Create>("create", field("instance_id", &Create::instance_id),
                      field("folder_id", &Create::folder_id),
                      field("relative_path", &Create::relative_path)),
      variant<Update>("update", field("instance_id", &Update::instance_id),
                      field("file_id", &Update::file_id)));
}

// --- untagged: the first alternative that reads ---
using ActivityField = std::variant<std::map<std::string, std::string>, std::vector<Value>>;

// --- a plain C++ enum written as names ---
enum class Mount { kUnmounted, kMounting };
// Each enumerator is paired with its JSON name by hand, so renaming one in C++ leaves the stored
// text unchanged, and a new one needs its own entry here.
constexpr auto json_description(Type<Mount>) {
  return string_enum<Mount>("Mount",
                            {{Mount::kUnmounted, "Unmounted"}, {Mount::kMounting, "Mounting"}});
}

}  // namespace kestro::json::sketch

// Only standard types and Value make up ActivityField, so ADL cannot reach the sketch namespace:
// its description goes into the trait.
template <>
struct kestro::json::Describe<kestro::json::sketch::ActivityField> {
  // The alternatives get no names, as nothing in the text says which one was written; the one
  // string given is used in the error. Their order in the variant is the order in which they are
  // tried.
  static constexpr auto json_description() {
    return untagged<sketch::ActivityField>("ActivityField");
  }
};

namespace kestro::json {
namespace {

using namespace sketch;  // NOLINT

// Returns "ok" or the error message and drops the value that was read. A case that expects "ok"
// therefore says that the text is accepted, not what it was read as; separate tests look at the
// values.
template <class T>
std::string variant_outcome(const std::string& text) {
  Result<T> r = read_text<T>(text);
  return r ? "ok" : r.error().message();
}

TEST(ExternalEnum, WritesUnitVariantsAsStringsAndDataVariantsAsOneMemberObjects) {
  EXPECT_EQ(write(JobState(Pending{})), R"("Pending")");
  // Seven letters and two quotes: nothing is added around the text, such as a newline.
  EXPECT_EQ(write(JobState(Pending{})).size(), 9u);
  EXPECT_EQ(write(JobState(Retrying{"net \"down\"", -1})),
            R"({"Retrying":{"last_error":"net \"down\"","retry_count":-1}})");
  // The slash stays as it is, although JSON would also allow it to be escaped.
  EXPECT_EQ(write(JobState(Failed{"a/b"})), R"({"Failed":{"reason":"a/b"}})");
  EXPECT_EQ(write(Payload(Delete{})), R"({"Delete":{}})");
  EXPECT_EQ(write(Payload(Mkdir{"p", "n", "temp_1"})),
            R"({"Mkdir":{"parent_id":"p","name":"n","temp_id":"temp_1"}})");
}

// Covers the shape of the outer value, the name and then the content. A unit variant is taken as a
// bare string or with null as its content, but {} and 1 are refused there. A data variant takes an
// object in any member order, or an array with exactly one element per field.
TEST(ExternalEnum, ReadsEveryAcceptedFormAndRefusesTheRest) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Unknown members are skipped, whereas a repeated known one is an error. Numbers are not
  // converted: 1.0 and "1" both fail for an i32. The columns count from 1: the first "Pending"
  // fills columns 1 to 9 and a space the tenth, so the second starts at 11.
  const Case states[] = {
      {R"("Pending")", "ok"},
      {" \n\"Executing\"\t", "ok"},
      {R"({"Pending":null})", "ok"},
      {R"({"Retrying":{"retry_count":2,"last_error":"x"}})", "ok"},
      {R"({"Retrying":{"last_error":"x","retry_count":2,"other":[1]}})", "ok"},
      {R"({"Retrying":["x",2]})", "ok"},
      {R"({"Failed":{"reason":"r"}})", "ok"},
      {R"("Retrying")", "invalid type: unit variant, expected struct variant JobState::Retrying"},
      {R"("pending")",
       "unknown variant `pending`, expected one of `Pending`, `Executing`, `Retrying`, `Failed`"},
      {R"({"Paused":null})",
       "unknown variant `Paused`, expected one of `Pending`, `Executing`, `Retrying`, `Failed`"},
      {R"({"Pending":{}})", "invalid type: map, expected unit"},
      {R"({"Pending":1})", "invalid type: integer `1`, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"Pending":null,"Executing":null})",
       "invalid value: map, expected map with a single key"},
      {R"({"Retrying":{"last_error":"x"}})", "missing field `retry_count`"},
      {R"({"Retrying":{"last_error":"x","retry_count":1,"retry_count":2}})",
       "duplicate field `retry_count`"},
      {R"({"Retrying":{"last_error":"x","retry_count":2147483648}})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"Retrying":{"last_error":"x","retry_count":1.0}})",
       "invalid type: floating point `1.0`, expected i32"},
      {R"({"Retrying":{"last_error":"x","retry_count":"1"}})",
       "invalid type: string \"1\", expected i32"},
      {R"({"Retrying":{"last_error":null,"retry_count":1}})",
       "invalid type: null, expected a string"},
      {R"({"Retrying":null})", "invalid type: null, expected struct variant JobState::Retrying"},
      {R"({"Retrying":["x"]})",
       "invalid length 1, expected struct variant JobState::Retrying with 2 elements"},
      {R"(5)", "invalid type: integer `5`, expected enum JobState"},
      {R"(["Pending"])", "invalid type: sequence, expected enum JobState"},
      {R"("Pending" "Pending")", "trailing characters at line 1 column 11"},
      {R"({"Pending":null}})", "trailing characters at line 1 column 17"},
  };
  for (const Case& c : states) EXPECT_EQ(variant_outcome<JobState>(c.text), c.error) << c.text;

  // With no fields, the array form has to be empty, so [] passes and [1] fails for its length,
  // while an object may hold any members since all of them are unknown. Null is refused, unlike
  // for a unit variant.
  const Case payloads[] = {
      {R"({"Delete":{}})", "ok"},
      {R"({"Delete":[]})", "ok"},
      {R"({"Delete":{"anything":[1,{"x":null}]}})", "ok"},
      {R"("Delete")", "invalid type: unit variant, expected struct variant Payload::Delete"},
      {R"({"Delete":null})", "invalid type: null, expected struct variant Payload::Delete"},
      {R"({"Delete":[1]})",
       "invalid length 1, expected struct variant Payload::Delete with 0 elements"},
      {R"({"Move":{"old_parent_id":"a"}})", "missing field `new_parent_id`"},
      {R"({"Rename":{}})", "unknown variant `Rename`, expected one of `Mkdir`, `Move`, `Delete`"},
      {R"({"Mkdir":{"name":"n","parent_id":"p","temp_id":"t"}})", "ok"},
      {R"({"Mkdir":{"name":"n","parent_id":"p","temp_id":7}})",
       "invalid type: integer `7`, expected a string"},
  };
  for (const Case& c : payloads) EXPECT_EQ(variant_outcome<Payload>(c.text), c.error) << c.text;
}

TEST(ExternalEnum, RoundTripsAndReadsFieldsInAnyOrder) {
  // Picks values that strain the text: a newline and a control character that need escaping, the
  // lowest int32_t, and a two-byte UTF-8 character.
  const JobState states[] = {Pending{}, Executing{}, Retrying{"e\n\x01", INT32_MIN},
                             Failed{"caf\xC3\xA9"}};
  for (const JobState& s : states) {
    Result<JobState> back = read_text<JobState>(write(s));
    // The streamed part runs only when the check fails, so error() is not called on a result that
    // holds a value.
    ASSERT_TRUE(back.has_value()) << write(s) << ": " << back.error().message();
    EXPECT_EQ(*back, s) << write(s);
  }
  Result<JobState> reordered =
      read_text<JobState>(R"({"Retrying":{"retry_count":3,"last_error":"t"}})");
  ASSERT_TRUE(reordered.has_value());
  EXPECT_EQ(*reordered, JobState(Retrying{"t", 3}));
  // Here the keys come in alphabetical order, while the description starts with parent_id. Finding
  // "p" in parent_id shows that members are matched by name: by position it would have received
  // "n".
  Result<Payload> sorted =
      read_text<Payload>(R"({"Mkdir":{"name":"n","parent_id":"p","temp_id":"t"}})");
  ASSERT_TRUE(sorted.has_value());
  EXPECT_EQ(std::get<Mkdir>(*sorted).parent_id, "p");
}

TEST(ExternalEnum, NestsARecursiveStateThroughAnOwningPointer) {
  Waiting w;
  w.resume_from = std::make_unique<UploadState>(Uploading{3});
  w.retry_count = 1;
  w.last_error = "timed \"out\"";
  // The move is required, because the unique_ptr inside makes the state impossible to copy. After
  // it, w no longer owns the nested state.
  const std::string text = write(UploadState(std::move(w)));
  EXPECT_EQ(
      text,
      R"({"Retrying":{"resume_from":{"Uploading":{"next_chunk_order":3}},"retry_count":1,"last_error":"timed \"out\""}})");
  Result<UploadState> back = read_text<UploadState>(text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // Compares texts, not values: Waiting and Uploading have no operator==, and comparing the
  // pointers would compare addresses.
  EXPECT_EQ(write(*back), text);
  const auto& waiting = std::get<Waiting>(*back);
  ASSERT_TRUE(waiting.resume_from);
  EXPECT_EQ(std::get<Uploading>(*waiting.resume_from).next_chunk_order, 3);
  // An error in the nested state comes out with its own message and no path to the outer one. The
  // list shows "Retrying", the JSON name, where the C++ type is Waiting.
  EXPECT_EQ(variant_outcome<UploadState>(
                R"({"Retrying":{"resume_from":"Nope","retry_count":1,"last_error":""}})"),
            "unknown variant `Nope`, expected one of `Pending`, `Uploading`, `Retrying`");
}

// The tag may stand anywhere among the members, and the array form takes it as the first element.
// In ["file","f"] the tag is not counted, which leaves one element for File's two fields, hence
// "invalid length 1". An empty array has no tag to choose by, so that error names the enum
// instead.
TEST(TaggedEnum, ReadsTheTagAndTheVariantsMembers) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"type":"file","id":"f1","size":"12"})", "ok"},
      {R"({"id":"f1","size":12,"type":"note","extra":true})", "ok"},
      {R"({"type":"folder","id":"d1"})", "ok"},
      {R"(["folder","d1"])", "ok"},
      {R"({"type":"link","id":"l"})",
       "unknown variant `link`, expected one of `file`, `folder`, `note`"},
      {R"({"id":"x"})", "missing field `type`"},
      {R"({"type":"file","type":"folder","id":"x"})", "duplicate field `type`"},
      {R"({"type":1,"id":"x"})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"type":"file","id":"f"})", "missing field `size`"},
      {R"({"type":"file","id":"f","size":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"type":"file","id":"f","size":null})", "expected number or string, got: null"},
      {R"(["file","f"])", "invalid length 1, expected struct File with 2 elements"},
      {R"([])", "invalid length 0, expected internally tagged enum Node"},
      {R"("file")", "invalid type: string \"file\", expected internally tagged enum Node"},
      {R"(null)", "invalid type: null, expected internally tagged enum Node"},
  };
  for (const Case& c : cases) EXPECT_EQ(variant_outcome<Node>(c.text), c.error) << c.text;

  Result<Node> note = read_text<Node>(R"({"type":"note","id":"n1","size":0})");
  ASSERT_TRUE(note.has_value());
  ASSERT_TRUE(std::holds_alternative<Note>(*note));
  EXPECT_EQ(std::get<Note>(*note).id, "n1");
  // The tag is written first and comes from the alternative held, so a Note stays "note" although
  // its fields are described by File's record.
  EXPECT_EQ(write(*note), R"({"type":"note","id":"n1","size":0})");
}

// The tag comes second in the input but first in the output, so the text is not kept byte for
// byte. A member that belongs to the other variant, folder_id in an update, counts as unknown and
// is skipped. With two names the error says "a or b"; with three or more it says "one of".
TEST(TaggedEnum, InlineVariantsWithOptionalMembers) {
  Result<SessionTarget> create =
      read_text<SessionTarget>(R"({"instance_id":"w","action":"create","folder_id":"f"})");
  ASSERT_TRUE(create.has_value()) << create.error().message();
  EXPECT_FALSE(std::get<Create>(*create).relative_path.has_value());
  EXPECT_EQ(write(*create),
            R"({"action":"create","instance_id":"w","folder_id":"f","relative_path":null})");
  Result<SessionTarget> update = read_text<SessionTarget>(
      R"({"action":"update","instance_id":"w","file_id":"x","folder_id":"ignored"})");
  ASSERT_TRUE(update.has_value()) << update.error().message();
  EXPECT_EQ(std::get<Update>(*update).file_id, "x");
  EXPECT_EQ(variant_outcome<SessionTarget>(R"({"action":"move"})"),
            "unknown variant `move`, expected `create` or `update`");
  EXPECT_EQ(variant_outcome<SessionTarget>(R"({"action":"update","instance_id":"w"})"),
            "missing field `file_id`");
}

// The map is tried first and takes objects whose values are all strings. An array fails there and
// falls through to the list, which accepts mixed elements.
TEST(Untagged, TakesTheFirstAlternativeThatReads) {
  Result<ActivityField> map = read_text<ActivityField>(R"({"storage":"2024-01-01"})");
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(std::get<0>(*map).at("storage"), "2024-01-01");
  Result<ActivityField> list = read_text<ActivityField>(R"(["storage",1])");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(std::get<1>(*list).size(), 2u);
  // {"storage":1} is an object, but its value is not a string, and it is no array either, so both
  // attempts fail. The reason for each failure is lost: one general message stands for all of
  // them.
  for (const char* text : {R"({"storage":1})", R"("storage")", "3", "null"}) {
    EXPECT_EQ(variant_outcome<ActivityField>(text),
              "data did not match any variant of untagged enum ActivityField")
        << text;
  }
  EXPECT_EQ(write(*map), R"({"storage":"2024-01-01"})");
}

// Follows the rules of unit variants, including the object form with null. The name is checked
// before the content: {"Other":1} is reported as an unknown variant, although its 1 would be
// refused as well.
TEST(StringEnum, WritesAndReadsNames) {
  EXPECT_EQ(write(Mount::kMounting), R"("Mounting")");
  EXPECT_EQ(*read_text<Mount>(R"("Unmounted")"), Mount::kUnmounted);
  EXPECT_EQ(*read_text<Mount>(R"({"Mounting":null})"), Mount::kMounting);
  EXPECT_EQ(variant_outcome<Mount>(R"("Mounted")"),
            "unknown variant `Mounted`, expected `Unmounted` or `Mounting`");
  EXPECT_EQ(variant_outcome<Mount>(R"({"Mounting":1})"),
            "invalid type: integer `1`, expected unit");
  EXPECT_EQ(variant_outcome<Mount>(R"({"Other":1})"),
            "unknown variant `Other`, expected `Unmounted` or `Mounting`");
  EXPECT_EQ(variant_outcome<Mount>("true"), "invalid type: boolean `true`, expected enum Mount");
}

}  // namespace
}  // namespace kestro::json

namespace kestro::json {
namespace {

using namespace sketch;  // NOLINT

// The form follows Rust's debug output. Owning pointers are not shown, a struct without fields
// prints as its bare name, and optionals print as Some or None. Strings keep their escapes, so a
// newline does not break the log line.
TEST(DebugText, RendersStatesForLogFields) {
  EXPECT_EQ(debug_text(JobState(Pending{})), "Pending");
  EXPECT_EQ(debug_text(JobState(Retrying{"say \"no\"\n", 2})),
            R"(Retrying { last_error: "say \"no\"\n", retry_count: 2 })");
  EXPECT_EQ(debug_text(Payload(Delete{})), "Delete");
  EXPECT_EQ(debug_text(Payload(Move{"a", "b"})),
            R"(Move { old_parent_id: "a", new_parent_id: "b" })");
  Waiting w;
  w.resume_from = std::make_unique<UploadState>(Uploading{3});
  w.retry_count = 1;
  w.last_error = "timed out";
  EXPECT_EQ(
      debug_text(UploadState(std::move(w))),
      R"(Retrying { resume_from: Uploading { next_chunk_order: 3 }, retry_count: 1, last_error: "timed out" })");
  EXPECT_EQ(debug_text(SessionTarget(Create{"w", "f", std::nullopt})),
            R"(create { instance_id: "w", folder_id: "f", relative_path: None })");
  // The inner braces fill the File base. The name printed is that of the inherited record, "File",
  // so unlike in the JSON a note cannot be told from a file here.
  EXPECT_EQ(debug_text(Node(Note{{"n", 5}})), R"(File { id: "n", size: 5 })");
  EXPECT_EQ(debug_text(Mount::kMounting), "Mounting");
  EXPECT_EQ(debug_text(std::vector<std::optional<double>>{1.0, std::nullopt, 0.5}),
            "[Some(1.0), None, Some(0.5)]");
}

}  // namespace
}  // namespace kestro::json
