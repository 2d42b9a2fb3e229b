// The share list against the fake service: its request, the share record with its nested
// settings and type rules, and the password that is never shown. What the three container
// lists share (array form, failures) is list_answers_test.cpp.
#include "kestro/api/share/share.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "call_span.h"
#include "full_records.h"
#include "kestro/api/api_test_support.h"
#include "kestro/api/error.h"
#include "kestro/api/response.h"
#include "record_edits.h"
#include "support/fake_kestro/routes/share_routes.h"

namespace kestro::api {
namespace {

using log::Level;
using ::testing::HasSubstr;
using ::testing::Not;

// Checks what user_shares() makes of the service's answers. Answers come from two places: shares
// put in the fake account, which its share routes turn into JSON, or exact bodies scripted with
// answer() for shapes the fake would not produce. Most rule checks take one good record, change a
// single member through the record_edits.h helpers and send it with list_of(). Besides the
// returned shares or error message, the tests read the captured log, both for the events it must
// hold and for the password it must not.
constexpr std::string_view kSharesToken = "at-shares";
// The password that full_share() carries, as the reveal() check below confirms. The searches of
// the log depend on this match: with a different text they would pass without proving anything.
constexpr std::string_view kPassword = kSharePassword;

class UserSharesTest : public ApiTest {
 protected:
  void SetUp() override {
    testing::install_share_routes(fake_);
    // The account's token is the one the tests pass to user_shares().
    fake_.account().update(
        [](testing::AccountData& d) { d.access_token = std::string(kSharesToken); });
  }

  // Scripts one answer and fetches it. An unchanged share goes first and `record` second, so an
  // error shows that one bad share fails the whole list, and on success the edited record is found
  // at index 1.
  Result<UserSharesResponse> list_of(const json::Value& record) {
    answer("GET", "/v1.0/user/me/list/shares/",
           list_answer("shares", testing::share_value(full_share("good")), record));
    return user_shares(client_, kSharesToken);
  }
};

TEST_F(UserSharesTest, SendsOneAuthorisedGetAndReadsEveryMember) {
  fake_.account().update([](testing::AccountData& d) {
    d.shares.push_back(full_share());
    // Only the id and title are set, to see which members come back as nullopt when the account
    // has no value for them.
    testing::FakeShare minimal;
    minimal.id = "s2";
    minimal.title = "Bare";
    d.shares.push_back(minimal);
  });
  auto shares = user_shares(client_, kSharesToken);
  ASSERT_TRUE(shares) << shares.error().chain() << log_.dump();

  // The request is read from the fake's side, so these checks cover what was really sent: the path
  // keeps its final slash, and there is neither a query nor a body.
  const auto seen = fake_.requests().back();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.raw_path, "/v1.0/user/me/list/shares/");
  EXPECT_EQ(seen.raw_query, "");
  EXPECT_EQ(seen.body, "");
  EXPECT_EQ(seen.header("authorization"), "Bearer at-shares");
  EXPECT_EQ(seen.header("accept"), "application/json");

  ASSERT_EQ(shares->shares.size(), 2u);
  const ShareDetails& s = shares->shares[0];
  EXPECT_EQ(s.id, "s1");
  EXPECT_EQ(s.access_options, "members_only");
  EXPECT_TRUE(s.is_orphaned);
  EXPECT_TRUE(s.archived);
  EXPECT_FALSE(s.download_enabled);
  EXPECT_EQ(s.folder_node_id, "node-1");
  // The comparison covers the whole struct, so the members not named here must be false.
  EXPECT_EQ(s.capabilities,
            (Capabilities{.can_archive = true, .can_set_expiration = true, .can_unarchive = true}));
  EXPECT_EQ(s.filesystem, (Filesystem{.file_creation = true,
                                      .file_modification = "all",
                                      .file_download = "all",
                                      .file_view = "all",
                                      .folder_creation = true,
                                      .folder_modification = "owner"}));
  EXPECT_EQ(s.invite, (Invite{.setting = "owners", .can_invite = false}));
  EXPECT_EQ(s.locked, true);
  EXPECT_EQ(s.parent_workspace, "w1");
  EXPECT_EQ(s.platform, 7);
  // Beyond 32 bits, so a narrower integer on the way would show.
  EXPECT_EQ(s.storage, 1099511627776);
  EXPECT_EQ(s.background_image, -3);
  EXPECT_EQ(s.background_color1, (BackgroundColor{.color = "red", .opacity = 0.5}));
  EXPECT_EQ(s.background_color2, std::nullopt);
  ASSERT_TRUE(s.password);
  // reveal() is the explicit way to the text; the next test covers the forms that must hide it.
  EXPECT_EQ(s.password->reveal(), kPassword);
  EXPECT_EQ(s.expires, "2027-01-01 00:00:00");
  EXPECT_EQ(s.deleted, std::nullopt);
  const ShareDetails& bare = shares->shares[1];
  EXPECT_EQ(bare.parent_workspace, std::nullopt);
  EXPECT_EQ(bare.user_status, std::nullopt);
  EXPECT_EQ(bare.password, std::nullopt);

  auto event = log_.find(Level::Debug, kShareTarget, "Shares retrieved");
  ASSERT_TRUE(event) << log_.dump();
  EXPECT_EQ(testing::LogCapture::field(*event, "share_count"), "2");
  // The span names the endpoint without the leading slash that the request path has.
  EXPECT_EQ(span_field(*event, Level::Info, kShareTarget, "user_shares", "endpoint"),
            "v1.0/user/me/list/shares/");
}

TEST_F(UserSharesTest, ThePasswordIsNeverShown) {
  fake_.account().update([](testing::AccountData& d) { d.shares.push_back(full_share()); });
  auto shares = user_shares(client_, kSharesToken);
  ASSERT_TRUE(shares) << shares.error().chain();
  // Must come before the search below: if the response had not been logged at all, finding no
  // password in the log would mean nothing.
  ASSERT_TRUE(log_.contains(Level::Debug, kResponseTarget, "Received API response"));
  EXPECT_THAT(log_.dump(), Not(HasSubstr(kPassword)));
  const std::string debug = json::debug_text(shares->shares[0]);
  // The marker shows that a password is present but hidden, which a missing member would not tell
  // the reader.
  EXPECT_THAT(debug, HasSubstr("password: Some([redacted])"));
  EXPECT_THAT(debug, Not(HasSubstr(kPassword)));
  // Writing the record back as JSON is a third way out for the password, besides the log and the
  // debug text.
  EXPECT_THAT(json::write(shares->shares[0]), Not(HasSubstr(kPassword)));
}

TEST_F(UserSharesTest, EmptyMissingAndMistypedLists) {
  // The account holds no shares yet, and an empty list is a success that still logs its count.
  auto empty = user_shares(client_, kSharesToken);
  ASSERT_TRUE(empty) << empty.error().chain();
  EXPECT_TRUE(empty->shares.empty());
  auto event = log_.find(Level::Debug, kShareTarget, "Shares retrieved");
  ASSERT_TRUE(event);
  EXPECT_EQ(testing::LogCapture::field(*event, "share_count"), "0");

  // The three answers are queued and used up in order by the three calls below, so the calls must
  // stay in this order. The third body has no `result` member and is still accepted.
  answer("GET", "/v1.0/user/me/list/shares/", R"({"result":true})");
  answer("GET", "/v1.0/user/me/list/shares/", R"({"result":true,"shares":"none"})");
  answer("GET", "/v1.0/user/me/list/shares/", R"({"shares":[]})");
  auto missing = user_shares(client_, kSharesToken);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing field `shares`");
  auto mistyped = user_shares(client_, kSharesToken);
  ASSERT_FALSE(mistyped);
  EXPECT_EQ(mistyped.error().message(), R"(invalid type: string "none", expected a sequence)");
  auto bare = user_shares(client_, kSharesToken);
  ASSERT_TRUE(bare) << bare.error().chain();
  EXPECT_TRUE(bare->shares.empty());
}

TEST_F(UserSharesTest, MemberRulesAndOneBadShareFailsTheList) {
  const json::Value base = testing::share_value(full_share());
  // An empty json_text removes the member, while R"("")" sends an empty JSON string, so the two
  // give different errors. Numbers may arrive as text, even with a plus sign. Null is accepted for
  // optional members such as `platform` but not for `background_image`. A settings struct may also
  // come as an array of its values, if the length is exact: five booleans for `activity_tracking`
  // pass and four fail. Unknown members are ignored.
  const MemberCase cases[] = {
      {"background_image", R"("42")", ""},
      {"background_image", R"("+42")", ""},
      {"background_image", "-3", ""},
      {"background_image", "null", "expected number or string, got: null"},
      {"background_image", "", "missing field `background_image`"},
      {"background_image", "1.5", "invalid type: floating point `1.5`, expected i64"},
      {"background_image", R"("")", "cannot parse integer from empty string"},
      {"background_image", "false", "expected number or string, got: false"},
      {"platform", R"("7")", ""},
      {"platform", "null", ""},
      {"platform", "", ""},
      {"platform", R"("")", "cannot parse integer from empty string"},
      {"storage", R"("12x")", "invalid digit found in string"},
      {"background_color1", "null", ""},
      {"background_color1", "", ""},
      {"background_color2", R"({"color":"blue","opacity":"0.5"})", ""},
      {"background_color2", R"({"color":"blue","opacity":"NaN"})", ""},
      {"background_color2", R"({"color":"blue","opacity":null})",
       "expected number or string, got: null"},
      {"background_color2", R"({"color":"blue"})", "missing field `opacity`"},
      {"background_color2", R"({"color":"blue","opacity":"half"})", "invalid float literal"},
      {"background_color2", R"({"color":"blue","opacity":""})",
       "cannot parse float from empty string"},
      {"locked", "null", ""},
      {"suspended", "", ""},
      {"closed", "null", "invalid type: null, expected a boolean"},
      {"closed", "1", "invalid type: integer `1`, expected a boolean"},
      {"download_enabled", R"("true")", R"(invalid type: string "true", expected a boolean)"},
      {"title", "", "missing field `title`"},
      {"notify", "3", "invalid type: integer `3`, expected a string"},
      {"description", "null", ""},
      {"capabilities", "null", "invalid type: null, expected struct Capabilities"},
      {"capabilities", "", "missing field `capabilities`"},
      {"capabilities",
       R"({"can_archive":true,"can_set_expiration":true,"can_unarchive":true,)"
       R"("can_update_expiration":true,"can_update_after_expiration":true,)"
       R"("require_expiration":true})",
       "missing field `auto_archive_expired`"},
      {"activity_tracking", R"([true,true,true,true,true])", ""},
      {"activity_tracking", R"([true,true,true,true])",
       "invalid length 4, expected struct ActivityTracking with 5 elements"},
      {"comments", R"("on")", R"(invalid type: string "on", expected struct Comments)"},
      {"event_flow",
       R"({"enabled":true,"can_see_own_events":true,"can_see_owner_events":1,)"
       R"("can_see_guest_events":true})",
       "invalid type: integer `1`, expected a boolean"},
      {"filesystem",
       R"({"file_creation":true,"file_modification":"a","file_download":"b",)"
       R"("file_view":true,"folder_creation":true,"folder_modification":"c"})",
       "invalid type: boolean `true`, expected a string"},
      {"invite", R"({"setting":"x"})", "missing field `can_invite`"},
      {"member_visibility", "{}", "missing field `user_can_see_members`"},
      {"multiplayer", "[]", "invalid length 0, expected struct Multiplayer with 5 elements"},
      {"password", "12", "invalid type: integer `12`, expected a string"},
      {"some_new_member", R"({"nested":[1,2,{"x":null}]})", ""},
  };
  for (const MemberCase& c : cases) {
    SCOPED_TRACE(c.key + " = " + c.json_text);
    // edited() takes its record by value, so `base` stays good and no case sees the change of an
    // earlier one.
    auto shares = list_of(edited(base, c));
    if (!c.error.empty()) {
      ASSERT_FALSE(shares);
      EXPECT_EQ(shares.error().message(), c.error);
      // A failed result has no list to look at, so the checks below are for the success cases
      // only.
      continue;
    }
    ASSERT_TRUE(shares) << shares.error().message();
    // Both the good share and the edited one must be there; an accepted edit may not cost a
    // record.
    ASSERT_EQ(shares->shares.size(), 2u);
  }
}

// Walks the members found in the JSON itself, so a member added to one of these objects is tested
// without a change here. `background_color1` may be absent as a whole, but once present it needs
// all its members.
TEST_F(UserSharesTest, EveryMemberOfEveryNestedSettingsRecordIsRequired) {
  const json::Value base = testing::share_value(full_share());
  for (const char* nested :
       {"capabilities", "activity_tracking", "comments", "event_flow", "filesystem", "invite",
        "member_visibility", "multiplayer", "background_color1"}) {
    const json::Value settings = *base.find(nested);
    // as_object() below needs an object; this also names the entry if full_share() stops filling
    // it.
    ASSERT_TRUE(settings.is_object()) << nested;
    for (const json::Member& m : settings.as_object()) {
      SCOPED_TRACE(std::string(nested) + " without " + m.key);
      const json::Value lacking = without_member(settings, m.key);
      // with_member() takes JSON text, so the reduced object is written out and parsed again. For
      // `invite` without `setting` that text is {"can_invite":false}, and the error must name
      // `setting`.
      auto shares = list_of(with_member(base, nested, json::write_value(lacking)));
      ASSERT_FALSE(shares);
      EXPECT_EQ(shares.error().message(), "missing field `" + m.key + "`");
    }
  }
}

TEST_F(UserSharesTest, LenientMembersReadTheirValues) {
  const json::Value base = testing::share_value(full_share());
  // Returns the edited share, second in the list. EXPECT is used because an ASSERT cannot stand in
  // a function that returns a value; after a failure the caller gets a default share.
  const auto read = [&](std::string_view key, std::string_view text) {
    auto shares = list_of(with_member(base, key, text));
    EXPECT_TRUE(shares) << shares.error().message();
    return shares ? shares->shares[1] : ShareDetails{};
  };
  // The table above only shows that these forms are accepted; here the resulting values are
  // checked.
  EXPECT_EQ(read("background_image", R"("42")").background_image, 42);
  EXPECT_EQ(read("background_image", R"("-0")").background_image, 0);
  EXPECT_EQ(read("platform", R"("7")").platform, 7);
  // Null and a missing member both mean "no value", which the upsert takes as "keep what is
  // stored".
  EXPECT_EQ(read("platform", "null").platform, std::nullopt);
  EXPECT_EQ(read("background_color1", "null").background_color1, std::nullopt);
  EXPECT_EQ(read("locked", "null").locked, std::nullopt);
  const auto half = read("background_color2", R"({"color":"blue","opacity":"0.5"})");
  // Stops the test before the next line dereferences an empty optional.
  ASSERT_TRUE(half.background_color2);
  EXPECT_EQ(half.background_color2->opacity, 0.5);
  // JSON has no NaN number, so it can only come as text. It needs isnan(), because NaN is not
  // equal even to itself.
  const auto nan = read("background_color2", R"({"color":"blue","opacity":"NaN"})");
  ASSERT_TRUE(nan.background_color2);
  EXPECT_TRUE(std::isnan(nan.background_color2->opacity));
  // A whole JSON number is accepted where a double is read.
  const auto whole = read("background_color2", R"({"color":"blue","opacity":1})");
  ASSERT_TRUE(whole.background_color2);
  EXPECT_EQ(whole.background_color2->opacity, 1.0);
}

// Reading does not merge or reject repeated ids: both shares arrive in the order sent, and it is
// the upsert that later brings them together in one row.
TEST_F(UserSharesTest, TwoSharesWithOneIdBothArrive) {
  fake_.account().update([](testing::AccountData& d) {
    d.shares.push_back(full_share("twin"));
    d.shares.push_back(full_share("twin"));
    // Changes only the last share, so the differing titles show which twin is which.
    d.shares.back().title = "Second";
  });
  auto shares = user_shares(client_, kSharesToken);
  ASSERT_TRUE(shares) << shares.error().chain();
  ASSERT_EQ(shares->shares.size(), 2u);
  EXPECT_EQ(shares->shares[0].title, "Quarterly");
  EXPECT_EQ(shares->shares[1].title, "Second");
}

TEST_F(UserSharesTest, AnUnreadableShareIsLoggedByTheEnvelopeOnly) {
  // One null boolean is enough to make the whole answer unreadable.
  auto shares = list_of(with_member(testing::share_value(full_share()), "closed", "null"));
  ASSERT_FALSE(shares);
  EXPECT_TRUE(log_.contains(Level::Error, kResponseTarget,
                            "Failed to deserialize successful API response"));
  // The response layer has already logged the failure, so the share target must add neither a
  // warning of its own nor the success event.
  EXPECT_FALSE(log_.contains(Level::Warn, kShareTarget, "Failed to get shares"));
  EXPECT_FALSE(log_.contains(Level::Debug, kShareTarget, "Shares retrieved"));
  // The rejected body was built from full_share() records, so the failure path is searched for the
  // password as well.
  EXPECT_THAT(log_.dump(), Not(HasSubstr(kPassword)));
}

}  // namespace
}  // namespace kestro::api
