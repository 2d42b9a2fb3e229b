/*
 * Tests the steps that fetch the lists of organisations, workspaces and shares and write them into
 * the local tables, together with the sweeps and id queries that read those tables afterwards. A
 * test fills the fake account or scripts a raw answer, runs a step, then checks its
 * ListStepResult, the rows and the log. Each written row gets the step's clock time in refreshed;
 * a sweep takes rows older than a cutoff, except the ids the step reported as failed. The cutoff
 * is therefore taken before the step runs, and failed_ids is handed on to the sweep.
 */
#include "sync/lists/list_steps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/time/format.h"
#include "kestro/api/error.h"
#include "support/fake_kestro/routes/envelope.h"
#include "sync/lists/container_sweep.h"
#include "sync/lists/joined_ids.h"
#include "sync/lists/lists_fixture.h"
#include "sync/lists/org_sweep.h"
#include "sync/lists/sync_api.h"

namespace kestro::sync {
namespace {

using kestro::testing::AccountData;
using kestro::testing::FakeOrg;
using kestro::testing::FakeShare;
using kestro::testing::FakeWorkspace;
using kestro::testing::ScriptedAnswer;
using log::Level;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::kToken;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Stands in rows written before a step runs. A row that still has it was not rewritten; one with
// now_stamp() was.
constexpr std::string_view kOldStamp = "2025-06-01T00:00:00+00:00";

class ListStepsTest : public testing::ListsFixture {
 protected:
  // The same format and clock as the steps use, so a stamp can be compared as text. It changes
  // only when a test advances the clock.
  std::string now_stamp() const { return time::format_rfc3339(clock_.utc_now()); }

  // Inserts a row as an earlier sync and the user's local choices would have left it. The name and
  // stamp differ from what org() lists, so an update shows.
  void add_org(const std::string& org_id, const std::string& description, bool visible,
               bool paused) {
    sql("INSERT INTO orgs (org_id, refreshed, domain, name, description, visible, paused) "
        "VALUES (?, ?, ?, 'Old name', ?, ?, ?)",
        {text(org_id), text(std::string(kOldStamp)), text(org_id + ".example"), text(description),
         db::BindValue(std::int32_t{visible ? 1 : 0}),
         db::BindValue(std::int32_t{paused ? 1 : 0})});
  }

  // An empty last_sync_activity is stored as NULL, not as empty text. The description is 'Old',
  // which workspace() leaves unset, so a test can see whether an absent value overwrites a stored
  // one.
  void add_workspace(const std::string& id, const std::string& status,
                     const std::string& last_sync_activity = "") {
    sql("INSERT INTO workspaces (workspace_id, refreshed, folder_name, name, perm_join, "
        "perm_member_manage, intelligence, user_status, description, last_sync_activity) "
        "VALUES (?, ?, 'f', 'n', 'member', 'admin', 0, ?, 'Old', ?)",
        {text(id), text(std::string(kOldStamp)), text(status),
         last_sync_activity.empty() ? db::BindValue(nullptr) : text(last_sync_activity)});
  }

  static FakeOrg org(std::string id) {
    FakeOrg o;
    o.domain = id + ".example";
    o.name = "Org " + id;
    // The id is moved last, because the domain and name above are still built from it. The two
    // helpers below keep the same order.
    o.id = std::move(id);
    return o;
  }
  static FakeWorkspace workspace(std::string id, std::optional<std::string> status = "joined") {
    FakeWorkspace w;
    w.folder_name = "folder-" + id;
    w.name = "Workspace " + id;
    w.user_status = std::move(status);
    w.id = std::move(id);
    return w;
  }
  // Without a parent the share stands alone, so the check for a joined parent workspace does not
  // apply to it.
  static FakeShare share(std::string id, std::optional<std::string> parent_workspace = {}) {
    FakeShare s;
    s.title = "Share " + id;
    s.custom_name = "custom-" + id;
    s.parent_workspace = std::move(parent_workspace);
    s.user_status = "joined";
    s.id = std::move(id);
    return s;
  }
};

TEST_F(ListStepsTest, OrgUpsertKeepsAbsentValuesAndTheLocalFlags) {
  add_org("o1", "Old", /*visible=*/false, /*paused=*/true);
  account([](AccountData& data) {
    FakeOrg first = org("o1");
    first.plan = "pro";  // description absent: the stored "Old" stays
    FakeOrg second = org("o2");
    second.user_status = "invited";  // written like a joined one
    data.orgs = {first, second};
  });

  ListStepResult result = sync_orgs(api(), kToken, db(), clock_);

  EXPECT_TRUE(result.succeeded);
  EXPECT_THAT(result.failed_ids, IsEmpty());
  EXPECT_EQ(value("SELECT description FROM orgs WHERE org_id = 'o1'"), "Old");
  EXPECT_EQ(value("SELECT name FROM orgs WHERE org_id = 'o1'"), "Org o1");
  EXPECT_EQ(value("SELECT plan FROM orgs WHERE org_id = 'o1'"), "pro");
  EXPECT_EQ(value("SELECT visible || '/' || paused FROM orgs WHERE org_id = 'o1'"), "0/1");
  EXPECT_EQ(value("SELECT refreshed FROM orgs WHERE org_id = 'o1'"), now_stamp());
  // A new row starts visible and not paused, while the existing o1 keeps its 0/1: the service's
  // list does not set these flags.
  EXPECT_EQ(value("SELECT visible || '/' || paused FROM orgs WHERE org_id = 'o2'"), "1/0");
  EXPECT_EQ(value("SELECT user_status FROM orgs WHERE org_id = 'o2'"), "invited");
  // An absent description leaves a stored value alone, but on a new row there is none to keep, so
  // it is NULL.
  EXPECT_EQ(value("SELECT description FROM orgs WHERE org_id = 'o2'"), "NULL");
  auto synced = log_.find(Level::Debug, "kestro_desktop_lib::sync::org", "Synced organizations");
  ASSERT_TRUE(synced) << log_.dump();
  EXPECT_EQ(log_.field(*synced, "count"), "2");
}

TEST_F(ListStepsTest, OrgListRepeatingAnIdUpdatesTheFirstRow) {
  account([](AccountData& data) {
    FakeOrg again = org("o1");
    again.name = "Second";
    data.orgs = {org("o1"), again};
  });
  EXPECT_TRUE(sync_orgs(api(), kToken, db(), clock_).succeeded);
  EXPECT_EQ(value("SELECT count(*) || ':' || name FROM orgs"), "1:Second");
  auto synced = log_.find(Level::Debug, "kestro_desktop_lib::sync::org", "Synced organizations");
  ASSERT_TRUE(synced);
  // The count is of records in the list, not of rows: two records for o1 give count 2 and one row,
  // with the later name.
  EXPECT_EQ(log_.field(*synced, "count"), "2");
}

// An empty list is a valid answer, not a failure. The step itself deletes nothing; the stored row
// stays with its old stamp, and removing it is the sweep's work.
TEST_F(ListStepsTest, EmptyOrgListSucceedsAndWritesNothing) {
  add_org("o1", "Old", true, false);
  EXPECT_TRUE(sync_orgs(api(), kToken, db(), clock_).succeeded);
  EXPECT_EQ(value("SELECT refreshed FROM orgs"), kOldStamp);
}

TEST_F(ListStepsTest, FailedOrgUpsertIsSkippedReportedAndKeptByTheSweep) {
  add_org("o2", "Kept", /*visible=*/false, /*paused=*/true);
  add_org("gone", "Gone", true, false);
  // Makes writes to this one row fail inside the database, so that a single record fails while the
  // fetch and the transaction go on.
  refuse_writes("orgs", "org_id", "o2");
  account([](AccountData& data) { data.orgs = {org("o1"), org("o2"), org("o3")}; });
  const std::string cutoff = now_stamp();

  ListStepResult result = sync_orgs(api(), kToken, db(), clock_);

  // One refused record does not fail the step. It is named in failed_ids instead, and o1 and o3
  // are still committed.
  EXPECT_TRUE(result.succeeded);
  EXPECT_THAT(result.failed_ids, ElementsAre("o2"));
  auto failed =
      log_.find(Level::Error, "kestro_desktop_lib::sync::org", "Failed to insert/update org");
  ASSERT_TRUE(failed) << log_.dump();
  EXPECT_EQ(log_.field(*failed, "org_id"), "o2");
  EXPECT_THAT(*log_.field(*failed, "error"), ::testing::HasSubstr("refused by test"));
  // The refused row keeps its old stamp, so by age alone the sweep would take it for one the
  // service stopped listing.
  EXPECT_EQ(value("SELECT refreshed FROM orgs WHERE org_id = 'o2'"), kOldStamp);

  // The organisation the service still lists keeps its row and its local flags; the one it
  // stopped listing goes.
  sweep_stale_orgs(db(), cutoff, result.failed_ids);
  EXPECT_THAT(column("SELECT org_id FROM orgs ORDER BY org_id"), ElementsAre("o1", "o2", "o3"));
  EXPECT_EQ(value("SELECT visible || '/' || paused FROM orgs WHERE org_id = 'o2'"), "0/1");
}

TEST_F(ListStepsTest, OrgTransactionThatCannotBeginFailsTheStep) {
  account([](AccountData& data) { data.orgs = {org("o1")}; });
  sql("BEGIN");  // a transaction already open on the connection: BEGIN IMMEDIATE is refused

  ListStepResult result = sync_orgs(api(), kToken, db(), clock_);

  EXPECT_FALSE(result.succeeded);
  // Ends the transaction the test opened itself; the step never got one of its own.
  sql("ROLLBACK");
  EXPECT_EQ(value("SELECT count(*) FROM orgs"), "0");
  auto stored =
      log_.find(Level::Error, "kestro_desktop_lib::sync::org", "Failed to store organizations");
  ASSERT_TRUE(stored) << log_.dump();
  EXPECT_THAT(*log_.field(*stored, "error"), StartsWith("Failed to begin transaction: "));
}

TEST_F(ListStepsTest, OrgCommitThatFailsKeepsNothingOfTheList) {
  // The row has to exist already: the trigger below fires on UPDATE, so it is the upsert of o1
  // that plants the broken reference.
  add_org("o1", "Old", true, false);
  // A deferred foreign key broken by every org write makes the COMMIT itself fail.
  sql("PRAGMA foreign_keys = ON");
  sql("CREATE TABLE test_parent (id TEXT PRIMARY KEY)");
  // A deferred key is checked at COMMIT, not at the insert. Each upsert therefore succeeds and the
  // failure comes at the very end.
  sql("CREATE TABLE test_child (parent_id TEXT REFERENCES test_parent (id) DEFERRABLE "
      "INITIALLY DEFERRED)");
  sql("CREATE TRIGGER break_commit AFTER UPDATE ON orgs BEGIN INSERT INTO test_child VALUES "
      "('missing'); END");
  account([](AccountData& data) {
    FakeOrg changed = org("o1");
    changed.description = "New";
    data.orgs = {changed, org("o2")};
  });

  ListStepResult result = sync_orgs(api(), kToken, db(), clock_);

  EXPECT_FALSE(result.succeeded);
  // Both the update of o1 and the insert of o2 are undone, though neither statement failed by
  // itself.
  EXPECT_THAT(column("SELECT org_id || ':' || description FROM orgs"), ElementsAre("o1:Old"));
  auto stored =
      log_.find(Level::Error, "kestro_desktop_lib::sync::org", "Failed to store organizations");
  ASSERT_TRUE(stored) << log_.dump();
  EXPECT_THAT(*log_.field(*stored, "error"), StartsWith("Failed to commit transaction: "));
  // The connection is usable again: no transaction was left open.
  sql("BEGIN IMMEDIATE");
  sql("ROLLBACK");
}

TEST_F(ListStepsTest, WorkspacesAreWrittenWhateverTheirStatusKeepingLocalValues) {
  add_workspace("w1", "joined", "2025-06-01T10:00:00.000000Z");
  account([](AccountData& data) {
    FakeWorkspace first = workspace("w1");
    // A negative platform is stored as it is, unlike the integers of an organisation, where a
    // negative number makes the list unreadable.
    first.platform = -5;
    // Invited workspaces and those with no status are written as well; load_joined_workspace_ids
    // filters by status later.
    data.workspaces = {first, workspace("w2", "invited"), workspace("w3", std::nullopt)};
  });

  ListStepResult result = sync_workspaces(api(), kToken, db(), clock_);

  EXPECT_TRUE(result.succeeded);
  EXPECT_THAT(column("SELECT workspace_id FROM workspaces ORDER BY workspace_id"),
              ElementsAre("w1", "w2", "w3"));
  // last_sync_activity is a local value that the upsert must leave alone, and the description
  // stays because the listed record has none.
  EXPECT_EQ(value("SELECT last_sync_activity FROM workspaces WHERE workspace_id = 'w1'"),
            "2025-06-01T10:00:00.000000Z");
  EXPECT_EQ(value("SELECT description FROM workspaces WHERE workspace_id = 'w1'"), "Old");
  EXPECT_EQ(value("SELECT platform FROM workspaces WHERE workspace_id = 'w1'"), "-5");
  EXPECT_THAT(column("SELECT DISTINCT refreshed FROM workspaces"), ElementsAre(now_stamp()));
  auto synced = log_.find(Level::Debug, "kestro_desktop_lib::sync::workspace", "Synced workspaces");
  ASSERT_TRUE(synced);
  EXPECT_EQ(log_.field(*synced, "count"), "3");
}

TEST_F(ListStepsTest, FailedWorkspaceUpsertIsReportedAndTheOthersAreWritten) {
  refuse_writes("workspaces", "workspace_id", "w2");
  account([](AccountData& data) {
    data.workspaces = {workspace("w1"), workspace("w2"), workspace("w3")};
  });

  ListStepResult result = sync_workspaces(api(), kToken, db(), clock_);

  EXPECT_TRUE(result.succeeded);
  EXPECT_THAT(result.failed_ids, ElementsAre("w2"));
  EXPECT_THAT(column("SELECT workspace_id FROM workspaces ORDER BY workspace_id"),
              ElementsAre("w1", "w3"));
  auto failed = log_.find(Level::Error, "kestro_desktop_lib::sync::workspace",
                          "Failed to insert/update workspace");
  ASSERT_TRUE(failed) << log_.dump();
  EXPECT_EQ(log_.field(*failed, "workspace_id"), "w2");
}

TEST_F(ListStepsTest, SharesUnderJoinedWorkspacesAreNotWritten) {
  // Whether a share is written depends on the status of its parent's row in workspaces, so these
  // rows must be there before the share step runs.
  add_workspace("wj", "joined");
  add_workspace("wi", "invited");
  account([](AccountData& data) {
    FakeShare invited = share("s2", "wi");
    // A password sent by the service must not reach the database; the check below expects NULL in
    // each stored row.
    invited.password = "hunter2";
    data.shares = {share("s1", "wj"), invited, share("s3"), share("s4", "unknown")};
  });

  ListStepResult result = sync_shares(api(), kToken, db(), clock_);

  EXPECT_TRUE(result.succeeded);
  // Only s1 has a joined parent and is skipped. An invited parent, no parent and a parent with no
  // row all let the share through.
  EXPECT_THAT(column("SELECT share_id FROM shares ORDER BY share_id"),
              ElementsAre("s2", "s3", "s4"));
  EXPECT_THAT(column("SELECT DISTINCT ifnull(password, 'NULL') FROM shares"), ElementsAre("NULL"));
  EXPECT_THAT(column("SELECT DISTINCT refreshed FROM shares"), ElementsAre(now_stamp()));
  auto synced = log_.find(Level::Debug, "kestro_desktop_lib::sync::share", "Synced shares");
  ASSERT_TRUE(synced);
  EXPECT_EQ(log_.field(*synced, "count"), "4");  // the skipped share counts
}

TEST_F(ListStepsTest, AStoredShareOfANewlyJoinedWorkspaceBecomesStale) {
  // There is no row for w1 yet, so s1 counts as a share with an unknown parent and is stored.
  account([](AccountData& data) { data.shares = {share("s1", "w1"), share("s2")}; });
  ASSERT_TRUE(sync_shares(api(), kToken, db(), clock_).succeeded);

  // Gives the second run a later stamp than the first; with equal stamps s1 would not be older
  // than the cutoff.
  clock_.advance(std::chrono::seconds(30));
  add_workspace("w1", "joined");
  const std::string cutoff = now_stamp();
  ListStepResult result = sync_shares(api(), kToken, db(), clock_);

  ASSERT_TRUE(result.succeeded);
  // The second run skips s1 because w1 is now joined, so s1 keeps the stamp from 30 s earlier,
  // while s2 is stamped again. A skipped share is not a failed one, so failed_ids does not protect
  // it.
  EXPECT_THAT(query_stale_share_ids(db(), cutoff, result.failed_ids), ElementsAre("s1"));
}

TEST_F(ListStepsTest, FailedShareUpsertIsReportedAndKeptOutOfTheSweep) {
  account([](AccountData& data) { data.shares = {share("s1"), share("s2")}; });
  ASSERT_TRUE(sync_shares(api(), kToken, db(), clock_).succeeded);
  // Separates the two runs by 1.5 s, so that the row whose rewrite is refused is older than the
  // cutoff.
  clock_.advance(std::chrono::milliseconds(1500));
  refuse_writes("shares", "share_id", "s2");
  const std::string cutoff = now_stamp();

  ListStepResult result = sync_shares(api(), kToken, db(), clock_);

  EXPECT_TRUE(result.succeeded);
  EXPECT_THAT(result.failed_ids, ElementsAre("s2"));
  EXPECT_TRUE(log_.contains(Level::Error, "kestro_desktop_lib::sync::share",
                            "Failed to insert/update share"));
  // The same query with and without failed_ids: by age s2 is stale, and only the exclusion keeps a
  // share that the service still lists.
  EXPECT_THAT(query_stale_share_ids(db(), cutoff), ElementsAre("s2"));
  EXPECT_THAT(query_stale_share_ids(db(), cutoff, result.failed_ids), IsEmpty());
}

// One row per list step: where it fetches, how it is run, what it logs when the fetch fails.
struct ListStepCase {
  // Becomes the last part of the test's name, so it must be unique among the cases and made of
  // letters, digits or underscores.
  std::string name;
  std::string path;
  // Hides the different step functions behind one signature; the token is bound inside each
  // lambda.
  std::function<ListStepResult(const api::ApiClient&, db::Connection&, const time::Clock&)> run;
  // The log target and the warning text expected when the fetch fails.
  std::string target;
  std::string message;
  std::string table;
};

// Runs the same fetch tests for each list step. The account holds one good record of each kind, so
// an empty table after a failed run is due to the failure and not to an empty list.
class ListStepFetchTest : public ListStepsTest, public ::testing::WithParamInterface<ListStepCase> {
 protected:
  void SetUp() override {
    // The base set-up must come first, since account() works on what it prepares.
    ListStepsTest::SetUp();
    account([](AccountData& data) {
      data.orgs = {org("o1")};
      data.workspaces = {workspace("w1")};
      data.shares = {share("s1")};
    });
  }
  ListStepResult run() { return GetParam().run(api(), db(), clock_); }
  // The table name is joined into the SQL because a table cannot be a bound parameter; it comes
  // from the fixed cases below.
  std::string rows() { return value("SELECT count(*) FROM " + GetParam().table); }
};

TEST_P(ListStepFetchTest, ErrorAnswerFailsTheStepWithAnApiErrorText) {
  fake_.script(
      "GET", GetParam().path,
      ScriptedAnswer::answer(kestro::testing::envelope_error(10008, "Token expired", 401)));

  EXPECT_FALSE(run().succeeded);
  EXPECT_EQ(rows(), "0");
  auto warned = log_.find(Level::Warn, GetParam().target, GetParam().message);
  ASSERT_TRUE(warned) << log_.dump();
  // The error text shows that the service's answer was recognised as an error record, with its
  // code, and not just reported as a failed request.
  EXPECT_THAT(*log_.field(*warned, "error"), StartsWith("API error: "));
  EXPECT_THAT(*log_.field(*warned, "error"), ::testing::HasSubstr("10008"));
}

TEST_P(ListStepFetchTest, UnreadableAnswerFailsTheStep) {
  // A list whose one record lacks its required members cannot be read at all.
  fake_.script("GET", GetParam().path,
               ScriptedAnswer::answer(kestro::testing::FakeResponse::json(
                   R"({"result":true,"orgs":[{"id":"x"}],"workspaces":[{"id":"x"}],)"
                   R"("shares":[{"id":"x"}]})")));

  EXPECT_FALSE(run().succeeded);
  EXPECT_EQ(rows(), "0");
  EXPECT_TRUE(log_.contains(Level::Warn, GetParam().target, GetParam().message)) << log_.dump();
}

TEST_P(ListStepFetchTest, DroppedConnectionFailsTheStep) {
  // Drops two connections in a row, which covers a step that tries once more after the first drop.
  fake_.script("GET", GetParam().path, ScriptedAnswer::close().repeat(2));

  EXPECT_FALSE(run().succeeded);
  EXPECT_EQ(rows(), "0");
  EXPECT_TRUE(log_.contains(Level::Warn, GetParam().target, GetParam().message)) << log_.dump();
}

TEST_P(ListStepFetchTest, ListedRecordsAreWrittenWithTheStepsStamp) {
  // The share in the account has no parent workspace, so the share step writes it and each case
  // ends with exactly one row.
  ListStepResult result = run();
  EXPECT_TRUE(result.succeeded);
  EXPECT_THAT(result.failed_ids, IsEmpty());
  EXPECT_EQ(value("SELECT refreshed FROM " + GetParam().table),
            time::format_rfc3339(clock_.utc_now()));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ListStepFetchTest,
    ::testing::Values(
        ListStepCase{"orgs", "/v1.0/orgs/list",
                     [](const api::ApiClient& a, db::Connection& c, const time::Clock& k) {
                       return sync_orgs(a, kToken, c, k);
                     },
                     "kestro_desktop_lib::sync::org", "Failed to fetch orgs", "orgs"},
        ListStepCase{"workspaces", "/v1.0/workspaces/all",
                     [](const api::ApiClient& a, db::Connection& c, const time::Clock& k) {
                       return sync_workspaces(a, kToken, c, k);
                     },
                     "kestro_desktop_lib::sync::workspace", "Failed to fetch workspaces",
                     "workspaces"},
        ListStepCase{"shares", "/v1.0/user/me/list/shares/",
                     [](const api::ApiClient& a, db::Connection& c, const time::Clock& k) {
                       return sync_shares(a, kToken, c, k);
                     },
                     "kestro_desktop_lib::sync::share", "Failed to fetch shares", "shares"}),
    [](const ::testing::TestParamInfo<ListStepCase>& param_info) { return param_info.param.name; });

// The organisation's integers come as numbers or decimal text, within 32 unsigned bits; one
// value outside makes the whole list unreadable.
TEST_F(ListStepsTest, OrgIntegersAsTextAreStoredAsIntegers) {
  struct Case {
    // Raw JSON put into the body as it stands, so the quotes of "123" are part of the value and
    // make it text.
    std::string storage;
    bool readable;
    std::string stored;
  };
  // 4294967295 is 2^32 - 1, the largest value 32 unsigned bits can hold, and must not turn
  // negative on its way into the database. A null is readable and stored as NULL.
  for (const Case& c : {Case{R"("123")", true, "123"}, Case{"4294967295", true, "4294967295"},
                        Case{"-1", false, ""}, Case{"null", true, "NULL"}}) {
    SCOPED_TRACE(c.storage);
    // Each case starts from an empty table; otherwise the row of the case before would hide that
    // -1 wrote nothing.
    sql("DELETE FROM orgs");
    fake_.script("GET", "/v1.0/orgs/list",
                 ScriptedAnswer::answer(kestro::testing::FakeResponse::json(
                     R"({"result":true,"orgs":[{"id":"o1","domain":"d","name":"n","storage":)" +
                     c.storage + "}]}")));
    EXPECT_EQ(sync_orgs(api(), kToken, db(), clock_).succeeded, c.readable);
    // value() gives "<no row>" when the query finds nothing, which tells an unwritten organisation
    // from one stored with a NULL.
    EXPECT_EQ(value("SELECT storage FROM orgs"), c.readable ? c.stored : "<no row>");
  }
}

// The text is the plain one; the record stays its cause, so that a refused token can still be
// told from other failures (a list step asks for a new token on it).
TEST(SyncApiError, TheServicesErrorRecordBecomesAPlainTextThatKeepsTheRecord) {
  api::KestroApiError typed{api::ApiError{10011, "Token expired", std::nullopt, "auth"}, 401};
  // The record is wrapped in a context first, so the conversion has to find it below the outermost
  // message.
  const Error converted = sync_api_error(api::to_error(typed).context("Failed to get orgs"));
  EXPECT_EQ(converted.message(), "API error: " + api::debug_text(typed.api_error));
  EXPECT_THAT(converted.message(), ::testing::HasSubstr("code: 10011"));
  EXPECT_THAT(converted.message(), ::testing::HasSubstr("documentation_url"));
  const std::optional<api::KestroApiError> kept = api::find_kestro_api_error(converted);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->api_error.code, 10011);
  // auth_error comes from the record kept as the cause. The plain connection error has no record,
  // so it must not ask for a new token.
  EXPECT_TRUE(failed_list_step("Failed to fetch orgs", converted).auth_error);
  EXPECT_FALSE(failed_list_step("Failed to fetch orgs", Error("Failed to connect")).auth_error);

  const Error plain("Failed to connect");
  // An error without a service record passes through with its text unchanged and gets no "API
  // error: " in front.
  EXPECT_EQ(sync_api_error(plain).chain(), "Failed to connect");
}

TEST_F(ListStepsTest, JoinedIdsAreOnlyTheJoinedOnes) {
  add_workspace("w1", "joined");
  add_workspace("w2", "invited");
  // Leaves user_status out, so w3 has no joined status and must not be returned; add_workspace
  // always sets one.
  sql("INSERT INTO workspaces (workspace_id, refreshed, folder_name, name, perm_join, "
      "perm_member_manage, intelligence) VALUES ('w3', 'r', 'f', 'n', 'm', 'a', 0)");
  add_workspace("w4", "joined");
  auto workspaces = load_joined_workspace_ids(db());
  ASSERT_TRUE(workspaces) << workspaces.error().chain();
  EXPECT_THAT(*workspaces, UnorderedElementsAre("w1", "w4"));

  account([](AccountData& data) {
    FakeShare invited = share("s2");
    invited.user_status = "invited";
    data.shares = {share("s1"), invited, share("s3")};
  });
  ASSERT_TRUE(sync_shares(api(), kToken, db(), clock_).succeeded);
  auto shares = load_joined_share_ids(db());
  ASSERT_TRUE(shares) << shares.error().chain();
  // The invited s2 is written by the share step but left out here: storing a share and counting it
  // as joined are separate decisions.
  EXPECT_THAT(*shares, ElementsAre("s1", "s3"));
}

}  // namespace
}  // namespace kestro::sync
