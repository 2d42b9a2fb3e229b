// The file writer of one listing, against both container kinds: the rows it writes, temporary
// files it resolves, rename history, the empty files kept and what a failing transaction
// leaves behind. The pending-job rule is in pending_job_test.cpp.
#include "sync/writers/file_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/json/parse.h"
#include "core/log/level.h"
#include "jobs/mutations/uploaded_file.h"
#include "writer_fixture.h"

namespace kestro::sync::testing {
namespace {

using kestro::testing::LogCapture;
using log::Level;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;

// Writes listings of files into a real database and checks the rows together with what a listing
// causes besides them: temporary rows replaced by real ones, queued jobs pointed at the new id,
// rename history, the anchor and the record kept for the extension. Each listing is one
// transaction, and the rollback case requires that nothing is recorded outside the database unless
// it commits. A file that fails on its own is skipped while the rest of the listing is kept. The
// cases run once for workspaces and once for shares, with table and column names taken from the
// current kind.
constexpr const char* kTemp = "temp_6f1c2a4e-0000-4000-8000-000000000001";

class FileWriterTest : public WriterTest {
 protected:
  // Takes the caller's pending set, for a test that goes on using the set after the listing.
  // Without a parent the listing is that of the container's top level.
  Status write(const std::vector<ListedFile>& files, mutations::PendingSet& set,
               std::optional<std::string> parent = std::nullopt) {
    return upsert_listed_files(db(), scope(std::move(parent)), files, set, env());
  }
  // Loads a new pending set for each listing, so jobs added since the last call are seen.
  Status write(const std::vector<ListedFile>& files,
               std::optional<std::string> parent = std::nullopt) {
    mutations::PendingSet set = pending();
    return write(files, set, std::move(parent));
  }

  // name, parent, refreshed, version of a file row.
  std::optional<std::vector<std::string>> file_row(const std::string& id) {
    // The table name has to be joined into the text, since SQL cannot bind it, while the id is
    // bound. The result is empty when there is no such row, which some tests use as their check
    // for absence.
    return row(
        "SELECT name, parent, refreshed, version FROM " + kind().files + " WHERE file_id = ?",
        {text(id)});
  }
  std::string zero_since(const std::string& id) {
    return value("SELECT zero_since FROM " + kind().files + " WHERE file_id = ?", {text(id)});
  }
  // operation_type, file_name, old_file_name, file_size, container columns of every history row.
  std::vector<std::vector<std::string>> history() {
    // Ordered by id, so the rows come in the order in which they were written. The column of the
    // other container kind is read too, to show that it stays NULL.
    return rows("SELECT direction, status, operation_type, file_name, old_file_name, file_size, " +
                kind().history_column + ", " + kind().other_history_column +
                " FROM transfer_history ORDER BY id");
  }
};

TEST_P(FileWriterTest, WritesFilesAndNotesUnderTheListingsParent) {
  ListedFile file = listed("f1", "a.txt");
  file.locked = true;
  auto lock = json::parse(R"({"by": "u1", "at": 3})");
  ASSERT_TRUE(lock);
  file.lock_info = *lock;
  ListedFile note = listed("n1", "note", 12);
  note.is_note = true;
  note.metadata = json::Value(nullptr);  // a null value is no value

  // Kept in a variable because its refreshed stamp is compared with the stored one further down.
  const ListingScope listing = scope("p1");
  mutations::PendingSet set = pending();
  ASSERT_TRUE(upsert_listed_files(db(), listing, std::vector{file, note}, set, env()));

  // The lock was parsed from text with spaces and is expected back in compact form. The file has
  // no metadata and is not empty, so metadata and zero_since are both NULL.
  EXPECT_EQ(
      row("SELECT " + kind().column +
          ", refreshed, name, parent, version, created, modified, size, hash, "
          "hash_algo, mimetype, mimecategory, restricted, dmca, locked, lock_info, "
          "metadata, node_type, zero_since FROM " +
          kind().files + " WHERE file_id = 'f1'"),
      (std::vector<std::string>{kind().container_id, listing.refreshed, "a.txt", "p1", "v1", "c1",
                                "m1", "5", "h1", "sha256", "text/plain", "document", "0", "0", "1",
                                R"({"by":"u1","at":3})", "NULL", "file", "NULL"}));
  // A JSON null must end up as an SQL NULL and not as the text "null".
  EXPECT_EQ(row("SELECT node_type, size, lock_info, metadata FROM " + kind().files +
                " WHERE file_id = 'n1'"),
            (std::vector<std::string>{"note", "12", "NULL", "NULL"}));
  // A first insert has no earlier name, so it leaves no rename in the history.
  EXPECT_THAT(history(), IsEmpty());
  EXPECT_FALSE(db().in_transaction());
}

TEST_P(FileWriterTest, AFileSwitchedAfterItsUploadHoldsTheRowItsListingWrites) {
  // The upload takes the service's file in when the sync could not; the row it leaves must be
  // the one the next listing writes, or the listing would change a file nobody changed.
  ListedFile file = listed("f1", "a.txt");
  file.locked = true;
  auto lock = json::parse(R"({"by": "u1"})");
  auto metadata = json::parse(R"({"w": 2, "tags": ["x"]})");
  ASSERT_TRUE(lock && metadata);
  file.lock_info = *lock;
  file.metadata = *metadata;
  file.restricted = true;
  add_file(kTemp, "p1", "a.txt");
  // The text runs on through the FROM clause, so that both reads below select exactly the same
  // columns. The refreshed stamp stands last, where back() finds it.
  const std::string columns = "file_id, " + kind().column +
                              ", name, parent, version, created, modified, size, hash, hash_algo, "
                              "mimetype, mimecategory, restricted, dmca, locked, lock_info, "
                              "metadata, node_type, refreshed FROM " +
                              kind().files;

  // Turns the temporary row into the service's file in the way a finished upload does, with no
  // listing involved.
  Result<mutations::SwitchedFile> switched = mutations::switch_uploaded_file(
      db(), mutations::UploadedFilePlace{kind().name, kind().container_id, "p1"}, kTemp, file,
      clock_);
  ASSERT_TRUE(switched) << switched.error().chain();
  EXPECT_TRUE(switched->temp_row_switched);
  const std::vector<std::vector<std::string>> after_upload = rows("SELECT " + columns);

  ASSERT_TRUE(write({file}, "p1"));
  // The whole table is compared, so a second row would fail as well as a changed column. The clock
  // does not move between the two writes, which is why even the refreshed stamps must agree.
  EXPECT_EQ(rows("SELECT " + columns), after_upload);
  ASSERT_EQ(after_upload.size(), 1u);
  EXPECT_EQ(after_upload[0].back(), now());  // the listing stamp's form
}

TEST_P(FileWriterTest, AnEmptyListingCommitsAndWritesNothing) {
  ASSERT_TRUE(write({}));
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(value("SELECT count(*) FROM " + kind().files), "0");
  // Nothing was resolved, so the anchor has no reason to move.
  EXPECT_EQ(anchor(), 0u);
}

TEST_P(FileWriterTest, ATopLevelFileIsStoredUnderTheContainer) {
  ASSERT_TRUE(write({listed("f1", "a.txt")}));
  // Index 1 is the parent. With none given for the listing, the container's own id takes its
  // place.
  EXPECT_EQ(file_row("f1")->at(1), kind().container_id);
}

TEST_P(FileWriterTest, ResolvesTheTemporaryRowOfALocallyAddedFile) {
  // A temporary row is matched by name and folder together. Only this one shares both with the
  // listed report.pdf in p1.
  add_file(kTemp, "p1", "report.pdf");
  add_file("temp_other", "p1", "other.pdf");       // another name: stays
  add_file("temp_elsewhere", "p2", "report.pdf");  // another folder: stays
  // This job and the upload below still name the temporary id. Both must follow the row to real1,
  // or they would refer to a file that is no longer there.
  const std::int32_t rename_job =
      add_job(kTemp, "rename", R"({"Rename":{"old_name":"report.pdf","new_name":"final.pdf"}})");
  const std::int32_t upload = add_upload(R"({"type":")" + kind().name +
                                         R"(","parent_id":"p1","file_id":")" + kTemp + R"("})");

  ASSERT_TRUE(write({listed("real1", "report.pdf")}, "p1"));

  EXPECT_EQ(value("SELECT count(*) FROM " + kind().files + " WHERE file_id = ?", {text(kTemp)}),
            "0");
  EXPECT_EQ(file_row("real1")->at(0), "report.pdf");
  // The two left are temp_other and temp_elsewhere, each of which differs from the listed file in
  // one of the two properties.
  EXPECT_EQ(value("SELECT count(*) FROM " + kind().files + " WHERE file_id LIKE 'temp_%'"), "2");
  EXPECT_EQ(value("SELECT node_id FROM mutation_jobs WHERE id = " + std::to_string(rename_job)),
            "real1");
  // Only file_id has a new value. The keys come back in alphabetical order because the target was
  // parsed and written again.
  EXPECT_EQ(value("SELECT target_json FROM upload_jobs WHERE id = " + std::to_string(upload)),
            R"({"file_id":"real1","parent_id":"p1","type":")" + kind().name + R"("})");
  // One line for each resolved file, made of the kind's prefix and the temporary id, not the real
  // one.
  EXPECT_EQ(container_file("resolved_temps"), kind().file_prefix + kTemp + "\n");
  EXPECT_EQ(anchor(), 1u);
  EXPECT_THAT(system_->arguments_of("signal"), Not(IsEmpty()));
  auto resolving = capture_.find(Level::Info, kind().log_target,
                                 "Sync: resolving temp " + kind().name + " file before upsert");
  ASSERT_TRUE(resolving) << capture_.dump();
  EXPECT_EQ(LogCapture::field(*resolving, "temp_id"), kTemp);
  EXPECT_EQ(LogCapture::field(*resolving, "real_id"), "real1");
  EXPECT_EQ(LogCapture::field(*resolving, "name"), "report.pdf");
}

TEST_P(FileWriterTest, OneTemporaryRowIsResolvedPerListing) {
  add_file("temp_a", kind().container_id, "same.txt");
  add_file("temp_b", kind().container_id, "same.txt");

  // Both temporary rows match the one listed file, but a listing may use up only one of them.
  ASSERT_TRUE(write({listed("real1", "same.txt")}));
  EXPECT_EQ(value("SELECT count(*) FROM " + kind().files + " WHERE file_id LIKE 'temp_%'"), "1");
  // The same listing again takes the second row, although real1 is already stored by now.
  ASSERT_TRUE(write({listed("real1", "same.txt")}));
  EXPECT_EQ(value("SELECT count(*) FROM " + kind().files + " WHERE file_id LIKE 'temp_%'"), "0");

  // One line and one step of the anchor for each of the two listings.
  const std::string lines = container_file("resolved_temps");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
  EXPECT_EQ(anchor(), 2u);
}

TEST_P(FileWriterTest, ARowThatOnlyLooksTemporaryIsNotResolved) {
  // LIKE 'temp_%' also matches these; they are somebody's real files.
  add_file("TEMP_x", kind().container_id, "a.txt");
  // In LIKE the underscore stands for any one character, which lets tempXy match, and SQLite
  // ignores ASCII case, which lets TEMP_x match. The prefix therefore needs an exact check beyond
  // the query.
  add_file("tempXy", kind().container_id, "b.txt");
  ASSERT_TRUE(write({listed("real1", "a.txt"), listed("real2", "b.txt")}));
  EXPECT_EQ(
      value("SELECT count(*) FROM " + kind().files + " WHERE file_id IN ('TEMP_x', 'tempXy')"),
      "2");
  EXPECT_EQ(container_file("resolved_temps"), "");
  EXPECT_EQ(anchor(), 0u);
}

TEST_P(FileWriterTest, WithoutTheAppGroupContainerTheRowIsResolvedButNothingRecorded) {
  // With no container there is nowhere to record the resolved id and no signal is sent, yet the
  // change to the rows must go through.
  container_available_ = false;
  add_file(kTemp, kind().container_id, "a.txt");
  ASSERT_TRUE(write({listed("real1", "a.txt")}));
  EXPECT_EQ(value("SELECT count(*) FROM " + kind().files + " WHERE file_id = ?", {text(kTemp)}),
            "0");
  EXPECT_EQ(container_file("resolved_temps"), "");
  EXPECT_THAT(system_->arguments_of("signal"), IsEmpty());
}

TEST_P(FileWriterTest, ARolledBackListingRecordsNothing) {
  add_file(kTemp, kind().container_id, "a.txt");
  add_file("f2", kind().container_id, "old.txt");
  // The failure is made to come at the commit, after the statements of the listing have already
  // run. This is the latest point at which the writer can still fail, so anything recorded before
  // it would show up below.
  break_commit_on_write_to(kind().files);

  // The listing holds one file that resolves a temporary row and one that is a rename, so both
  // kinds of side effect are at stake.
  Status written = write({listed("real1", "a.txt"), listed("f2", "new.txt")});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(),
            "Failed to commit transaction: FOREIGN KEY constraint failed");
  EXPECT_FALSE(db().in_transaction());
  // The temporary row is back, and f2 has its old name again, since the rollback covers the whole
  // listing.
  EXPECT_EQ(value("SELECT count(*) FROM " + kind().files + " WHERE file_id = ?", {text(kTemp)}),
            "1");
  EXPECT_EQ(file_row("f2")->at(0), "old.txt");
  EXPECT_EQ(value("SELECT count(*) FROM transfer_history"), "0");
  EXPECT_EQ(container_file("resolved_temps"), "");
  EXPECT_EQ(anchor(), 0u);
  EXPECT_THAT(system_->arguments_of("signal"), IsEmpty());
}

TEST_P(FileWriterTest, AListingThatCannotBeginWritesNothing) {
  // SQLite does not nest transactions, so an open one makes the writer's own BEGIN fail.
  sql("BEGIN");
  Status written = write({listed("f1", "a.txt")});
  // Closed before the assertions, so that a failing one does not leave the transaction open.
  sql("ROLLBACK");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(),
            "Failed to begin transaction: cannot start a transaction within a transaction");
  EXPECT_EQ(value("SELECT count(*) FROM " + kind().files), "0");
}

TEST_P(FileWriterTest, AFailingFileIsLoggedAndSkipped) {
  // RAISE(ABORT) undoes only the statement that failed and leaves the transaction open, so the
  // listing can carry on and commit.
  sql("CREATE TRIGGER refuse BEFORE INSERT ON " + kind().files +
      " WHEN NEW.file_id = 'bad' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The refused file comes first, which shows that the ones after it are still written.
  ASSERT_TRUE(write({listed("bad", "a.txt"), listed("good", "b.txt")}));
  EXPECT_FALSE(file_row("bad"));
  EXPECT_TRUE(file_row("good"));
  auto failed = capture_.find(Level::Error, kind().log_target, "Failed to insert/update file");
  ASSERT_TRUE(failed) << capture_.dump();
  EXPECT_EQ(LogCapture::field(*failed, "file_id"), "bad");
  EXPECT_EQ(LogCapture::field(*failed, "error"), "refused");
}

TEST_P(FileWriterTest, ANameChangedOnTheServiceIsARenameInTheHistory) {
  add_file("f1", kind().container_id, "before.txt");
  ASSERT_TRUE(write({listed("f1", "after.txt", 77)}));
  EXPECT_EQ(file_row("f1")->at(0), "after.txt");
  // The old name comes from the stored row, and the new name and the size of 77 from the listing.
  // Only the column of the file's own container kind is filled.
  EXPECT_THAT(history(), ElementsAre(std::vector<std::string>{"download", "completed", "rename",
                                                              "after.txt", "before.txt", "77",
                                                              kind().container_id, "NULL"}));
}

TEST_P(FileWriterTest, AConflictingRenameIsRecordedWithTheLocalNameAsTheOldOne) {
  add_file("f1", kind().container_id, "B");
  // Three names are in play: A is what the job started from, B is the local name and C is what the
  // service reports. C matches neither of the others, so the service's name wins, and the history
  // must show B, not A, as the old one.
  const std::int32_t job = add_job("f1", "rename", R"({"Rename":{"old_name":"A","new_name":"B"}})");
  ASSERT_TRUE(write({listed("f1", "C", 9)}));
  auto warn = capture_.find(Level::Warn, kind().log_target,
                            "Three-way conflict on " + kind().name +
                                " file: remote changed independently, keeping remote");
  ASSERT_TRUE(warn);
  EXPECT_EQ(LogCapture::field(*warn, "node_id"), "f1");
  EXPECT_EQ(LogCapture::field(*warn, "job_id"), std::to_string(job));
  EXPECT_THAT(history(),
              ElementsAre(std::vector<std::string>{"download", "completed", "rename", "C", "B", "9",
                                                   kind().container_id, "NULL"}));
}

TEST_P(FileWriterTest, ConfirmedJobsAreDeletedWhenThePassSettles) {
  add_file("f1", kind().container_id, "B");
  const std::int32_t job = add_job("f1", "rename", R"({"Rename":{"old_name":"A","new_name":"B"}})",
                                   "pushed", "\"Pushed\"");
  // The set has to outlive the listing, because the jobs it confirms are deleted only by the later
  // call.
  mutations::PendingSet set = pending();
  // The service now reports B, the name that the pushed job asked for, and that confirms the job.
  ASSERT_TRUE(write({listed("f1", "B")}, set));
  mutations::confirm_pushed_mutations(set, db(), false);
  EXPECT_EQ(value("SELECT count(*) FROM mutation_jobs WHERE id = " + std::to_string(job)), "0");
}

TEST_P(FileWriterTest, AnEmptyFileStaysMirroredHoweverLongItStaysEmpty) {
  ASSERT_TRUE(write({listed("f1", "__init__.py", 0)}));
  const std::string first = now();
  EXPECT_EQ(zero_since("f1"), first);

  // Long past any grace: written and stamped as every listed file is, and never deleted.
  for (auto wait : {299s, 1s, 3600s}) {
    clock_.advance(wait);
    ASSERT_TRUE(write({listed("f1", "__init__.py", 0)}));
    // The zero stamp keeps the time at which the file was first seen empty, while refreshed moves
    // on with each listing.
    EXPECT_EQ(zero_since("f1"), first);
    EXPECT_EQ(file_row("f1")->at(2), now());
  }
  EXPECT_EQ(value("SELECT count(*) FROM mutation_jobs"), "0");
  EXPECT_FALSE(
      capture_.find(Level::Info, kind().log_target,
                    "Enqueuing delete for 0-byte " + kind().name + " file after grace period"));
}

TEST_P(FileWriterTest, AFileThatGetsContentLosesItsZeroStamp) {
  ASSERT_TRUE(write({listed("f1", "a.txt", 0)}));
  clock_.advance(200s);
  ASSERT_TRUE(write({listed("f1", "a.txt", 10)}));
  // Content clears the stamp, so an earlier empty spell does not count towards a later one.
  EXPECT_EQ(zero_since("f1"), "NULL");

  // Empty again: the grace period starts over.
  clock_.advance(200s);
  ASSERT_TRUE(write({listed("f1", "a.txt", 0)}));
  EXPECT_EQ(zero_since("f1"), now());
  clock_.advance(200s);
  // This is 600 seconds after the first listing but only 200 after the second stamp, which was set
  // at 400.
  ASSERT_TRUE(write({listed("f1", "a.txt", 0)}));
  EXPECT_EQ(value("SELECT count(*) FROM mutation_jobs"), "0");
}

TEST_P(FileWriterTest, AnUnreadableZeroStampIsKeptAndNeverDeletes) {
  // The last argument fills zero_since with a text that cannot be read as a time.
  add_file("f1", kind().container_id, "a.txt", "not a time");
  clock_.advance(3600s);
  ASSERT_TRUE(write({listed("f1", "a.txt", 0)}));
  // The stamp is neither replaced by the current time nor cleared, even though the file is listed
  // as empty.
  EXPECT_EQ(zero_since("f1"), "not a time");
  EXPECT_EQ(value("SELECT count(*) FROM mutation_jobs"), "0");
}

TEST_P(FileWriterTest, TheFixedKindEntryPointsWriteTheirOwnTables) {
  mutations::PendingSet set = pending();
  ListingScope listing = scope();
  // The scope names the opposite kind on purpose. The entry point must go by its own kind, or the
  // row would land in the other table.
  listing.kind = kind().type == api::ContainerType::Workspace ? api::ContainerType::Share
                                                              : api::ContainerType::Workspace;
  const std::vector<ListedFile> files{listed("f1", "a.txt")};
  ASSERT_TRUE(kind().type == api::ContainerType::Workspace
                  ? upsert_workspace_files(db(), listing, files, set, env())
                  : upsert_share_files(db(), listing, files, set, env()));
  EXPECT_TRUE(file_row("f1"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, FileWriterTest, ::testing::Values(kWorkspace, kShare), kind_name);

}  // namespace
}  // namespace kestro::sync::testing
