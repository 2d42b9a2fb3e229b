// The stored sign-in's JSON forms: byte-exact compact and pretty texts, and the reading rules.
#include "authorization/stored_auth_json.h"

#include <gtest/gtest.h>

#include <string>

#include "core/time/format.h"
#include "core/time/parse.h"
#include "support/printers/authorization_printers.h"

namespace kestro::authorization {
namespace {

// Writes a sample sign-in as JSON, reads texts back, and compares both directions against literal
// strings, so a change to key order, spacing or error wording shows up as a failure. The helper
// below supplies the sample: its token holds a quote so that escaping is exercised, and its expiry
// comes from the argument, which must be valid RFC 3339 because the parse result is dereferenced
// unchecked. The expiry test sends its texts through writer and reader in turn, while the last
// test feeds the reader hand-written texts.
StoredAuth sample_sign_in(std::string_view expires_at = "2026-05-01T12:00:00Z") {
  return StoredAuth{.auth_token = "tok\"en",
                    .expires_at = *time::parse_rfc3339(expires_at),
                    .user_id = "u1",
                    .user_email = "u1@example.com",
                    .refresh_token = "refresh-1"};
}

TEST(StoredAuthJsonTest, CompactAndPrettyForms) {
  EXPECT_EQ(serialize_stored_auth_compact(sample_sign_in()),
            R"({"auth_token":"tok\"en","expires_at":"2026-05-01T12:00:00Z","user_id":"u1",)"
            R"("user_email":"u1@example.com","refresh_token":"refresh-1"})");
  // Two-space indent, one space after each colon and no newline after the closing brace.
  EXPECT_EQ(serialize_stored_auth_pretty(sample_sign_in()),
            "{\n"
            "  \"auth_token\": \"tok\\\"en\",\n"
            "  \"expires_at\": \"2026-05-01T12:00:00Z\",\n"
            "  \"user_id\": \"u1\",\n"
            "  \"user_email\": \"u1@example.com\",\n"
            "  \"refresh_token\": \"refresh-1\"\n"
            "}");
}

// The fraction is written with 0, 3, 6 or 9 digits, whichever is the shortest that loses nothing:
// .25 becomes .250. Offsets are converted to UTC, so 14:00 at +02:00 is written as 12:00Z.
TEST(StoredAuthJsonTest, ExpiryUsesTheFewestFractionDigits) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"2026-05-01T12:00:00+00:00", "2026-05-01T12:00:00Z"},
      {"2026-05-01T12:00:00.25Z", "2026-05-01T12:00:00.250Z"},
      {"2026-05-01T12:00:00.123456Z", "2026-05-01T12:00:00.123456Z"},
      {"2026-05-01T12:00:00.123456789Z", "2026-05-01T12:00:00.123456789Z"},
      {"2026-05-01T14:00:00+02:00", "2026-05-01T12:00:00Z"},
  };
  for (const auto& [input, written] : cases) {
    const std::string text = serialize_stored_auth_compact(sample_sign_in(input));
    EXPECT_NE(text.find(std::string("\"expires_at\":\"") + std::string(written) + "\""),
              std::string::npos)
        << text;
    auto back = deserialize_stored_auth_text(text);
    ASSERT_TRUE(back) << back.error().chain();
    // Equality holds for the +02:00 input too, although the text read back says Z: the instant is
    // compared, not the spelling.
    EXPECT_EQ(*back, sample_sign_in(input));
  }
}

TEST(StoredAuthJsonTest, ReadingRules) {
  // Has no braces and lacks user_email, so each case can complete it or leave it broken.
  const std::string base = R"("auth_token":"t","expires_at":"2026-05-01T14:00:00+02:00",)"
                           R"("user_id":"u1")";
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // Objects may carry unknown keys but no repeated ones. Arrays are read by position, and the
  // fifth element, the refresh token, may be absent: four elements read, three do not.
  const Case cases[] = {
      {"{" + base + R"(,"user_email":"e"})", ""},
      {"{" + base + R"(,"user_email":"e","extra":[1,2]})", ""},
      {"{" + base + "}", "missing field `user_email`"},
      {"{" + base + R"(,"user_email":"e","user_id":"u2"})", "duplicate field `user_id`"},
      {R"(["t","2026-05-01T12:00:00Z","u1","e"])", ""},
      {R"(["t","2026-05-01T12:00:00Z","u1","e","r"])", ""},
      {R"(["t","2026-05-01T12:00:00Z","u1"])",
       "invalid length 3, expected struct StoredAuth with 5 elements"},
      {R"({"auth_token":"t","expires_at":1700000000,"user_id":"u1","user_email":"e"})",
       "invalid type: integer `1700000000`, expected an RFC 3339 formatted date and time string"},
      {R"({"auth_token":"t","expires_at":"2026-05-01 12:00","user_id":"u1","user_email":"e"})",
       "invalid value: string \"2026-05-01 12:00\", expected an RFC 3339 formatted date and "
       "time string"},
      {R"("signed in")", "invalid type: string \"signed in\", expected struct StoredAuth"},
      {"{" + base + R"(,"user_email":"e"} x)", "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto auth = deserialize_stored_auth_text(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(auth) << auth.error().chain();
      EXPECT_EQ(auth->user_id, "u1");
      EXPECT_EQ(time::format_rfc3339_z(auth->expires_at), "2026-05-01T12:00:00Z");
    } else {
      ASSERT_FALSE(auth);
      // A star accepts whatever message comes with the failure.
      if (c.error != "*") {
        EXPECT_EQ(auth.error().message(), c.error);
      }
    }
  }
  auto without_refresh = deserialize_stored_auth_text("{" + base + R"(,"user_email":"e"})");
  ASSERT_TRUE(without_refresh);
  EXPECT_EQ(without_refresh->refresh_token, "");
}

}  // namespace
}  // namespace kestro::authorization
