// The activity-event store and the container lookups on a database opened the way the
// application opens it, with a manual clock.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/error/causes.h"
#include "core/log/level.h"
#include "core/time/manual_clock.h"
#include "db/helpers/activity_event_store.h"
#include "db/helpers/container_lookups.h"
#include "db/records/activity_event_row.h"
#include "db/records/load.h"
#include "db/sql/run.h"
#include "support/files/temp_dir.h"
#include "support/log_capture/log_capture.h"
#include "support/sql_reading/user_database.h"

namespace kestro::db {
namespace {

using kestro::testing::LogCapture;
using log::Level;

// The log checks look entries up by level, this target and the message together, so the target has
// to match the one the store logs under, character for character.
constexpr std::string_view kTarget = "kestro_desktop_lib::db::helpers::activity_event";
// The manual clock starts at 2026-01-01T00:00:00Z; seven days earlier is the cut-off.
constexpr const char* kNowStamp = "2026-01-01T00:00:00.000000Z";

// Sets the three fields the store tests vary or compare and leaves the rest unset. Both parameters
// are optional because each absence has its own rule: without an id the event is dropped, and
// without a created time it is stored and never pruned.
EventEntry event(std::optional<std::string> id, std::optional<std::string> created) {
  EventEntry e;
  e.event_id = std::move(id);
  e.name = "file_added";
  e.created = std::move(created);
  return e;
}

class HelpersTest : public ::testing::Test {
 protected:
  // A fatal failure inside open() ends only open() itself. The wrapping assertion turns it into a
  // failure of SetUp, and GoogleTest then skips the test body, so no test runs on an unopened
  // database.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(database_.open(dir_ / "user" / "sync_v1.db")); }

  Connection& db() { return database_.connection(); }

  // The assertion returns from this helper only, so after a failed statement the calling test
  // still runs on, with the failure recorded.
  void sql(const std::string& text) {
    auto done = db().execute_batch(text);
    ASSERT_TRUE(done) << text << ": " << done.error().chain();
  }

  // Reads the rows in ascending id order, which is the order they were inserted in, so tests can
  // compare by position. A failed load is recorded as a test failure and gives an empty list.
  std::vector<ActivityEventRow> stored() {
    auto rows = load_all_records(
        db(), kActivityEventsTable.select(kActivityEventColumns).order_by("id", Order::Asc),
        decode_activity_event_row);
    EXPECT_TRUE(rows) << rows.error().chain();
    return rows ? *rows : std::vector<ActivityEventRow>();
  }

  std::vector<std::string> stored_ids() {
    std::vector<std::string> ids;
    for (const ActivityEventRow& row : stored()) ids.push_back(row.event_id);
    return ids;
  }

  // Writes a row with plain SQL, past the store, so nothing is pruned on the way. created_literal
  // goes into the statement as it stands: the caller passes the quotes too, as in "'2025-12-25'",
  // or the bare word NULL.
  void add_stored(const std::string& id, const std::string& created_literal) {
    sql("INSERT INTO activity_events (event_id, name, created, fetched_at) VALUES ('" + id +
        "', 'n', " + created_literal + ", 'f')");
  }

  // Members are destroyed in reverse order, so database_ goes first and the directory that holds
  // its file goes last.
  kestro::testing::TempDir dir_;
  time::ManualClock clock_;
  kestro::testing::UserDatabase database_;
};

// Collecting needs neither database nor clock: the stamp is an argument and lands unchanged in
// every row.
TEST_F(HelpersTest, CollectKeepsTheBatchOrderStampsEveryRowAndDropsEventsWithoutAnId) {
  EventEntry full = event("e1", "2026-01-01T00:00:00Z");
  full.description = "d";
  full.acknowledged = false;
  full.category = "c";
  full.subcategory = "s";
  full.object_id = "o";
  full.calling_user_id = "cu";
  full.calling_user_name = "Cu";
  full.org_id = "org";
  full.workspace_id = "ws";
  full.share_id = "sh";
  full.user_id = "u";
  full.filename = "a.txt";
  // This is 2^32 + 1. A size cut to 32 bits on the way would come back as 1.
  full.file_size = 4294967297;
  // Three events go in and two rows come out. The one without an id sits in the middle, so the
  // full event moves up to index 1 while the order stays.
  const std::vector<EventEntry> batch = {event("e2", std::nullopt), event(std::nullopt, "x"), full};
  auto rows = collect_event_entries(batch, "stamp");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].event_id, "e2");
  EXPECT_EQ(rows[0].created, std::nullopt);
  const ActivityEventRecord& r = rows[1];
  EXPECT_EQ(r.event_id, "e1");
  EXPECT_EQ(r.name, "file_added");
  EXPECT_EQ(r.description, "d");
  EXPECT_EQ(r.created, "2026-01-01T00:00:00Z");
  EXPECT_EQ(r.acknowledged, false);
  EXPECT_EQ(r.category, "c");
  EXPECT_EQ(r.subcategory, "s");
  EXPECT_EQ(r.object_id, "o");
  EXPECT_EQ(r.calling_user_id, "cu");
  EXPECT_EQ(r.calling_user_name, "Cu");
  EXPECT_EQ(r.org_id, "org");
  EXPECT_EQ(r.workspace_id, "ws");
  EXPECT_EQ(r.share_id, "sh");
  EXPECT_EQ(r.user_id, "u");
  EXPECT_EQ(r.filename, "a.txt");
  EXPECT_EQ(r.file_size, 4294967297);
  for (const auto& row : rows) EXPECT_EQ(row.fetched_at, "stamp");
}

TEST_F(HelpersTest, StoreAddsNewEventsOnceAndLogsTheBatchSizeEachTime) {
  // Only this event sets acknowledged. The other one has to come back as NULL, not as false, so
  // "unknown" stays apart from "no".
  EventEntry acknowledged = event("e2", "2025-12-31T10:00:00Z");
  acknowledged.acknowledged = true;
  // The created times lie inside the seven days before the manual clock's time, so the prune at
  // the end of each store leaves these rows alone.
  const std::vector<EventEntry> batch = {event("e1", "2025-12-31T09:00:00Z"), acknowledged,
                                         event(std::nullopt, "2025-12-31T11:00:00Z")};
  LogCapture capture;
  ASSERT_TRUE(store_fetched_activity_events(db(), batch, clock_));
  // The same ids a second time add no rows and raise no error.
  ASSERT_TRUE(store_fetched_activity_events(db(), batch, clock_));

  auto rows = stored();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].event_id, "e1");
  EXPECT_EQ(rows[0].acknowledged, std::nullopt);
  EXPECT_EQ(rows[1].acknowledged, true);
  for (const auto& row : rows) EXPECT_EQ(row.fetched_at, kNowStamp);

  auto logged = capture.all(Level::Info, kTarget, "Backfilled activity events into DB");
  // The logged count is the number of events that have an id, not the number of rows added: the
  // second store adds none and still logs 2.
  ASSERT_EQ(logged.size(), 2u) << capture.dump();
  for (const auto& e : logged) EXPECT_EQ(LogCapture::field(e, "count"), "2");
}

// The comparison is one of text, not of time. With the clock at 2026-01-01 the cut-off is
// "2025-12-25T00:00:00.000000Z", and a row goes only if its created string sorts strictly before
// that.
TEST_F(HelpersTest, PruneRemovesRowsWhoseCreatedSortsBeforeTheCutOffAndKeepsRowsWithout) {
  add_stored("old", "'2025-12-24T23:59:59Z'");
  add_stored("date-only", "'2025-12-25'");  // sorts before "2025-12-25T00:00:00.000000Z"
  // Text that is no date is compared in the same way: "1" sorts before the "2" of "2025", so this
  // row is pruned.
  add_stored("epoch-text", "'1700000000'");
  add_stored("at-cutoff", "'2025-12-25T00:00:00.000000Z'");
  // The different offset notation does not matter here, since the strings already differ at the
  // day: "3" in "30" sorts after "2" in "25".
  add_stored("recent", "'2025-12-30T00:00:00+00:00'");
  // In SQL a comparison with NULL is not true, so a row without a created time never meets the
  // condition for deletion.
  add_stored("no-created", "NULL");

  auto pruned = prune_old_activity_events(db(), clock_);
  ASSERT_TRUE(pruned) << pruned.error().chain();
  EXPECT_EQ(*pruned, 3);
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"at-cutoff", "recent", "no-created"}));
}

TEST_F(HelpersTest, EmptyBatchStillPrunesAndLogsNothing) {
  // A year older than the clock's time, so the row disappears only if the prune runs although
  // there is nothing to insert.
  add_stored("old", "'2025-01-01T00:00:00Z'");
  LogCapture capture;
  ASSERT_TRUE(store_fetched_activity_events(db(), {}, clock_));
  EXPECT_TRUE(stored_ids().empty());
  EXPECT_FALSE(capture.contains(Level::Info, kTarget, "Backfilled activity events into DB"));
}

TEST_F(HelpersTest, EventWithoutCreatedIsStoredAndNeverPruned) {
  ASSERT_TRUE(store_fetched_activity_events(db(), {{event("e1", std::nullopt)}}, clock_));
  // Moves the cut-off to 2026-12-25, long after the row was fetched. The empty store that follows
  // is there only to run the prune again.
  clock_.advance(std::chrono::hours(24 * 365));
  ASSERT_TRUE(store_fetched_activity_events(db(), {}, clock_));
  EXPECT_EQ(stored_ids(), std::vector<std::string>{"e1"});
}

TEST_F(HelpersTest, FailedInsertEndsTheStoreKeepsEarlierRowsAndSkipsThePrune) {
  // This row is due for pruning. Its survival at the end is the evidence that the prune was
  // skipped.
  add_stored("old", "'2025-01-01T00:00:00Z'");
  // RAISE(ABORT) undoes the statement that fired the trigger and leaves earlier ones in place,
  // which is why "e1" stays while "bad" does not.
  sql("CREATE TRIGGER refuse BEFORE INSERT ON activity_events WHEN NEW.event_id = 'bad'"
      " BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END");
  const std::vector<EventEntry> batch = {event("e1", std::nullopt), event("bad", std::nullopt),
                                         event("e3", std::nullopt)};
  LogCapture capture;
  Status status = store_fetched_activity_events(db(), batch, clock_);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "refused by trigger");
  EXPECT_NE(status.error().find<SqliteCause>(), nullptr);
  // "e3" is missing because the store stops at the first insert that fails.
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"old", "e1"}));
  EXPECT_FALSE(capture.contains_message("Backfilled activity events into DB"));
}

TEST_F(HelpersTest, FailedPruneIsLoggedAndTheStoreSucceeds) {
  sql("CREATE TRIGGER keep BEFORE DELETE ON activity_events"
      " BEGIN SELECT RAISE(ABORT, 'deletes refused'); END");
  // The trigger fires once for each row to be deleted, so without a row that is due the delete
  // would match nothing and succeed.
  add_stored("old", "'2025-01-01T00:00:00Z'");
  LogCapture capture;
  ASSERT_TRUE(store_fetched_activity_events(db(), {{event("e1", std::nullopt)}}, clock_));
  auto warned = capture.find(Level::Warn, kTarget, "Failed to prune old activity events");
  ASSERT_TRUE(warned) << capture.dump();
  EXPECT_EQ(LogCapture::field(*warned, "error"), "deletes refused");
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"old", "e1"}));
  // Called directly, the prune hands its error back. Only the store turns that error into a
  // warning, so that a failed clean-up does not fail the fetch.
  auto direct = prune_old_activity_events(db(), clock_);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message(), "deletes refused");
}

TEST_F(HelpersTest, InsertOfAnEmptyListDoesNothing) {
  ASSERT_TRUE(insert_activity_events(db(), {}));
  EXPECT_TRUE(stored().empty());
}

class LookupsTest : public HelpersTest {
 protected:
  // org_domain_literal is put into the SQL as it stands, so it carries its own quotes or is the
  // word NULL.
  void add_workspace(const std::string& id, const std::string& org_domain_literal) {
    sql("INSERT INTO workspaces (workspace_id, refreshed, folder_name, name, perm_join,"
        " perm_member_manage, intelligence, org_domain) VALUES ('" +
        id + "', 'r', 'f', 'n', 'j', 'm', 1, " + org_domain_literal + ")");
  }
  // Leaves visible and paused out, so these rows take the defaults of the schema, which the lookup
  // test reads back as true and false.
  void add_org(const std::string& org_id, const std::string& domain) {
    sql("INSERT INTO orgs (org_id, refreshed, domain, name) VALUES ('" + org_id + "', 'r', '" +
        domain + "', 'Org')");
  }
};

TEST_F(LookupsTest, WorkspaceByIdAndItsOrganisation) {
  add_org("o1", "acme");
  // A second organisation makes the test tell a match on the domain apart from simply taking a row
  // of the table.
  add_org("o2", "other");
  add_workspace("w1", "'acme'");
  auto workspace = load_workspace_by_id(db(), "w1");
  ASSERT_TRUE(workspace) << workspace.error().chain();
  EXPECT_EQ(workspace->workspace_id, "w1");
  EXPECT_TRUE(workspace->intelligence);

  auto org = load_org_for_workspace(*workspace, db());
  ASSERT_TRUE(org) << org.error().chain();
  EXPECT_EQ(org->org_id, "o1");
  EXPECT_EQ(org->domain, "acme");
  EXPECT_TRUE(org->visible);
  EXPECT_FALSE(org->paused);
}

TEST_F(LookupsTest, MissingRowsAreRecordNotFound) {
  auto workspace = load_workspace_by_id(db(), "nope");
  ASSERT_FALSE(workspace);
  EXPECT_EQ(workspace.error().message(), "Record not found");
  EXPECT_NE(workspace.error().find<RowNotFound>(), nullptr);

  // The workspace names a domain that no organisation has, so the second lookup fails on the
  // organisation and not on the workspace.
  add_workspace("w1", "'gone'");
  auto org = load_org_for_workspace(*load_workspace_by_id(db(), "w1"), db());
  ASSERT_FALSE(org);
  EXPECT_EQ(org.error().message(), "Record not found");
}

TEST_F(LookupsTest, WorkspaceWithoutOrgDomainFailsWithoutAQuery) {
  add_workspace("w1", "NULL");
  // The workspace has to be loaded before the connection is closed, because the organisation
  // lookup takes the loaded row and not an id.
  auto workspace = load_workspace_by_id(db(), "w1");
  ASSERT_TRUE(workspace);
  // On a closed connection any query would fail with another error.
  ASSERT_TRUE(db().close());
  auto org = load_org_for_workspace(*workspace, db());
  ASSERT_FALSE(org);
  EXPECT_EQ(org.error().message(), "No org domain on workspace");
}

}  // namespace
}  // namespace kestro::db
