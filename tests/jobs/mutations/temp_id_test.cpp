// The switch from a temporary folder identifier to the service's: folder rows, children, queued
// mutation jobs and upload targets, with and without the node sync having won the race, and
// the rollback of the whole switch.
#include "jobs/mutations/temp_id.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log/level.h"
#include "db/records/job_rows.h"
#include "mutation_database.h"
#include "support/log_capture/log_capture.h"

namespace kestro::mutations {
namespace {

using kestro::testing::LogCapture;
using log::Level;
using ::testing::ElementsAre;

// The underscore after "temp" counts for the tests below: LIKE reads it as a wildcard for one
// character, so a query by pattern can select identifiers that differ at that place.
constexpr const char* kTemp = "temp_6f1c2a4e-0000-4000-8000-000000000001";
constexpr const char* kReal = "real-42";
// The manual clock's time in the job time form.
constexpr const char* kNow = "2026-01-01T00:00:00+00:00";

// Only the container type is filled in, since it selects the folder and file tables. The temporary
// and real identifiers go to finalize_mkdir_in_db as arguments of their own.
db::MutationJobRow job_in(const std::string& container_type) {
  db::MutationJobRow job;
  job.container_type = container_type;
  return job;
}

// The order is version, created, modified. The two times differ by one second, so a switch that
// swapped them would fail the comparison of the renamed row.
const CreatedFolderValues kCreated{"v7", "2026-01-01T10:00:00Z", "2026-01-01T10:00:01Z"};

class TempIdTest : public testing::MutationDatabase {};

TEST(ReplaceStringInJson, ReplacesEqualStringValuesOnlyAndSortsMembers) {
  struct Case {
    std::string input;
    std::string output;
  };
  // "T" is replaced by "R" wherever a whole string value equals it, at any depth shown. Member
  // names and longer strings such as "xTx" stay. Parsed text is written anew, so members come out
  // sorted, spaces vanish, 1.50 becomes 1.5, escapes are resolved and a repeated member keeps its
  // last value. Text that does not parse comes back exactly as it went in.
  const std::vector<Case> cases = {
      {R"({"Mkdir":{"parent_id":"T","name":"n","temp_id":"x"}})",
       R"({"Mkdir":{"name":"n","parent_id":"R","temp_id":"x"}})"},
      {R"({"T":"T","b":["T",{"c":"T"},1.50,-3,true,null],"a":"xTx"})",
       R"({"T":"R","a":"xTx","b":["R",{"c":"R"},1.5,-3,true,null]})"},
      {R"(  {"k" : "T", "k" : "y"} )", R"({"k":"y"})"},
      {R"("T")", R"("R")"},
      {"not json T", "not json T"},
      {R"({"a":"T")", R"({"a":"T")"},
      {R"({"a":"\u00e9\/"})", "{\"a\":\"é/\"}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(replace_string_in_json(c.input, "T", "R"), c.output) << c.input;
  }
}

TEST_F(TempIdTest, FinalizeRenamesTheFolderMovesChildrenAndRewritesJobs) {
  // Both kinds run in one database and share the job tables, so the kind is appended to the
  // identifiers. Neither resulting identifier contains the other, and the second pass cannot pick
  // up rows of the first.
  for (const std::string kind : {"workspace", "share"}) {
    SCOPED_TRACE(kind);
    const std::string folders = kind + "_folders";
    const std::string files = kind + "_files";
    const std::string temp = std::string(kTemp) + kind;
    const std::string real = std::string(kReal) + kind;
    add_folder(folders, temp, "root", "New");
    add_folder(folders, "temp_child" + kind, temp);
    add_file(files, "file" + kind, temp);
    // The folder's own creation names the temporary identifier twice, as node and as temp_id in
    // the payload. Its state is Executing, so the rewrite must reach a job that is already
    // running.
    const std::int32_t own =
        add_job(temp, R"({"Mkdir":{"parent_id":"root","name":"New","temp_id":")" + temp + R"("}})",
                "executing", "\"Executing\"", "mkdir", kind);
    // This job belongs to a subfolder with a temporary identifier of its own. Only parent_id in
    // the payload names the folder being switched, so a search by node alone would miss it and
    // leave the subfolder pointing at a parent that no longer exists.
    const std::int32_t child =
        add_job("temp_child" + kind,
                R"({"Mkdir":{"parent_id":")" + temp + R"(","name":"Sub","temp_id":"temp_child)" +
                    kind + R"("}})",
                "active", "\"Pending\"", "mkdir", kind);
    const std::int32_t upload =
        add_upload(R"({"type":")" + kind + R"(","parent":")" + temp + R"("})");

    ASSERT_TRUE(finalize_mkdir_in_db(db(), job_in(kind), temp, real, kCreated, clock_));

    EXPECT_EQ(value("SELECT count(*) FROM " + folders + " WHERE folder_id = ?", {text(temp)}), "0");
    // Version, created and modified come from kCreated, while refreshed takes the clock's time,
    // which shows that the row was brought up to date and not merely renamed.
    EXPECT_EQ(
        value("SELECT version || '|' || created || '|' || modified || '|' || refreshed FROM " +
                  folders + " WHERE folder_id = ?",
              {text(real)}),
        std::string("v7|2026-01-01T10:00:00Z|2026-01-01T10:00:01Z|") + kNow);
    EXPECT_EQ(value("SELECT parent FROM " + folders + " WHERE folder_id = ?",
                    {text("temp_child" + kind)}),
              real);
    EXPECT_EQ(value("SELECT parent FROM " + files + " WHERE file_id = ?", {text("file" + kind)}),
              real);
    // The expected payload has name before parent_id although it was stored the other way round:
    // replacing a value rewrites the whole text with sorted members. The parent "root" is a
    // different string and stays.
    EXPECT_EQ(
        value("SELECT node_id || ' ' || payload_json || ' ' || updated_at FROM mutation_jobs "
              "WHERE id = " +
              std::to_string(own)),
        real + R"( {"Mkdir":{"name":"New","parent_id":"root","temp_id":")" + real + "\"}} " + kNow);
    // Just the parent changes here. The subfolder's own temp_id is longer than the identifier
    // searched for and must survive, because its creation is still to come.
    EXPECT_EQ(value("SELECT payload_json || ' ' || updated_at FROM mutation_jobs WHERE id = " +
                    std::to_string(child)),
              R"({"Mkdir":{"name":"Sub","parent_id":")" + real + R"(","temp_id":"temp_child)" +
                  kind + "\"}} " + kNow);
    EXPECT_EQ(value("SELECT target_json || ' ' || updated_at FROM upload_jobs WHERE id = " +
                    std::to_string(upload)),
              R"({"parent":")" + real + R"(","type":")" + kind + "\"} " + kNow);
  }
}

TEST_F(TempIdTest, FinalizeMergesWhenTheSyncWroteTheRealFolderFirst) {
  LogCapture capture;
  // Both rows exist, as when the sync stores the real folder before the creation is finalized. A
  // plain rename would then collide with the row already there, so the children have to move to it
  // and the temporary row has to go.
  add_folder("workspace_folders", kTemp, "root");
  add_folder("workspace_folders", kReal, "root");
  add_folder("workspace_folders", "sub", kTemp);
  add_file("workspace_files", "file", kTemp);

  ASSERT_TRUE(finalize_mkdir_in_db(db(), job_in("workspace"), kTemp, kReal, kCreated, clock_));

  auto merged =
      capture.find(Level::Info, kTempIdLogTarget,
                   "finalize_mkdir_in_db: real_id already exists (sync won race), merging");
  ASSERT_TRUE(merged);
  EXPECT_EQ(LogCapture::field(*merged, "temp_id"), kTemp);
  EXPECT_EQ(LogCapture::field(*merged, "real_id"), kReal);
  // Two rows remain out of three: the temporary folder is deleted, and its child is kept instead
  // of being deleted with it.
  EXPECT_THAT(column("SELECT folder_id FROM workspace_folders ORDER BY folder_id"),
              ElementsAre(kReal, "sub"));
  // The surviving row still has v0 and r0, not v7 and the clock's time. In a merge the row written
  // by the sync wins, and the values in kCreated are not applied to it.
  EXPECT_EQ(value("SELECT version || refreshed FROM workspace_folders WHERE folder_id = ?",
                  {text(kReal)}),
            "v0r0");
  EXPECT_EQ(value("SELECT parent FROM workspace_folders WHERE folder_id = 'sub'"), kReal);
  EXPECT_EQ(value("SELECT parent FROM workspace_files WHERE file_id = 'file'"), kReal);
}

TEST_F(TempIdTest, FinalizeWithoutTheTemporaryRowStillSwitchesChildrenAndJobs) {
  // No row has the identifier kTemp itself; it appears just as a parent and as a job's node.
  // Finding nothing to rename is therefore no failure and must not end the switch early, or the
  // child and the job would keep a dead identifier.
  add_folder("share_folders", "sub", kTemp);
  const std::int32_t job = add_job(kTemp, R"({"Delete":{}})", "active", "\"Pending\"", "delete");
  ASSERT_TRUE(finalize_mkdir_in_db(db(), job_in("share"), kTemp, kReal, kCreated, clock_));
  EXPECT_EQ(value("SELECT parent FROM share_folders WHERE folder_id = 'sub'"), kReal);
  EXPECT_EQ(value("SELECT node_id FROM mutation_jobs WHERE id = " + std::to_string(job)), kReal);
}

TEST_F(TempIdTest, FinalizeWithAnUnknownContainerTypeOnlyRewritesJobs) {
  // The type is appended to the identifiers so that the row left behind by the "note" pass does
  // not clash with the one added for the empty type.
  for (const std::string type : {"note", ""}) {
    // A fresh capture for each pass keeps the warning of the first from satisfying the search in
    // the second.
    LogCapture capture;
    add_folder("workspace_folders", kTemp + type, "root");
    const std::int32_t job = add_job(kTemp + type, R"({"Delete":{}})");
    ASSERT_TRUE(
        finalize_mkdir_in_db(db(), job_in(type), kTemp + type, kReal + type, kCreated, clock_));
    auto warn = capture.find(Level::Warn, kTempIdLogTarget,
                             "Unknown container type in finalize_mkdir_in_db");
    ASSERT_TRUE(warn);
    EXPECT_EQ(LogCapture::field(*warn, "container_type"), type);
    // With no table to choose, the folder row stays under its temporary identifier, yet the call
    // succeeds and the job below is switched. A caller learns of the skipped folder from the log,
    // not from the result.
    EXPECT_EQ(
        value("SELECT count(*) FROM workspace_folders WHERE folder_id = ?", {text(kTemp + type)}),
        "1");
    EXPECT_EQ(value("SELECT node_id FROM mutation_jobs WHERE id = " + std::to_string(job)),
              kReal + type);
  }
}

TEST_F(TempIdTest, AFailingUploadRewriteRollsBackTheWholeSwitch) {
  add_folder("workspace_folders", kTemp, "root");
  add_folder("workspace_folders", "sub", kTemp);
  const std::int32_t job = add_job(kTemp, R"({"Delete":{}})");
  // The target has to contain kTemp: the trigger fires for updated rows, so without a matching
  // upload the switch would succeed.
  add_upload(R"({"parent":")" + std::string(kTemp) + "\"}");
  sql("CREATE TRIGGER refuse BEFORE UPDATE ON upload_jobs BEGIN SELECT RAISE(ABORT, 'refused'); "
      "END");

  Status done = finalize_mkdir_in_db(db(), job_in("workspace"), kTemp, kReal, kCreated, clock_);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "refused");
  // RAISE(ABORT) undoes the failing statement but leaves SQLite's transaction open. The closed
  // transaction here therefore shows that the switch itself rolled back; otherwise the connection
  // would carry the half-done changes into the next statements.
  EXPECT_FALSE(db().in_transaction());
  // The folder, its child and the job each show their old identifier again, so no part of the
  // switch outlives a failure in another part.
  EXPECT_EQ(value("SELECT count(*) FROM workspace_folders WHERE folder_id = ?", {text(kTemp)}),
            "1");
  EXPECT_EQ(value("SELECT parent FROM workspace_folders WHERE folder_id = 'sub'"), kTemp);
  EXPECT_EQ(value("SELECT node_id FROM mutation_jobs WHERE id = " + std::to_string(job)), kTemp);
}

TEST_F(TempIdTest, AFailingCommitIsReportedAndRolledBack) {
  // A deferred foreign key, broken by a trigger during the switch, fails only the COMMIT.
  sql("PRAGMA foreign_keys = ON");
  sql("CREATE TABLE parent_rows (id INTEGER PRIMARY KEY)");
  sql("CREATE TABLE child_rows (parent INTEGER REFERENCES parent_rows (id) DEFERRABLE INITIALLY "
      "DEFERRED)");
  // Rewriting the job fires this trigger, which inserts a reference to parent 7 while parent_rows
  // is empty. As the constraint is deferred, the insert passes and the violation surfaces at
  // COMMIT, after the other steps have succeeded.
  sql("CREATE TRIGGER orphan AFTER UPDATE ON mutation_jobs BEGIN INSERT INTO child_rows VALUES "
      "(7); END");
  add_folder("workspace_folders", kTemp, "root");
  // Without a job to rewrite, the trigger would not fire and the commit would go through.
  const std::int32_t job = add_job(kTemp, R"({"Delete":{}})");

  Status done = finalize_mkdir_in_db(db(), job_in("workspace"), kTemp, kReal, kCreated, clock_);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "Failed to commit transaction: FOREIGN KEY constraint failed");
  // SQLite keeps the transaction open when a deferred foreign key makes COMMIT fail, so an
  // explicit rollback must follow the failed commit.
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(value("SELECT count(*) FROM workspace_folders WHERE folder_id = ?", {text(kTemp)}),
            "1");
  EXPECT_EQ(value("SELECT node_id FROM mutation_jobs WHERE id = " + std::to_string(job)), kTemp);
}

TEST_F(TempIdTest, ABusyDatabaseFailsTheBeginAndChangesNothing) {
  add_folder("workspace_folders", kTemp, "root");
  auto other = pool().get();
  ASSERT_TRUE(other);
  // BEGIN IMMEDIATE takes the write lock on a second connection and holds it while the switch is
  // tried.
  ASSERT_TRUE((*other)->execute_batch("PRAGMA busy_timeout = 0; BEGIN IMMEDIATE"));
  // With no timeout the locked database is reported at once, instead of after a wait for the other
  // connection.
  ASSERT_TRUE(db().execute_batch("PRAGMA busy_timeout = 0"));

  Status done = finalize_mkdir_in_db(db(), job_in("workspace"), kTemp, kReal, kCreated, clock_);
  ASSERT_FALSE(done);
  // The failure belongs to the begin, not to a later update. A deferred BEGIN would have succeeded
  // here and met the lock at the first write, so the switch asks for the write lock at the start.
  EXPECT_EQ(done.error().message(), "Failed to begin transaction: database is locked");
  ASSERT_TRUE((*other)->execute_batch("ROLLBACK"));
  EXPECT_EQ(value("SELECT count(*) FROM workspace_folders WHERE folder_id = ?", {text(kTemp)}),
            "1");
}

TEST_F(TempIdTest, JobsMatchedOnlyByLikeOrInsideLongerStringsAreHandledExactly) {
  // Same UUID behind "temp" and another character: LIKE's "_" selects it, the exact check not.
  const std::string lookalike = std::string("tempX") + (kTemp + 5);
  // Node and payload both hold the lookalike, so a rewrite that trusted the LIKE match would show
  // in either of them.
  const std::int32_t other = add_job(
      lookalike, R"({"Move":{"old_parent_id":")" + lookalike + R"(","new_parent_id":"p"}})");
  // The identifier only inside a longer name and as a member name.
  const std::int32_t inside =
      add_job("n1", R"({"Rename":{"old_name":"a )" + std::string(kTemp) + R"(","new_name":"b"}})");
  // The payload contains the identifier, so the search selects it, but it cannot be parsed as
  // JSON.
  const std::int32_t broken = add_job("n2", std::string("{not json ") + kTemp);

  ASSERT_TRUE(resolve_temp_id_in_mutation_jobs(db(), kTemp, kReal, clock_));

  // The stamp "old" is still in place: a row rejected by the exact check is not written at all.
  EXPECT_EQ(
      value("SELECT node_id || updated_at FROM mutation_jobs WHERE id = " + std::to_string(other)),
      lookalike + "old");
  // No value equals the identifier, as it is merely part of "a temp_...", so the name stays. The
  // row is written all the same: its members are now sorted and updated_at moves to the clock's
  // time. A new stamp is thus no proof that an identifier was replaced.
  EXPECT_EQ(value("SELECT payload_json || ' ' || updated_at FROM mutation_jobs WHERE id = " +
                  std::to_string(inside)),
            R"({"Rename":{"new_name":"b","old_name":"a )" + std::string(kTemp) + "\"}} " + kNow);
  // An unreadable payload is kept as it is and does not fail the call, though its row gets the new
  // time too.
  EXPECT_EQ(value("SELECT payload_json || ' ' || updated_at FROM mutation_jobs WHERE id = " +
                  std::to_string(broken)),
            std::string("{not json ") + kTemp + " " + kNow);
}

TEST_F(TempIdTest, UploadTargetsAreRewrittenAndLogged) {
  LogCapture capture;
  // The second member, a number, checks that the rest of the target comes through the rewrite.
  const std::int32_t hit = add_upload(R"({"parent":")" + std::string(kTemp) + R"(","z":1})");
  const std::int32_t miss = add_upload(R"({"parent":"elsewhere"})");

  ASSERT_TRUE(resolve_temp_id_in_upload_jobs(db(), kTemp, kReal, clock_));

  EXPECT_EQ(value("SELECT target_json FROM upload_jobs WHERE id = " + std::to_string(hit)),
            R"({"parent":"real-42","z":1})");
  // A target without the identifier is not even stamped, so its updated_at keeps the initial
  // "old".
  EXPECT_EQ(value("SELECT updated_at FROM upload_jobs WHERE id = " + std::to_string(miss)), "old");
  auto line =
      capture.find(Level::Debug, kTempIdLogTarget, "Resolved temp ID in upload job target_json");
  ASSERT_TRUE(line);
  EXPECT_EQ(LogCapture::field(*line, "upload_job_id"), std::to_string(hit));
  EXPECT_EQ(LogCapture::field(*line, "temp_id"), kTemp);
  EXPECT_EQ(LogCapture::field(*line, "real_id"), kReal);
}

TEST_F(TempIdTest, MergeWithAnUnknownContainerTypeTouchesNothing) {
  LogCapture capture;
  add_folder("workspace_folders", kTemp, "root");
  // An unknown type is answered with success and a warning, so callers cannot rely on the result
  // to learn that nothing was merged.
  ASSERT_TRUE(merge_temp_folder_into_real(db(), "note", kTemp, kReal));
  EXPECT_TRUE(capture.contains(Level::Warn, kTempIdLogTarget,
                               "Unknown container type in merge_temp_folder_into_real"));
  EXPECT_EQ(value("SELECT count(*) FROM workspace_folders WHERE folder_id = ?", {text(kTemp)}),
            "1");
}

TEST_F(TempIdTest, SyncPiecesJoinTheCallersTransaction) {
  add_folder("workspace_folders", kTemp, "root");
  add_folder("workspace_folders", kReal, "root");
  add_job(kTemp, R"({"Delete":{}})");
  // The caller opens the transaction here. SQLite refuses a BEGIN inside another, so any of the
  // three calls would fail if it started its own, as finalize_mkdir_in_db does.
  ASSERT_TRUE(db().execute_batch("BEGIN IMMEDIATE"));
  ASSERT_TRUE(merge_temp_folder_into_real(db(), "workspace", kTemp, kReal));
  ASSERT_TRUE(resolve_temp_id_in_mutation_jobs(db(), kTemp, kReal, clock_));
  ASSERT_TRUE(resolve_temp_id_in_upload_jobs(db(), kTemp, kReal, clock_));
  // Still being inside the transaction shows that none of the three committed it. That leaves the
  // caller free to combine them with its own writes and to undo everything together.
  EXPECT_TRUE(db().in_transaction());
  ASSERT_TRUE(db().execute_batch("ROLLBACK"));
  // After the rollback the merged folder row is back and the job names the temporary identifier
  // again.
  EXPECT_EQ(value("SELECT count(*) FROM workspace_folders WHERE folder_id = ?", {text(kTemp)}),
            "1");
  EXPECT_EQ(value("SELECT count(*) FROM mutation_jobs WHERE node_id = ?", {text(kTemp)}), "1");
}

}  // namespace
}  // namespace kestro::mutations
