// The reading rule on stored rows: booleans, 32- and 64-bit fields, texts from numbers and
// numbers from texts, absent and empty values, and the two failures of a row.
#include <gtest/gtest.h>

#include <string>

#include "db/records/activity_event_row.h"
#include "db/records/job_rows.h"
#include "db/records/load.h"
#include "db/records/node_rows.h"
#include "db/records/org_row.h"
#include "db/records/projections.h"
#include "db/records/records_fixture.h"
#include "db/records/row_reader.h"
#include "db/records/workspace_row.h"
#include "db/statements/activity_events.h"
#include "db/statements/orgs.h"
#include "db/statements/upload_jobs.h"
#include "db/statements/workspace_nodes.h"
#include "db/statements/workspaces.h"

namespace kestro::db {
namespace {

// Writes rows with chosen SQL literals, loads them through the record decoders and compares the
// resulting fields with expected values. The helpers fill the columns a test does not care about
// with short placeholder texts, so each test spells out only the values it is about. Where no
// table is needed, a test selects literals directly and hands the resulting row to a decoder or a
// RowReader. Those literals carry no column affinity, while values stored in a table may be
// converted on insert.
class DecodeRulesTest : public testing::RecordsFixture {
 protected:
  // A workspace row with the given SQL literals for `intelligence` and `closed`.
  void add_workspace(const std::string& id, const std::string& intelligence,
                     const std::string& closed) {
    // Both literals go in unquoted, so a caller can pass a number, NULL or a text with its own
    // quotes, as in 'yes'. The id is quoted here and must not contain a quote itself.
    sql("INSERT INTO workspaces (workspace_id, refreshed, folder_name, name, perm_join,"
        " perm_member_manage, intelligence, closed) VALUES ('" +
        id + "', 'r', 'f', 'n', 'j', 'm', " + intelligence + ", " + closed + ")");
  }

  WorkspaceRow workspace(const std::string& id) {
    auto row = load_first_record(db(), select_workspace_by_id(id), decode_workspace_row);
    EXPECT_TRUE(row) << row.error().chain();
    // A failed load is recorded above and gives a default row, so the caller's checks run on
    // without dereferencing an empty result.
    return row ? *row : WorkspaceRow{};
  }

  // Each argument is either empty or starts with a comma, because it is appended straight after a
  // fixed list. Both must name the same number of items in the same order: ", file_hash" goes with
  // ", ''".
  void add_upload_job(const std::string& extra_columns, const std::string& extra_values) {
    sql("INSERT INTO upload_jobs (file_name, temp_file_path, target_json, created_at,"
        " updated_at" +
        extra_columns + ") VALUES ('f', '/tmp/f', '{}', 'c', 'u'" + extra_values + ")");
  }
};

TEST_F(DecodeRulesTest, BooleanIsTrueForAnyNonzero32BitValueAndNullOnlyWhenOptional) {
  struct Case {
    std::string intelligence;
    std::string closed;
    bool intelligence_read;
    std::optional<bool> closed_read;
  };
  // The texts follow the integer rule: '7x' reads as 7 and is true, while 'yes' has no leading
  // digits, reads as 0 and is false. A NULL in closed gives no value, not false.
  const std::vector<Case> cases = {
      {"2", "1", true, true},
      {"-1", "0", true, false},
      {"0", "NULL", false, std::nullopt},
      {"1", "-1", true, true},
      {"'7x'", "'yes'", true, false},
      {"4294967296", "4294967297", false, true},  // the low 32 bits decide
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.intelligence + " / " + c.closed);
    // Rows of earlier cases stay in the table, so each case needs an id of its own for the lookup
    // to find its row.
    const std::string id = "w" + std::to_string(i);
    add_workspace(id, c.intelligence, c.closed);
    WorkspaceRow w = workspace(id);
    EXPECT_EQ(w.intelligence, c.intelligence_read);
    EXPECT_EQ(w.closed, c.closed_read);
  }
}

TEST_F(DecodeRulesTest, AcknowledgedReadsAsAnOptionalBoolean) {
  sql("INSERT INTO activity_events (event_id, name, acknowledged, fetched_at) VALUES"
      " ('e1', 'n', 1, 'f'), ('e2', 'n', 0, 'f'), ('e3', 'n', NULL, 'f')");
  // Sorting by event_id fixes which row is which: e1, e2 and e3 land at indexes 0, 1 and 2.
  auto rows = load_all_records(
      db(), kActivityEventsTable.select(kActivityEventColumns).order_by("event_id", Order::Asc),
      decode_activity_event_row);
  ASSERT_TRUE(rows) << rows.error().chain();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].acknowledged, true);
  EXPECT_EQ((*rows)[1].acknowledged, false);
  // NULL must stay distinct from the stored 0 of e2.
  EXPECT_EQ((*rows)[2].acknowledged, std::nullopt);
}

TEST_F(DecodeRulesTest, LargeIntegersKeepTheirLow32BitsOnlyIn32BitFields) {
  // 4294967297 is 2^32 + 1, so a 32-bit field shows 1 and a 64-bit field the whole number. The
  // same value in all four columns makes the field's width the only difference.
  add_upload_job(", id, file_size, retry_count, next_chunk_order",
                 ", 4294967297, 4294967297, 4294967297, 4294967297");
  auto jobs =
      load_all_records(db(), kUploadJobsTable.select(kUploadJobColumns), decode_upload_job_row);
  ASSERT_TRUE(jobs) << jobs.error().chain();
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ(jobs->front().id, 1);
  EXPECT_EQ(jobs->front().retry_count, 1);
  EXPECT_EQ(jobs->front().next_chunk_order, 1);
  EXPECT_EQ(jobs->front().file_size, 4294967297);

  // node_type is left out of the column list so that its default can be checked below.
  sql("INSERT INTO workspace_files (file_id, workspace_id, refreshed, name, parent, version,"
      " created, modified, size, hash, hash_algo, mimetype, mimecategory, restricted, dmca,"
      " locked) VALUES ('f1', 'w', 'r', 'n', 'p', 'v', 'c', 'm', 4294967297, 'h', 'a', 'mt', 'mc',"
      " 0, 0, 0)");
  auto files = load_all_records(db(), kWorkspaceFilesTable.select(kWorkspaceFileColumns),
                                decode_workspace_file_row);
  ASSERT_TRUE(files) << files.error().chain();
  EXPECT_EQ(files->at(0).size, 4294967297);
  EXPECT_EQ(files->at(0).node_type, "file");  // the column default

  add_workspace("w", "0", "NULL");
  // add_workspace has no parameter for storage, so the value is set afterwards. Without a WHERE
  // clause the update reaches every row of the table.
  sql("UPDATE workspaces SET storage = 4294967297");
  EXPECT_EQ(workspace("w").storage, 4294967297);
}

TEST_F(DecodeRulesTest, NumbersReadAsTextAndTextAsNumbers) {
  // The blob x'6869' holds the bytes of the letters h and i, so reading it as text gives "hi" and
  // not its hexadecimal form.
  auto text = db().query("SELECT 42, 1.5, x'6869'", {}, false);
  ASSERT_TRUE(text);
  RowReader reader(text->front());
  std::string a, b, c;
  // One call fills the targets from left to right, so a, b and c take columns 0, 1 and 2.
  ASSERT_TRUE(reader.read(a, b, c));
  EXPECT_EQ(a, "42");
  EXPECT_EQ(b, "1.5");
  EXPECT_EQ(c, "hi");

  // '7' becomes an integer under the column's affinity; '7x' stays text and still reads as 7.
  add_upload_job(", retry_count, max_retries", ", '7', '7x'");
  auto jobs =
      load_all_records(db(), kUploadJobsTable.select(kUploadJobColumns), decode_upload_job_row);
  ASSERT_TRUE(jobs) << jobs.error().chain();
  EXPECT_EQ(jobs->front().retry_count, 7);
  EXPECT_EQ(jobs->front().max_retries, 7);
}

TEST_F(DecodeRulesTest, EmptyTextIsPresentAndNullIsAbsent) {
  // One column gets an empty text and the other NULL, and the two must not be merged on reading.
  // All other columns of the job are left to their defaults, which the later checks read.
  add_upload_job(", file_hash, api_session_id", ", '', NULL");
  auto jobs =
      load_all_records(db(), kUploadJobsTable.select(kUploadJobColumns), decode_upload_job_row);
  ASSERT_TRUE(jobs) << jobs.error().chain();
  const UploadJobRow& job = jobs->front();
  EXPECT_EQ(job.file_hash, "");
  EXPECT_EQ(job.api_session_id, std::nullopt);
  // Column defaults of a job the extension inserted.
  EXPECT_EQ(job.state_json, "\"Pending\"");
  EXPECT_EQ(job.status_category, "active");
  EXPECT_EQ(job.max_retries, 5);
  EXPECT_EQ(job.next_chunk_order, 1);
  EXPECT_EQ(job.rename_suffix, 0);
}

TEST_F(DecodeRulesTest, NullInARequiredFieldAndTooFewColumnsFailTheRow) {
  struct Case {
    const char* sql;
    const char* error;
  };
  // The NULL is tried in each position, since both fields of the pair are required. The last query
  // has one column where the decoder reads two, which must give the other error.
  for (const Case& c :
       {Case{"SELECT 'a', NULL", kUnexpectedNull}, Case{"SELECT NULL, 'b'", kUnexpectedNull},
        Case{"SELECT 'a'", kUnexpectedEndOfRow}}) {
    auto rows = db().query(c.sql, {}, false);
    ASSERT_TRUE(rows);
    auto pair = decode_text_pair_row(rows->front());
    ASSERT_FALSE(pair) << c.sql;
    EXPECT_EQ(pair.error().message(), c.error) << c.sql;
    // chain() adding nothing to message() shows that the decoder returns the bare error, with no
    // context wrapped around it.
    EXPECT_EQ(pair.error().message(), pair.error().chain()) << c.sql;
  }
  EXPECT_EQ(decode_org_row(Row{}).error().message(), "Unexpected end of row");
  // The UNION ALL branch supplies a row even when orgs is empty, so front() has something to
  // return. The row has two columns, fewer than decode_org_row reads.
  auto partial = db().query("SELECT id, org_id FROM orgs UNION ALL SELECT 1, 'o'", {}, false);
  ASSERT_TRUE(partial);
  EXPECT_EQ(decode_org_row(partial->front()).error().message(), "Unexpected end of row");
  // A NULL in an optional text of a projection is fine.
  auto optional = db().query("SELECT 'a', NULL", {}, false);
  // The same row failed in decode_text_pair_row above; only the optional second field makes it
  // acceptable here.
  auto decoded = decode_text_and_optional_text_row(optional->front());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, TextAndOptionalTextRow("a", std::nullopt));
}

TEST_F(DecodeRulesTest, ProjectionsReadTheirColumnsInOrder) {
  auto single = db().query("SELECT 'id-1'", {}, false);
  EXPECT_EQ(*decode_text_row(single->front()), "id-1");
  // The middle number is 2^32 + 3 and reads as 3 in its 32-bit field, while the text '12' becomes
  // the number 12. The double quotes around Pending are part of the stored text and must survive.
  auto progress = db().query("SELECT '\"Pending\"', 4294967299, '12'", {}, false);
  auto decoded = decode_upload_progress_row(progress->front());
  ASSERT_TRUE(decoded);
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(*decoded, (UploadProgressRow{"\"Pending\"", 3, 12}));
}

}  // namespace
}  // namespace kestro::db
