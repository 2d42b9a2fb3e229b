// The workspace list against the fake service: its request, the records and their type rules.
// What the three container lists share (array form, failures) is list_answers_test.cpp.
#include "kestro/api/workspace/workspace.h"

#include <gtest/gtest.h>

#include "call_span.h"
#include "full_records.h"
#include "kestro/api/api_test_support.h"
#include "kestro/api/error.h"
#include "record_edits.h"
#include "support/fake_kestro/routes/workspace_routes.h"

namespace kestro::api {
namespace {

using log::Level;

// Exercises all_workspaces and workspace_record. The fixture installs the workspace routes and
// gives the fake account the token that the tests also pass to the call. A test then either fills
// the account and lets the route answer, or queues a raw answer with `answer`, which takes the
// route's place for the next request. list_of uses the second way to try one edited record beside
// a good one. The final test needs no server, since it only converts a filled struct into a
// database record.
constexpr std::string_view kWorkspacesToken = "at-workspaces";

class WorkspacesTest : public ApiTest {
 protected:
  void SetUp() override {
    testing::install_workspace_routes(fake_);
    // The account and the calls take the token from one constant, so the two cannot drift apart.
    fake_.account().update(
        [](testing::AccountData& d) { d.access_token = std::string(kWorkspacesToken); });
  }

  // The record under test goes second, behind a record known to be readable. A failure therefore
  // shows that one bad entry fails the whole list, and on success the edited record is found at
  // index 1. Each call queues one answer and sends one request, so a loop can call this
  // repeatedly.
  Result<std::vector<WorkspaceDetails>> list_of(const json::Value& record) {
    answer("GET", "/v1.0/workspaces/all",
           list_answer("workspaces", testing::workspace_value(full_workspace()), record));
    return all_workspaces(client_, kWorkspacesToken);
  }
};

// The first workspace is fully filled and the second sets only three members, so the same answer
// covers both present and absent optional members.
TEST_F(WorkspacesTest, SendsOneAuthorisedGetAndReadsEveryMember) {
  fake_.account().update([](testing::AccountData& d) {
    d.workspaces.push_back(full_workspace());
    d.workspaces.push_back(testing::FakeWorkspace{.id = "w2", .folder_name = "f2", .name = "Two"});
  });
  auto workspaces = all_workspaces(client_, kWorkspacesToken);
  ASSERT_TRUE(workspaces) << workspaces.error().chain() << log_.dump();

  const auto seen = fake_.requests().back();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.raw_path, "/v1.0/workspaces/all");
  EXPECT_EQ(seen.raw_query, "");
  EXPECT_EQ(seen.body, "");
  EXPECT_EQ(seen.header("authorization"), "Bearer at-workspaces");
  EXPECT_EQ(seen.header("accept"), "application/json");

  ASSERT_EQ(workspaces->size(), 2u);
  // The storage value is 2^53 + 1, which a double cannot hold: read through one it would become
  // 9007199254740992 and the comparison below would fail. The test thus also pins that integers
  // keep their exact value.
  const WorkspaceDetails expected{.id = "w1",
                                  .accent_color = "#00ff00",
                                  .closed = false,
                                  .archived = false,
                                  .description = "Drawings",
                                  .folder_name = "design",
                                  .locked = false,
                                  .logo = "logo",
                                  .name = "Design",
                                  .perm_join = "member",
                                  .perm_member_manage = "admin",
                                  .platform = 2,
                                  .storage = 9007199254740993,
                                  .intelligence = true,
                                  .suspended = false,
                                  .user_status = "joined",
                                  .owner_defined = "od",
                                  .created = "2024-01-01 00:00:00",
                                  .updated = "2024-02-01 00:00:00",
                                  .org_domain = "acme"};
  EXPECT_EQ((*workspaces)[0], expected);
  EXPECT_EQ((*workspaces)[1].id, "w2");
  EXPECT_EQ((*workspaces)[1].org_domain, std::nullopt);

  auto event = log_.find(Level::Debug, kWorkspaceTarget, "Workspaces retrieved");
  ASSERT_TRUE(event) << log_.dump();
  EXPECT_EQ(testing::LogCapture::field(*event, "workspace_count"), "2");
  // The endpoint is logged as the relative path, without the leading slash that the request line
  // has.
  EXPECT_EQ(span_field(*event, Level::Info, kWorkspaceTarget, "all_workspaces", "endpoint"),
            "v1.0/workspaces/all");
}

// An account without workspaces still sends the member with an empty list, which is a success with
// count 0. Leaving the member out is an error, even though the envelope says the call succeeded.
TEST_F(WorkspacesTest, AnEmptyListAndAMissingList) {
  auto empty = all_workspaces(client_, kWorkspacesToken);
  ASSERT_TRUE(empty) << empty.error().chain();
  EXPECT_TRUE(empty->empty());
  auto event = log_.find(Level::Debug, kWorkspaceTarget, "Workspaces retrieved");
  ASSERT_TRUE(event);
  EXPECT_EQ(testing::LogCapture::field(*event, "workspace_count"), "0");

  answer("GET", "/v1.0/workspaces/all", R"({"result":true})");
  auto missing = all_workspaces(client_, kWorkspacesToken);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing field `workspaces`");
}

TEST_F(WorkspacesTest, MemberRulesAndOneBadWorkspaceFailsTheList) {
  const json::Value base = testing::workspace_value(full_workspace());
  // Each case holds a member, its JSON text and the expected error. An empty text removes the
  // member, and an empty error means the record must be read. The numeric members take integers,
  // strings of digits, null or nothing, within a signed 64-bit range: "-9223372036854775808" is
  // the lowest value and passes, while "9223372036854775808" is one too many. 1e3 is refused
  // although it is a whole number, because it is written as a float. The unknown `colour_scheme`
  // is ignored.
  const MemberCase cases[] = {
      {"storage", R"("2048")", ""},
      {"storage", "null", ""},
      {"storage", "", ""},
      {"platform", "2", ""},
      {"platform", R"("-9223372036854775808")", ""},
      {"platform", "true", "expected number, string, or null, got: true"},
      {"platform", R"("9223372036854775808")", "number too large to fit in target type"},
      {"storage", "18446744073709551615",
       "invalid value: integer `18446744073709551615`, expected i64"},
      {"storage", "1e3", "invalid type: floating point `1000.0`, expected i64"},
      {"intelligence", "", "missing field `intelligence`"},
      {"intelligence", "null", "invalid type: null, expected a boolean"},
      {"archived", "", ""},
      {"closed", "", ""},
      {"locked", "", ""},
      {"suspended", "", ""},
      {"closed", R"("false")", R"(invalid type: string "false", expected a boolean)"},
      {"folder_name", "", "missing field `folder_name`"},
      {"perm_join", "null", "invalid type: null, expected a string"},
      {"perm_member_manage", "", "missing field `perm_member_manage`"},
      {"owner_defined", R"({"k":"v"})", "invalid type: map, expected a string"},
      {"colour_scheme", R"(["dark"])", ""},
  };
  for (const MemberCase& c : cases) {
    SCOPED_TRACE(c.key + " = " + c.json_text);
    auto workspaces = list_of(edited(base, c));
    if (!c.error.empty()) {
      ASSERT_FALSE(workspaces);
      EXPECT_EQ(workspaces.error().message(), c.error);
      // A failed read has no list, so the size check below must be skipped.
      continue;
    }
    ASSERT_TRUE(workspaces) << workspaces.error().message();
    ASSERT_EQ(workspaces->size(), 2u);
  }

  // The table only shows that a form is accepted. These reads look at the resulting values: the
  // string "2048" becomes the number 2048.
  auto storage = list_of(with_member(base, "storage", R"("2048")"));
  ASSERT_TRUE(storage);
  EXPECT_EQ((*storage)[1].storage, 2048);
  // A missing flag stays empty instead of turning into false. `closed` is left in the record and
  // reads as false, which shows the difference.
  auto no_flags = list_of(without_member(without_member(base, "archived"), "locked"));
  ASSERT_TRUE(no_flags);
  EXPECT_EQ((*no_flags)[1].archived, std::nullopt);
  EXPECT_EQ((*no_flags)[1].locked, std::nullopt);
  EXPECT_EQ((*no_flags)[1].closed, false);
}

// Members left unset here, such as `archived` and `storage`, must arrive as empty optionals and
// not as false or 0.
TEST(WorkspaceRecordTest, CopiesEveryMemberAndTheStamp) {
  const WorkspaceDetails w{.id = "w1",
                           .closed = true,
                           .folder_name = "f",
                           .name = "n",
                           .perm_join = "pj",
                           .perm_member_manage = "pm",
                           .platform = 7,
                           .intelligence = true,
                           .user_status = "joined",
                           .org_domain = "acme"};
  // The stamp is handed over as text and must come back unchanged, including its half second and
  // its offset.
  const db::WorkspaceRecord r = workspace_record(w, "2026-12-15T06:00:00.5+00:00");
  EXPECT_EQ(r.workspace_id, "w1");
  EXPECT_EQ(r.refreshed, "2026-12-15T06:00:00.5+00:00");
  EXPECT_EQ(r.closed, true);
  EXPECT_EQ(r.archived, std::nullopt);
  EXPECT_EQ(r.folder_name, "f");
  EXPECT_EQ(r.perm_join, "pj");
  EXPECT_EQ(r.perm_member_manage, "pm");
  EXPECT_EQ(r.platform, 7);
  EXPECT_EQ(r.storage, std::nullopt);
  EXPECT_TRUE(r.intelligence);
  EXPECT_EQ(r.user_status, "joined");
  EXPECT_EQ(r.org_domain, "acme");
}

}  // namespace
}  // namespace kestro::api
