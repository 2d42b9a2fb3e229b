// The statements against the migrated schema: their column lists follow the tables, and every
// statement prepares and runs (a misspelt column or table fails here).
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <variant>
#include <vector>

#include "db/statements/share_nodes.h"
#include "db/statements/upload_jobs.h"
#include "db/statements/workspace_nodes.h"
#include "migrated_database.h"
#include "sample_records.h"

namespace kestro::db {
namespace {

using testing::MigratedDatabase;

// Checks the SQL statement builders against a real schema from two sides: the column list
// constants are compared with what SQLite reports for each table, and then a list of built
// statements is executed one after another. The builders return different C++ types, so the list
// holds them in a variant and the second test visits each one to pick the call that can run it.
// All of that test's statements run on the same database, so a statement sees the rows that
// earlier ones left behind. The fixture adds nothing to its base and only groups the two tests.
class SchemaMatch : public MigratedDatabase {};

// Vector equality covers count, spelling and order at once, so two swapped names fail although the
// set of columns is the same. A migration that adds, drops or moves a column needs the same change
// in the matching constant.
TEST_F(SchemaMatch, ColumnListsFollowTheTablesInOrder) {
  struct Table {
    std::string name;
    // A span views the constant without copying it and lets lists of different lengths share one
    // element type.
    std::span<const std::string_view> columns;
  };
  // A table is compared only if it has a row here, so a new table with a column list needs a new
  // row.
  const std::vector<Table> tables = {
      {"orgs", kOrgColumns},
      {"workspaces", kWorkspaceColumns},
      {"shares", kShareColumns},
      {"workspace_folders", kWorkspaceFolderColumns},
      {"workspace_files", kWorkspaceFileColumns},
      {"share_folders", kShareFolderColumns},
      {"share_files", kShareFileColumns},
      {"upload_jobs", kUploadJobColumns},
      {"mutation_jobs", kMutationJobColumns},
      {"activity_events", kActivityEventColumns},
      {"transfer_history", kTransferHistoryColumns},
  };
  for (const Table& table : tables) {
    // The comparison below is shared by all tables, so the trace is what puts the table's name
    // into a failure message.
    SCOPED_TRACE(table.name);
    const std::vector<std::string> schema =
        texts(sql("SELECT name FROM pragma_table_info(?) ORDER BY cid", {table.name}));
    // Copied into strings so that both sides have the same type and can be compared and printed by
    // gtest.
    const std::vector<std::string> listed(table.columns.begin(), table.columns.end());
    EXPECT_EQ(listed, schema);
  }
}

using AnyStatement = std::variant<Select, Count, Insert, Update, Delete, LastInsertRowid>;

// Every statement, with values that satisfy the constraints, writes before reads.
std::vector<AnyStatement> every_statement() {
  using namespace testing;
  // No row written below uses these ids, so the deletes by id leave w1, s1, x1 and f1 alone. Two
  // entries give an IN list with more than one placeholder.
  const std::vector<std::string> ids = {"a", "b"};
  const std::vector<std::int32_t> job_ids = {1, 2};
  // The same record goes into both the workspace and the share upsert. An upsert leaves out the
  // columns of absent lock_info and metadata, so they are filled here to have those column names
  // checked by SQLite too.
  NodeFileRecord file = file_record("x1", "w1", "w1");
  file.lock_info = "{}";
  file.metadata = "{}";
  file.zero_since = kStamp1;
  // Shared by both folder upserts in the same way. The optional values are set so their columns
  // appear in the SQL; in share_folders the linked share id is written to share_id_field.
  NodeFolderRecord folder = folder_record("f1", "w1", "w1");
  folder.is_share_root = true;
  folder.linked_share_id = "s1";
  folder.lock_info = "{}";
  // The event insert names an optional column only when it has a value, so a column left empty
  // here would not be tried against the table.
  ActivityEventRecord event{.event_id = "e1",
                            .name = "n",
                            .description = "d",
                            .created = "c",
                            .acknowledged = true,
                            .category = "c",
                            .subcategory = "s",
                            .object_id = "o",
                            .calling_user_id = "u",
                            .calling_user_name = "U",
                            .org_id = "o1",
                            .workspace_id = "w1",
                            .share_id = "s1",
                            .user_id = "u",
                            .filename = "f",
                            .file_size = 1,
                            .fetched_at = "f"};
  // Optional columns are filled for the same reason: an entry with only the required values
  // produces a shorter INSERT.
  TransferHistoryRecord transfer{.direction = "download",
                                 .status = "completed",
                                 .file_name = "f",
                                 .file_size = 1,
                                 .workspace_id = "w1",
                                 .share_id = "s1",
                                 .error_message = "e",
                                 .created_at = "c",
                                 .updated_at = "c",
                                 .operation_type = "rename",
                                 .old_file_name = "g"};
  // A new builder needs a call in its family's group and a higher count in the test below. The id
  // "zz" belongs to no row, so deleting it, or replacing it as the old folder id, runs the SQL
  // without disturbing f1 and x1.
  return {
      // orgs
      upsert_org(full_org("o1")),
      delete_stale_orgs(kStamp1),
      update_org_visible(true, "o1"),
      update_org_paused(false, "o1"),
      select_paused_org_ids(),
      select_org_domains(),
      select_all_orgs(),
      select_org_by_id("o1"),
      select_org_by_domain("d"),
      select_org_name_by_domain("d"),
      // workspaces
      upsert_workspace(full_workspace("w1", "o1.example")),
      select_stale_workspace_ids(kStamp1),
      delete_workspaces_by_ids(ids),
      update_workspace_last_sync_activity("t", "w1"),
      select_workspace_last_sync_activity(),
      select_workspace_ids_with_status(),
      select_org_workspaces_with_status("d"),
      select_workspace_org_domains(),
      select_all_workspaces(),
      select_workspace_by_id("w1"),
      select_workspace_org_domain_and_name("w1"),
      // shares
      upsert_share(full_share("s1")),
      update_share_last_sync_activity("t", "s1"),
      delete_shares_by_ids(ids),
      select_stale_share_ids(kStamp1),
      select_all_shares(),
      select_shares_with_status(),
      select_share_by_id("s1"),
      select_share_title_and_workspace("s1"),
      select_share_parent_orgs(),
      select_share_last_sync_activity(),
      select_share_ids_with_status(),
      // workspace nodes
      upsert_workspace_file(file),
      upsert_workspace_folder(folder),
      update_workspace_file_refreshed("t", "x1"),
      update_workspace_folder_refreshed("t", "f1"),
      select_temp_workspace_file_by_name("w1", "p", "n"),
      delete_workspace_file("zz"),
      select_temp_workspace_folder_by_name("w1", "p", "n"),
      select_workspace_file_name_and_zero_since("x1"),
      select_workspace_folder_name_and_parent("f1"),
      select_stale_workspace_files("w1", kStamp1, ids),
      select_stale_workspace_folders("w1", kStamp1, ids),
      delete_workspace_files_by_ids(ids),
      delete_workspace_folders_by_ids(ids),
      delete_workspace_files_of_workspaces(ids),
      delete_workspace_folders_of_workspaces(ids),
      count_workspace_folders_with_id("f1"),
      replace_workspace_folder_id("f2", "v", "c", "m", "r", "zz"),
      reparent_workspace_folders("f2", "zz"),
      reparent_workspace_files("f2", "zz"),
      delete_workspace_folder("zz"),
      select_workspace_folder_by_share("s1"),
      select_workspace_folder_name_by_share("s1"),
      select_share_linked_workspace_folders(),
      // share nodes
      upsert_share_folder(folder),
      upsert_share_file(file),
      select_temp_share_folder_by_name("s1", "p", "n"),
      select_temp_share_file_by_name("s1", "p", "n"),
      delete_share_file("zz"),
      count_share_folders_with_id("f1"),
      replace_share_folder_id("f2", "v", "c", "m", "r", "zz"),
      reparent_share_folders("f2", "zz"),
      reparent_share_files("f2", "zz"),
      delete_share_folder("zz"),
      update_share_folder_refreshed("t", "f1"),
      update_share_file_refreshed("t", "x1"),
      select_share_folder_name_and_parent("f1"),
      select_share_file_name_and_zero_since("x1"),
      select_stale_share_folders("s1", "t", ids),
      select_stale_share_files("s1", "t", ids),
      delete_share_folders_by_ids(ids),
      delete_share_files_by_ids(ids),
      delete_share_files_of_shares(ids),
      delete_share_folders_of_shares(ids),
      // upload jobs
      update_upload_job_state("\"Pending\"", UploadStatusCategory::Active, "t", 1),
      update_upload_jobs_status_category(UploadStatusCategory::Paused, "t",
                                         UploadStatusCategory::Active),
      select_upload_job_progress(),
      update_upload_job_session_id(std::string("s"), "t", 1),
      update_upload_job_next_chunk(2, "t", 1),
      update_upload_job_target("{}", "t", 1),
      advance_upload_job_next_chunk("t", 1),
      increment_upload_job_retry_count("t", 1),
      select_cancellable_upload_jobs(),
      delete_upload_job(1),
      select_processable_upload_jobs(),
      select_processable_upload_jobs_from(2, 64),
      insert_upload_job(NewUploadJob{"a.txt", "/tmp/a", "{}", "\"Pending\"",
                                     UploadStatusCategory::Active, "t", "t"}),
      delete_upload_jobs_in_status(UploadStatusCategory::Completed),
      update_upload_job_file_info("h", 1, 1, "t", 1),
      update_upload_job_conflict_rename("n", 1, "t", 1),
      select_incomplete_upload_jobs(),
      select_upload_jobs_with_target_like("temp_1"),
      delete_upload_jobs_by_ids(job_ids),
      // mutation jobs
      insert_mutation_job(mutation_job("n1", MutationStatusCategory::Active)),
      delete_node_mutation_jobs_of_type("n1", "mkdir"),
      delete_node_mutation_jobs_in_status("n1", MutationStatusCategory::Pushed),
      select_incomplete_mutation_jobs(),
      select_processable_mutation_jobs(),
      select_processable_mutation_jobs_from(3, 20),
      update_mutation_job_state("\"Pending\"", MutationStatusCategory::Active, "t", 1),
      claim_mutation_job("\"Executing\"", MutationStatusCategory::Active, "t", 1, "n1", "{}"),
      increment_mutation_job_retry_count("t", 1),
      update_mutation_jobs_status_category(MutationStatusCategory::Paused, "t",
                                           MutationStatusCategory::Active),
      select_container_mutation_jobs_in_status(MutationStatusCategory::Pushed, "workspace", "w1"),
      select_container_mutation_jobs_in_statuses("workspace", "w1"),
      delete_mutation_job(1),
      select_mutation_jobs_referencing_node("n1"),
      update_mutation_job_node_id("n2", "t", 1),
      update_mutation_job_payload("{}", "t", 1),
      // activity events and transfer history
      insert_activity_event_if_new(event),
      select_activity_events_since("c"),
      delete_activity_events_before("c"),
      insert_transfer_history_entry(transfer),
      select_last_insert_rowid(),
      select_transfer_history_since("c"),
      delete_transfer_history_before("c"),
  };
}

// Success means that SQLite accepted and ran the statement; the returned rows and change counts
// are not compared with anything.
TEST_F(SchemaMatch, EveryStatementRunsOnTheMigratedSchema) {
  // The records and id lists are locals of every_statement and are gone by now, so a statement has
  // to own the values it binds.
  const std::vector<AnyStatement> statements = every_statement();
  // By group in the list: 10 orgs, 11 workspaces, 11 shares, 23 workspace nodes, 20 share nodes,
  // 19 upload jobs, 16 mutation jobs and 7 for events and history, 117 in total.
  EXPECT_EQ(statements.size(), 117u);  // the count of the table families' statement lists
  for (const AnyStatement& any : statements) {
    std::visit(
        [&](const auto& statement) {
          using S = std::decay_t<decltype(statement)>;
          // Puts the SQL text into the failure message, as the list gives its entries no names.
          SCOPED_TRACE(statement.text());
          // The choice must be made at compile time: the lambda is instantiated for each variant
          // alternative, and a plain if would need every call to compile for every statement type.
          if constexpr (std::is_same_v<S, Select>) {
            auto rows = load_all(db(), statement);
            // The message is evaluated only when the expectation fails, so error() is not called
            // on a successful result.
            EXPECT_TRUE(rows) << rows.error().chain();
          } else if constexpr (std::is_same_v<S, LastInsertRowid>) {
            auto row = load_first(db(), statement);
            EXPECT_TRUE(row) << row.error().chain();
          } else if constexpr (std::is_same_v<S, Count>) {
            auto count = load_count(db(), statement);
            EXPECT_TRUE(count) << count.error().chain();
          } else {
            // Insert, Update and Delete end up here. A change count of zero still passes, as with
            // delete_workspace_file("zz").
            auto changed = execute(db(), statement);
            EXPECT_TRUE(changed) << changed.error().chain();
          }
        },
        any);
  }
}

}  // namespace
}  // namespace kestro::db
