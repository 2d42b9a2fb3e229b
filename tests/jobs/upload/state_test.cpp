/*
 * Checks the stored text of an upload job's state and target, the category derived from a state,
 * and the form of a job's time. States nest, since a retrying or paused one owns the state it will
 * resume from, so the checks of writing, reading, logging and cloning all include nested values.
 * The main table sends each state to JSON and back and compares the result with the original,
 * while separate tables hold text that must be refused and looser text that must still be read.
 * Targets get the same treatment with their field order, and their accessors tell container from
 * node.
 */
#include "jobs/upload/state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/time/manual_clock.h"

namespace kestro::upload {
namespace {

// The inner state is taken by value and moved into its own allocation, so a test can build nested
// states from temporaries without cloning.
UploadState retrying(UploadState inner, std::int32_t count, std::string error) {
  return Retrying{std::make_unique<UploadState>(std::move(inner)), count, std::move(error)};
}
UploadState paused(UploadState inner) {
  return Paused{std::make_unique<UploadState>(std::move(inner))};
}

TEST(UploadStateTest, EveryVariantWritesItsCompactFormAndReadsBack) {
  struct Case {
    UploadState state;
    std::string json;
    db::UploadStatusCategory category;
  };
  // Pushing temporaries moves them in, whereas an initializer list would have to copy the states
  // together with what they own.
  std::vector<Case> cases;
  cases.push_back({Pending{}, R"("Pending")", db::UploadStatusCategory::Active});
  cases.push_back({Hashing{}, R"("Hashing")", db::UploadStatusCategory::Active});
  cases.push_back({CreatingSession{}, R"("CreatingSession")", db::UploadStatusCategory::Active});
  cases.push_back(
      {Uploading{3}, R"({"Uploading":{"next_chunk_order":3}})", db::UploadStatusCategory::Active});
  // A negative chunk order is written and read like any other: the form sets no lower bound on the
  // number.
  cases.push_back({Uploading{-2}, R"({"Uploading":{"next_chunk_order":-2}})",
                   db::UploadStatusCategory::Active});
  cases.push_back({Completing{}, R"("Completing")", db::UploadStatusCategory::Active});
  cases.push_back({Completed{}, R"("Completed")", db::UploadStatusCategory::Completed});
  // The category comes from the outermost state. The nested Uploading would be Active on its own,
  // but the job counts as Retrying.
  cases.push_back(
      {retrying(Uploading{3}, 1, "timed \"out\""),
       R"({"Retrying":{"resume_from":{"Uploading":{"next_chunk_order":3}},"retry_count":1,"last_error":"timed \"out\""}})",
       db::UploadStatusCategory::Retrying});
  cases.push_back({retrying(Completing{}, 0, ""),
                   R"({"Retrying":{"resume_from":"Completing","retry_count":0,"last_error":""}})",
                   db::UploadStatusCategory::Retrying});
  cases.push_back({paused(Hashing{}), R"({"Paused":{"resume_from":"Hashing"}})",
                   db::UploadStatusCategory::Paused});
  cases.push_back(
      {Failed{"gone"}, R"({"Failed":{"reason":"gone"}})", db::UploadStatusCategory::Failed});
  for (const Case& c : cases) {
    EXPECT_EQ(serialize_upload_state(c.state), c.json);
    EXPECT_EQ(upload_status_category(c.state), c.category) << c.json;
    auto back = parse_upload_state(c.json);
    ASSERT_TRUE(back) << c.json << ": " << back.error().chain();
    // The parsed state has allocations of its own, so equality must compare the nested states and
    // not their addresses.
    EXPECT_TRUE(*back == c.state) << c.json;
  }
  // Seven letters and two quotes make nine, so there is no padding or line end.
  EXPECT_EQ(serialize_upload_state(Pending{}).size(), 9u);
}

TEST(UploadStateTest, ReaderRefusesWhatTheFormDoesNotAllow) {
  // Numbers are judged by how they are written as well as by value: 1e2 is a whole number but is
  // refused for its exponent. 2147483648 is one more than the largest signed 32-bit value, and it
  // is refused instead of wrapping to a negative order.
  for (const char* text : {
           R"("Uploading")",                                    // data variant as a string
           R"({"Uploading":{}})",                               // missing field
           R"({"Uploading":{"next_chunk_order":1.5}})",         // fraction
           R"({"Uploading":{"next_chunk_order":1e2}})",         // exponent
           R"({"Uploading":{"next_chunk_order":2147483648}})",  // beyond 32 bits
           R"({"Uploading":{"next_chunk_order":"2"}})",         // text for an integer
           R"({"Uploading":{"next_chunk_order":1,"next_chunk_order":2}})",  // repeated field
           R"("pending")",                                                  // case matters
           R"("Sleeping")",                                                 // unknown variant
           R"({"Pending":null,"Hashing":null})",                            // two keys
           R"({"Failed":{"reason":5}})",                                    // number for a text
           R"({"Paused":{"resume_from":null}})",                            // no state to resume
           R"("Pending" x)",                                                // trailing characters
           R"(5)",
       }) {
    auto state = parse_upload_state(text);
    ASSERT_FALSE(state) << text;
    // The common prefix tells a reader of the log which stored value was bad, whatever detail
    // follows it.
    EXPECT_TRUE(state.error().message().starts_with("Failed to parse UploadState: "))
        << state.error().message();
  }
}

TEST(UploadStateTest, ReaderAcceptsTheFormsOtherWritersMayUse) {
  struct Case {
    const char* text;
    UploadState expected;
  };
  std::vector<Case> cases;
  // Unknown members are skipped, so a field added by another writer does not make the state
  // unreadable.
  cases.push_back({R"({"Uploading":{"next_chunk_order":2,"extra":true}})", Uploading{2}});
  cases.push_back({" \t\n\"Completed\"\r\n ", Completed{}});
  // A variant without data may also come as an object with its name and null, though it is written
  // as a plain string.
  cases.push_back({R"({"Pending":null})", Pending{}});
  // Fields may come as an array, matched by position: 7 is the first and only field,
  // next_chunk_order.
  cases.push_back({R"({"Uploading":[7]})", Uploading{7}});
  for (const Case& c : cases) {
    auto state = parse_upload_state(c.text);
    ASSERT_TRUE(state) << c.text << ": " << state.error().chain();
    EXPECT_TRUE(*state == c.expected) << c.text;
  }
}

TEST(UploadStateTest, DeepNestingIsRefusedNotCrashed) {
  std::string text;
  // Each round opens two objects, so 200 rounds nest 400 deep. A reader that recursed without a
  // limit could exhaust the stack on such text.
  for (int i = 0; i < 200; ++i) text += R"({"Paused":{"resume_from":)";
  text += R"("Pending")";
  // Closing each level keeps the text well formed, which leaves the depth as the reason for the
  // refusal.
  for (int i = 0; i < 200; ++i) text += "}}";
  EXPECT_FALSE(parse_upload_state(text));
}

TEST(UploadStateTest, LogTextShowsNestedFields) {
  // The log form is not the stored JSON: variant names stand without quotes and fields follow in
  // braces, while text such as last_error keeps its quotes.
  EXPECT_EQ(upload_state_log_text(Uploading{3}), "Uploading { next_chunk_order: 3 }");
  EXPECT_EQ(
      upload_state_log_text(retrying(Uploading{3}, 1, "x")),
      R"(Retrying { resume_from: Uploading { next_chunk_order: 3 }, retry_count: 1, last_error: "x" })");
  EXPECT_EQ(upload_state_log_text(Pending{}), "Pending");
}

TEST(UploadStateTest, CloneSharesNothingWithTheOriginal) {
  // Three levels are used so that a clone copying just the outer one, and sharing the rest, would
  // be caught.
  UploadState original = retrying(paused(Uploading{4}), 2, "timed out");
  UploadState copy = clone_upload_state(original);
  EXPECT_TRUE(copy == original);
  auto& outer = std::get<Retrying>(original);
  auto& inner = std::get<Paused>(*outer.resume_from);
  // The innermost value of the original goes from 4 to 9. If the clone shared any level on the way
  // down, it would read 9 as well.
  std::get<Uploading>(*inner.resume_from).next_chunk_order = 9;
  EXPECT_EQ(
      std::get<Uploading>(*std::get<Paused>(*std::get<Retrying>(copy).resume_from).resume_from)
          .next_chunk_order,
      4);
  // Boxing leaves its argument usable, as the comparison below still needs the full copy.
  auto boxed = box_upload_state(copy);
  ASSERT_TRUE(boxed);
  EXPECT_TRUE(*boxed == copy);
}

TEST(UploadTargetTest, VariantsWriteTheirFieldsInOrderAndReadInAnyOrder) {
  EXPECT_EQ(serialize_upload_target(AddToWorkspace{"w", "temp_1"}),
            R"({"AddToWorkspace":{"workspace_id":"w","parent_folder_id":"temp_1"}})");
  EXPECT_EQ(serialize_upload_target(ReplaceInWorkspace{"w", "f"}),
            R"({"ReplaceInWorkspace":{"workspace_id":"w","file_id":"f"}})");
  // The share identifier contains a quote and the folder a single backslash; both are escaped in
  // the written text, so identifiers need no preparation by the caller.
  EXPECT_EQ(serialize_upload_target(AddToShare{"s\"q", "p\\"}),
            R"({"AddToShare":{"share_id":"s\"q","parent_folder_id":"p\\"}})");
  EXPECT_EQ(serialize_upload_target(ReplaceInShare{"s", "f"}),
            R"({"ReplaceInShare":{"share_id":"s","file_id":"f"}})");

  // Fields are matched by name here, so the order used for writing is not demanded when reading.
  auto swapped = parse_upload_target(R"({"AddToShare":{"parent_folder_id":"f","share_id":"s"}})");
  ASSERT_TRUE(swapped);
  EXPECT_EQ(std::get<AddToShare>(*swapped), (AddToShare{"s", "f"}));
  // A target needs all its fields. A bare variant name is refused as well, because a target
  // without identifiers says nothing about where to upload, and so is an unknown variant.
  EXPECT_FALSE(parse_upload_target(R"({"AddToShare":{"share_id":"s"}})"));
  EXPECT_FALSE(parse_upload_target(R"("AddToShare")"));
  EXPECT_FALSE(parse_upload_target(R"({"AddToFolder":{"a":"b"}})"));
}

TEST(UploadTargetTest, ContainerAndNodeOfEachVariant) {
  EXPECT_EQ(target_container_id(AddToShare{"s", "p"}), "s");
  // For an addition the node is the parent folder, as the file has no place of its own yet; for a
  // replacement it is the file.
  EXPECT_EQ(target_node_id(AddToShare{"s", "p"}), "p");
  EXPECT_EQ(target_node_id(ReplaceInWorkspace{"w", "f"}), "f");
  EXPECT_TRUE(targets_workspace(ReplaceInWorkspace{"w", "f"}));
  EXPECT_FALSE(targets_workspace(ReplaceInShare{"s", "f"}));
  // The prefix must include the underscore, so plain "temp" counts as resolved. Just the node is
  // examined: a container named "temp_w" does not make the target unresolved.
  EXPECT_TRUE(has_unresolved_temp_id(AddToWorkspace{"w", "temp_abc"}));
  EXPECT_FALSE(has_unresolved_temp_id(AddToWorkspace{"w", "temp"}));
  EXPECT_FALSE(has_unresolved_temp_id(AddToWorkspace{"temp_w", "f"}));
}

TEST(UploadJobTimeTest, OffsetFormWithTheFewestFractionDigits) {
  time::ManualClock clock;
  EXPECT_EQ(upload_job_time(clock), "2026-01-01T00:00:00+00:00");
  // 42100 microseconds are 0.0421 seconds. Four digits would hold that, but six are expected, so
  // the fraction is not cut at its last nonzero digit; at a whole second it is left out entirely.
  clock.advance(std::chrono::microseconds(42100));
  EXPECT_EQ(upload_job_time(clock), "2026-01-01T00:00:00.042100+00:00");
}

}  // namespace
}  // namespace kestro::upload
