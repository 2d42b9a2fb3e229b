// Shares as rows of `shares`: the settings texts, the column values, and the upsert on a real
// database file whose rows are read back with SQL.
#include "kestro/api/share/share_row.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "core/time/format.h"
#include "db/records/load.h"
#include "db/records/share_row.h"
#include "kestro/api/api_test_support.h"
#include "support/fake_kestro/routes/share_routes.h"
#include "support/files/temp_dir.h"
#include "support/sql_reading/user_database.h"

namespace kestro::api {
namespace {

// Follows a share from its parsed record to its stored row. The text tests serialise single
// settings structs and compare exact strings; the row test maps the record built by share() to
// column values without a database. The fixture's tests then pass such rows through upsert_share()
// and read them back, either one column at a time with plain SQL or whole through the record
// decoder. The last test starts a step earlier, with a list fetched from the fake service, so it
// covers fetching, mapping and storing together.
constexpr std::string_view kStamp = "2026-12-15T06:30:00.123+00:00";
// Differs from kStamp both in time and in having no fraction, so finding it in `refreshed` proves
// that the second write replaced the first stamp.
constexpr std::string_view kLaterStamp = "2026-12-15T07:00:00+00:00";

// The record the tests start from. `comments`, `background_color2`, `suspended`, `parent_user` and
// `expires` are deliberately left at their defaults: several tests expect nullopt or SQL null for
// the optional ones. A value changed here must be changed in those expectations too.
ShareDetails share(std::string id = "s1") {
  ShareDetails s;
  s.id = std::move(id);
  s.access_options = "members_only";
  s.storage_mode = "default";
  s.share_category = "shared_folder";
  s.is_orphaned = true;
  s.folder_node_id = "node-1";
  // Only the first and last members are true, so the expected text shows a swapped or shifted
  // member.
  s.capabilities = {.can_archive = true, .auto_archive_expired = true};
  s.activity_tracking = {.enabled = true, .own_activity = true};
  s.closed = false;
  s.archived = true;
  // The outer spaces and capitals would be lost by any trimming or case folding on the way to the
  // column.
  s.custom_name = "  Mixed Case  ";
  s.description = "first";
  s.display_type = "list";
  s.download_enabled = true;
  s.event_flow = {.enabled = true};
  s.filesystem = {.file_creation = true,
                  .file_modification = "all",
                  .file_download = "none",
                  .file_view = "all",
                  .folder_creation = false,
                  .folder_modification = "owner"};
  s.invite = {.setting = "owners", .can_invite = true};
  s.locked = true;
  s.member_visibility = {.user_can_see_members = true};
  s.multiplayer = {.enabled_for_user = true, .guests_can_see_owners = true};
  s.parent_workspace = "w1";
  s.parent_org = "o1";
  s.platform = 7;
  s.share_level = "member";
  // This is 2^40, too large for 32 bits, so a narrowed column or variable would change it.
  s.storage = 1099511627776;
  s.intelligence = true;
  s.title = "Quarterly";
  s.user_status = "joined";
  s.workspace_style = false;
  s.share_type = "shared_folder";
  s.notify = "never";
  s.guest_chat_enabled = true;
  s.background_color1 = BackgroundColor{.color = "red", .opacity = 1.0};
  s.background_image = -3;
  // Set so that the null `password` column checked below shows the value being dropped, not merely
  // absent.
  s.password = SecretText("not-for-the-database");
  s.created = "2024-03-04 05:06:07";
  return s;
}

// The texts are compared as whole strings, not as parsed JSON, so member order, spacing and the
// presence of false members all count. A member left at its default is still written: a default
// Comments gives five keys, all false.
TEST(ShareSettingsTextTest, CompactObjectsInMemberOrderWithEveryKey) {
  EXPECT_EQ(serialize_share_settings(Capabilities{.can_archive = true, .require_expiration = true}),
            R"({"can_archive":true,"can_set_expiration":false,"can_unarchive":false,)"
            R"("can_update_expiration":false,"can_update_after_expiration":false,)"
            R"("require_expiration":true,"auto_archive_expired":false})");
  EXPECT_EQ(serialize_share_settings(ActivityTracking{.all_upload_activity = true}),
            R"({"enabled":false,"owner_activity":false,"guest_activity":false,)"
            R"("own_activity":false,"all_upload_activity":true})");
  EXPECT_EQ(serialize_share_settings(Comments{}),
            R"({"enabled":false,"owner_comments_visible":false,"guest_comments_visible":false,)"
            R"("personal_replies_visible":false,"owner_replies_visible":false})");
  EXPECT_EQ(serialize_share_settings(EventFlow{.enabled = true, .can_see_guest_events = true}),
            R"({"enabled":true,"can_see_own_events":false,"can_see_owner_events":false,)"
            R"("can_see_guest_events":true})");
  EXPECT_EQ(serialize_share_settings(Filesystem{.file_creation = true,
                                                .file_modification = "all",
                                                .file_download = "none",
                                                .file_view = "say \"hi\" \\ \n\x01 é",
                                                .folder_creation = false,
                                                .folder_modification = ""}),
            "{\"file_creation\":true,\"file_modification\":\"all\",\"file_download\":\"none\","
            "\"file_view\":\"say \\\"hi\\\" \\\\ \\n\\u0001 é\",\"folder_creation\":false,"
            "\"folder_modification\":\"\"}");
  EXPECT_EQ(serialize_share_settings(Invite{.setting = "owners", .can_invite = true}),
            R"({"setting":"owners","can_invite":true})");
  EXPECT_EQ(serialize_share_settings(MemberVisibility{.guests_can_see_members = true}),
            R"({"user_can_see_members":false,"owners_can_see_members":false,)"
            R"("guests_can_see_members":true})");
  EXPECT_EQ(serialize_share_settings(Multiplayer{.enabled_for_user = true}),
            R"({"enabled_for_user":true,"enabled_for_owners":false,"enabled_for_guests":false,)"
            R"("owners_can_see_guests":false,"guests_can_see_owners":false})");
}

TEST(ShareSettingsTextTest, TheOpacityForms) {
  const struct {
    double opacity;
    std::string_view text;
  } cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {0.5, "0.5"},
      {0.00001, "0.00001"},
      {2.5e-7, "2.5e-7"},
      {1e16, "1e16"},
      {123456789012345.0, "123456789012345.0"},
      {-0.25, "-0.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    // The number is spliced between a fixed start and the closing brace, so for 0.5 the whole
    // expected text is {"color":"red","opacity":0.5}.
    EXPECT_EQ(serialize_share_settings(BackgroundColor{.color = "red", .opacity = c.opacity}),
              R"({"color":"red","opacity":)" + std::string(c.text) + "}");
  }
}

TEST(NewShareRowTest, EveryColumnFromItsMember) {
  const NewShareRow row = new_share_row(share(), kStamp);
  EXPECT_EQ(row.share_id, "s1");
  EXPECT_EQ(row.refreshed, kStamp);
  EXPECT_EQ(row.title, "Quarterly");
  EXPECT_EQ(row.custom_name, "  Mixed Case  ");
  EXPECT_EQ(row.access_options, "members_only");
  EXPECT_EQ(row.share_level, "member");
  EXPECT_EQ(row.parent_workspace, "w1");
  // An absent optional stays nullopt in the row; the upsert depends on this to tell "no value"
  // from a real one such as 0 or an empty text.
  EXPECT_EQ(row.parent_user, std::nullopt);
  EXPECT_TRUE(row.is_orphaned);
  EXPECT_TRUE(row.archived);
  EXPECT_EQ(row.locked, true);
  EXPECT_EQ(row.suspended, std::nullopt);
  // The one number here that turns into text; `platform` and `storage` remain integers.
  EXPECT_EQ(row.background_image, "-3");
  EXPECT_EQ(row.platform, 7);
  EXPECT_EQ(row.storage, 1099511627776);
  EXPECT_EQ(row.invite, R"({"setting":"owners","can_invite":true})");
  EXPECT_EQ(row.background_color1, R"({"color":"red","opacity":1.0})");
  EXPECT_EQ(row.background_color2, std::nullopt);
  EXPECT_EQ(row.created, "2024-03-04 05:06:07");
  EXPECT_EQ(row.expires, std::nullopt);
  EXPECT_EQ(row.folder_node_id, "node-1");

  // The smallest int64 is the telling case: its magnitude has no positive int64, so a conversion
  // that negates first would overflow. Only the first pair names its type, because the bare inner
  // braces give the compiler nothing to deduce the list's element type from.
  for (const auto& [value, text] :
       {std::pair<std::int64_t, std::string_view>{0, "0"},
        {42, "42"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"}}) {
    ShareDetails s = share();
    s.background_image = value;
    EXPECT_EQ(new_share_row(s, kStamp).background_image, text);
  }
}

// Gives each test its own database file and the helpers to write a share and read it back. The
// fake service and the client used by the last test are inherited from ApiTest.
class ShareRowDatabaseTest : public ApiTest {
 protected:
  // A fatal failure inside open() would only leave open(); the wrapper turns it into a fatal
  // failure of SetUp, after which GoogleTest skips the test body.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(database_.open(dir_ / "user" / "sync_v1.db")); }

  db::Connection& db() { return database_.connection(); }

  void write(const ShareDetails& s, std::string_view stamp = kStamp) {
    // The upsert reports how many rows it changed, and that must be 1 whether it inserts a new
    // share or updates a stored one. The ASSERT below leaves only this helper, so the calling test
    // carries on after a failed write.
    auto changed = upsert_share(db(), new_share_row(s, stamp));
    ASSERT_TRUE(changed) << changed.error().chain();
    EXPECT_EQ(*changed, 1);
  }

  // One column of one share, as SQLite holds it.
  db::SqlValue column(std::string_view share_id, std::string_view name) {
    // `name` is pasted into the statement because SQL cannot bind a column name, which also lets
    // callers pass an expression such as typeof(platform). The share id is a value and is bound.
    const std::string sql = "SELECT " + std::string(name) + " FROM shares WHERE share_id = ?";
    const db::BindValue binds[] = {std::string(share_id)};
    auto rows = db().query(sql, binds, false);
    EXPECT_TRUE(rows) << rows.error().chain();
    // No row and two rows with one id are both failures. Since nullptr also stands for SQL null,
    // the recorded failure is what keeps a missing row from passing a test that expects null.
    if (!rows || rows->size() != 1 || rows->front().size() != 1) {
      ADD_FAILURE() << "no single value of " << name << " for " << share_id;
      return nullptr;
    }
    return rows->front().front();
  }

  db::ShareRow stored(std::string_view share_id) {
    // Reads with the record decoder instead of column(), so whole rows can be compared with ==. A
    // failed load is recorded and yields a default row.
    auto row = db::load_first_record(db(), db::select_share_by_id(share_id), db::decode_share_row);
    EXPECT_TRUE(row) << row.error().chain();
    return row ? *row : db::ShareRow{};
  }

  std::int64_t share_count() {
    auto rows = db().query("SELECT COUNT(*) FROM shares", {}, false);
    // COUNT(*) cannot be negative, so -1 for a failed query matches no expected count.
    return rows ? std::get<std::int64_t>(rows->front().front()) : -1;
  }

  testing::TempDir dir_;
  testing::UserDatabase database_;
};

using Text = std::string;

TEST_F(ShareRowDatabaseTest, ColumnsHoldTheirSqlKinds) {
  write(share());
  // typeof() asks SQLite for the storage class: comparing values alone would not show that
  // `background_image` is held as text while `platform` is an integer. Booleans come back as 0 and
  // 1.
  EXPECT_EQ(column("s1", "typeof(background_image)"), db::SqlValue(Text("text")));
  EXPECT_EQ(column("s1", "background_image"), db::SqlValue(Text("-3")));
  EXPECT_EQ(column("s1", "typeof(platform)"), db::SqlValue(Text("integer")));
  EXPECT_EQ(column("s1", "storage"), db::SqlValue(std::int64_t{1099511627776}));
  EXPECT_EQ(column("s1", "closed"), db::SqlValue(std::int64_t{0}));
  EXPECT_EQ(column("s1", "archived"), db::SqlValue(std::int64_t{1}));
  EXPECT_EQ(column("s1", "suspended"), db::SqlValue(nullptr));
  EXPECT_EQ(column("s1", "password"), db::SqlValue(nullptr));
  EXPECT_EQ(column("s1", "refreshed"), db::SqlValue(Text(kStamp)));
  EXPECT_EQ(column("s1", "capabilities"),
            db::SqlValue(Text(R"({"can_archive":true,"can_set_expiration":false,)"
                              R"("can_unarchive":false,"can_update_expiration":false,)"
                              R"("can_update_after_expiration":false,)"
                              R"("require_expiration":false,"auto_archive_expired":true})")));
  EXPECT_EQ(column("s1", "background_color1"),
            db::SqlValue(Text(R"({"color":"red","opacity":1.0})")));
  EXPECT_EQ(column("s1", "background_color2"), db::SqlValue(nullptr));
  EXPECT_EQ(column("s1", "custom_name"), db::SqlValue(Text("  Mixed Case  ")));
  // The upsert supplies no value for this column, so a new row has null in it.
  EXPECT_EQ(column("s1", "last_sync_activity"), db::SqlValue(nullptr));
}

// The second write must merge with the stored row: members it carries replace the old values,
// members it lacks leave them alone.
TEST_F(ShareRowDatabaseTest, AbsentValuesKeepWhatIsStoredAndPresentOnesReplaceIt) {
  write(share());
  // Set directly with SQL because NewShareRow does not fill it. The check after the second write
  // then shows that an upsert leaves this column untouched.
  auto marked = db().execute_batch(
      "UPDATE shares SET last_sync_activity = '2026-12-15T06:00:00.000000Z' WHERE share_id = 's1'");
  ASSERT_TRUE(marked) << marked.error().chain();
  // Kept to show that the second write updates the row in place. Deleting and inserting again, as
  // SQLite's REPLACE does, would lose the mark set above and could give the row a new id.
  const auto id_before = column("s1", "id");

  ShareDetails later = share();
  later.platform = std::nullopt;
  later.description = std::nullopt;
  later.locked = std::nullopt;
  later.background_color1 = std::nullopt;
  later.title = "Renamed";
  later.closed = true;
  // Zero is a value and not an absence, so it must replace the stored "-3".
  later.background_image = 0;
  write(later, kLaterStamp);
  EXPECT_EQ(column("s1", "platform"), db::SqlValue(std::int64_t{7}));
  EXPECT_EQ(column("s1", "description"), db::SqlValue(Text("first")));
  EXPECT_EQ(column("s1", "locked"), db::SqlValue(std::int64_t{1}));
  EXPECT_EQ(column("s1", "background_color1"),
            db::SqlValue(Text(R"({"color":"red","opacity":1.0})")));
  EXPECT_EQ(column("s1", "title"), db::SqlValue(Text("Renamed")));
  EXPECT_EQ(column("s1", "closed"), db::SqlValue(std::int64_t{1}));
  EXPECT_EQ(column("s1", "background_image"), db::SqlValue(Text("0")));
  EXPECT_EQ(column("s1", "refreshed"), db::SqlValue(Text(kLaterStamp)));
  EXPECT_EQ(column("s1", "last_sync_activity"), db::SqlValue(Text("2026-12-15T06:00:00.000000Z")));
  EXPECT_EQ(column("s1", "id"), id_before);

  // A member that was skipped once can still be replaced later, when it has a value again.
  later.description = "second";
  write(later, kLaterStamp);
  EXPECT_EQ(column("s1", "description"), db::SqlValue(Text("second")));

  // With no earlier row to fall back on, the same absent members become null.
  ShareDetails fresh = share("s2");
  fresh.platform = std::nullopt;
  fresh.description = std::nullopt;
  write(fresh);
  EXPECT_EQ(column("s2", "platform"), db::SqlValue(nullptr));
  EXPECT_EQ(column("s2", "description"), db::SqlValue(nullptr));
  EXPECT_EQ(share_count(), 2);
}

TEST_F(ShareRowDatabaseTest, TheSameShareTwiceGivesTheSameRow) {
  write(share());
  const db::ShareRow first = stored("s1");
  // The same stamp is used for both writes, so even `refreshed` must match and the whole rows can
  // be compared.
  write(share());
  EXPECT_EQ(stored("s1"), first);
  EXPECT_EQ(first.password, std::nullopt);
  EXPECT_EQ(first.capabilities, serialize_share_settings(share().capabilities));
}

TEST_F(ShareRowDatabaseTest, ADatabaseFailureComesBackAsTheDatabaseError) {
  // Without the table the statement cannot run, and the message must be SQLite's own text, with
  // nothing put in front of it.
  auto dropped = db().execute_batch("DROP TABLE shares");
  ASSERT_TRUE(dropped) << dropped.error().chain();
  auto changed = upsert_share(db(), new_share_row(share(), kStamp));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "no such table: shares");
}

// The list as the share-list step handles it: one answer, one stamp, one statement per share.
TEST_F(ShareRowDatabaseTest, OneAnswerFromTheServiceBecomesRowsWithOneStamp) {
  testing::install_share_routes(fake_);
  fake_.account().update([](testing::AccountData& d) {
    d.access_token = "at-rows";
    testing::FakeShare a;
    a.id = "a";
    a.title = "First";
    a.platform = 7;
    a.description = "kept";
    a.password = "service-side-secret";
    a.filesystem = json::Value::object();
    a.filesystem.add("file_creation", true);
    a.filesystem.add("file_modification", "all");
    a.filesystem.add("file_download", "all");
    // The quotes must survive two steps: decoding from the service's JSON, then escaping again in
    // the stored settings text.
    a.filesystem.add("file_view", "the \"viewers\"");
    a.filesystem.add("folder_creation", false);
    a.filesystem.add("folder_modification", "none");
    testing::FakeShare b;
    b.id = "b";
    b.title = "Second";
    // Copied once `a` is complete, so it shares the id "a" and the filesystem settings; only the
    // title differs, while platform and description are removed.
    testing::FakeShare twin = a;
    twin.title = "First again";
    twin.platform = std::nullopt;
    twin.description = std::nullopt;
    // The twin comes last so that it updates the row `a` made. Three shares therefore end as two
    // rows, with the twin's title but the platform 7 and description "kept" of the first.
    d.shares = {a, b, twin};
  });
  auto shares = user_shares(client_, "at-rows");
  ASSERT_TRUE(shares) << shares.error().chain();
  // Taken once, before the loop; a time read for each share could differ between rows of one
  // answer.
  const std::string stamp = time::format_rfc3339(time::utc_now());
  for (const ShareDetails& s : shares->shares) write(s, stamp);

  EXPECT_EQ(share_count(), 2);
  EXPECT_EQ(column("a", "refreshed"), column("b", "refreshed"));
  EXPECT_TRUE(stored("a").refreshed.ends_with("+00:00"));
  EXPECT_EQ(column("a", "title"), db::SqlValue(Text("First again")));
  EXPECT_EQ(column("a", "platform"), db::SqlValue(std::int64_t{7}));
  EXPECT_EQ(column("a", "description"), db::SqlValue(Text("kept")));
  EXPECT_EQ(column("a", "password"), db::SqlValue(nullptr));
  EXPECT_EQ(column("a", "filesystem"),
            db::SqlValue(Text(R"({"file_creation":true,"file_modification":"all",)"
                              R"("file_download":"all","file_view":"the \"viewers\"",)"
                              R"("folder_creation":false,"folder_modification":"none"})")));
  // These values come from the fake share's own defaults, as the test sets no comments on `b`. A
  // default Comments struct would give false for all five.
  EXPECT_EQ(column("b", "comments"),
            db::SqlValue(Text(R"({"enabled":true,"owner_comments_visible":true,)"
                              R"("guest_comments_visible":true,"personal_replies_visible":false,)"
                              R"("owner_replies_visible":true})")));
  // No column of any row holds the password.
  auto rows = db().query("SELECT * FROM shares", {}, false);
  ASSERT_TRUE(rows) << rows.error().chain();
  // Selecting * covers columns that are added to the table later. Values of other kinds are
  // skipped, as only text is searched.
  for (const db::Row& row : *rows) {
    for (const db::SqlValue& value : row) {
      if (const auto* text = std::get_if<std::string>(&value)) {
        EXPECT_EQ(text->find("service-side-secret"), std::string::npos) << *text;
      }
    }
  }
}

}  // namespace
}  // namespace kestro::api
