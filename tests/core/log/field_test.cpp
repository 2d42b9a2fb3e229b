/*
 * Checks how field() sorts a C++ value into one alternative of a variant and how to_text() renders
 * that variant. The tests build a field and read it with std::get, which throws when another
 * alternative is held, so a value stored under the wrong kind fails even if the numbers would
 * compare equal.
 */
#include "core/log/field.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <variant>

#include "core/error/error.h"

namespace kestro::log {
namespace {

TEST(LogFieldTest, PicksTheValueKindFromTheType) {
  const std::string text = "abc";
  const std::filesystem::path path = "/tmp/kestro-logs/kestro.2026-12-14.log";
  char* null_text = nullptr;

  EXPECT_EQ(std::get<std::int64_t>(field("a", 12).value), 12);
  EXPECT_EQ(std::get<std::int64_t>(field("a", std::int64_t{-5}).value), -5);
  // The largest unsigned value does not fit in std::int64_t and would turn into -1 there, so
  // unsigned input needs its own alternative.
  EXPECT_EQ(std::get<std::uint64_t>(field("a", std::numeric_limits<std::uint64_t>::max()).value),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(std::get<std::uint64_t>(field("a", std::size_t{7}).value), 7U);
  EXPECT_EQ(std::get<bool>(field("a", true).value), true);
  EXPECT_EQ(std::get<double>(field("a", 0.25F).value), 0.25);
  // A literal is text, never a bool (the pointer-to-bool trap).
  EXPECT_EQ(std::get<std::string>(field("a", "literal").value), "literal");
  EXPECT_EQ(std::get<std::string>(field("a", text).value), "abc");
  EXPECT_EQ(std::get<std::string>(field("a", std::string_view(text).substr(1)).value), "bc");
  EXPECT_EQ(std::get<std::string>(field("a", path).value), path.string());
  // Building a std::string from a null pointer is undefined, so field() has to treat null as empty
  // text before it copies.
  EXPECT_EQ(std::get<std::string>(field("a", null_text).value), "");
  EXPECT_EQ(std::get<std::string>(field("a", 'x').value), "x");
  EXPECT_EQ(field("job_id", 1).name, "job_id");
}

TEST(LogFieldTest, ErrorsAreWrittenWithTheirWholeChain) {
  // The context added last comes first in the text. Passing the Error itself writes the whole
  // chain, while message() yields just the outermost part, "Upload failed".
  const Error error = Error("disk full").context("Failed to write chunk").context("Upload failed");
  EXPECT_EQ(std::get<std::string>(field("error", error).value),
            "Upload failed: Failed to write chunk: disk full");
  EXPECT_EQ(std::get<std::string>(field("error", error.message()).value), "Upload failed");
}

TEST(LogFieldTest, RedactedValuesNeverCarryTheSecret) {
  const std::string token = "secret-access-token";
  const Field f = field("access_token", redacted(token));
  EXPECT_EQ(std::get<std::string>(f.value), "[redacted]");
  EXPECT_EQ(std::get<std::string>(field("code", redacted()).value), "[redacted]");
}

TEST(LogFieldTest, ToTextRendersEveryKind) {
  EXPECT_EQ(to_text(field("a", 42).value), "42");
  EXPECT_EQ(to_text(field("a", -42).value), "-42");
  EXPECT_EQ(to_text(field("a", 42U).value), "42");
  EXPECT_EQ(to_text(field("a", false).value), "false");
  EXPECT_EQ(to_text(field("a", 1.5).value), "1.5");
  EXPECT_EQ(to_text(field("a", "x y").value), "x y");
}

}  // namespace
}  // namespace kestro::log
