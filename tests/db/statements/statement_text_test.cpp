// The exact text, binds (with their kinds) and reusable flag of one statement per shape and
// table family.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/sql/bind_values.h"
#include "db/statements/activity_events.h"
#include "db/statements/mutation_jobs.h"
#include "db/statements/orgs.h"
#include "db/statements/share_nodes.h"
#include "db/statements/shares.h"
#include "db/statements/transfer_history.h"
#include "db/statements/upload_jobs.h"
#include "db/statements/workspace_nodes.h"
#include "db/statements/workspaces.h"

namespace kestro::db {
namespace {

using testing::describe;
using testing::I32;
using testing::I64;
using testing::Null;
using testing::T;

// Compares what the statement builders produce with SQL written out by hand, without opening a
// database. A test builds statements from small records, parts() reduces each to a Rendered
// whatever its C++ type, and check() compares that with the expected Rendered field by field. The
// share upsert is the exception and is compared directly, and the last test converts status
// categories to text and back. Because the text is matched exactly, a change in spacing, quoting,
// parentheses or column order in a builder must be repeated in the expectations here.
struct Rendered {
  std::string text;
  // Values in the order of the question marks in the text. The kind counts as well as the value:
  // flags and job ids are expected as I32, sizes and LIMIT values as I64.
  std::vector<BindValue> binds;
  // Expected false for the upserts, for id lists with at least one entry and for
  // last_insert_rowid, and true for the other cases here. An id list with no entries counts as
  // true, because its text then has no placeholders that depend on a length.
  bool reusable;
};

// A template because the builders return different types that share only these three accessors.
// The result holds its own text and binds, so it stays valid after the temporary statement passed
// in is gone.
template <class S>
Rendered parts(const S& statement) {
  return Rendered{statement.text(), statement.binds(), statement.reusable()};
}

// Filled by position in the tests: the name, then the built statement, then the expected parts as
// a nested brace list of text, binds and flag.
struct TextCase {
  std::string name;
  Rendered actual;
  Rendered expected;
};

// The three parts are compared separately and without stopping, so one run shows which part of
// which case differs, and a wrong text does not hide wrong binds.
void check(const std::vector<TextCase>& cases) {
  for (const TextCase& c : cases) {
    // The cases of a test share the expectations below, so the case name is needed to tell which
    // one failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual.text, c.expected.text);
    // On a mismatch both lists are printed through describe, so the actual and the expected binds
    // can be read side by side.
    EXPECT_EQ(c.actual.binds, c.expected.binds)
        << "actual " << describe(c.actual.binds) << ", expected " << describe(c.expected.binds);
    EXPECT_EQ(c.actual.reusable, c.expected.reusable);
  }
}

// The same values twice: the binds of an upsert.
std::vector<BindValue> twice(std::vector<BindValue> values) {
  // An upsert binds its values once for VALUES and again for DO UPDATE SET, in the same order.
  // Four values such as o1, r, d, n therefore become eight binds: o1, r, d, n, o1, r, d, n.
  std::vector<BindValue> out = values;
  // Appends from the untouched parameter and not from out itself, since inserting a vector's own
  // range into it is not allowed: growth would invalidate the iterators being read.
  out.insert(out.end(), values.begin(), values.end());
  return out;
}

// The upsert lists only the optional columns that have a value. On a conflict SQLite then leaves
// the unlisted columns of the stored row unchanged, so a record without a plan does not erase a
// stored plan.
TEST(StatementText, Orgs) {
  // The four values that are listed even when nothing else is set. They give four columns and
  // eight binds.
  OrgRecord minimal{.org_id = "o1", .refreshed = "r", .domain = "d", .name = "n"};
  // Adds four optional values to the same record, giving eight columns and sixteen binds. They
  // cover three kinds: the flag closed binds as I32(1), storage as I64(5), plan and user_status as
  // text.
  OrgRecord some = minimal;
  some.closed = true;
  some.plan = "p";
  some.storage = 5;
  some.user_status = "joined";
  // The stale delete uses a strict comparison, so an org refreshed exactly at the cutoff is kept.
  // The single-row lookup binds its LIMIT as a value, which is why I64(1) follows the domain in
  // its binds. The listing of domains has no condition and so no binds.
  check({
      {"upsert_org, required values only",
       parts(upsert_org(minimal)),
       {"INSERT INTO `orgs` (`org_id`, `refreshed`, `domain`, `name`) VALUES (?, ?, ?, ?) ON "
        "CONFLICT (`org_id`) DO UPDATE SET `org_id` = ?, `refreshed` = ?, `domain` = ?, `name` = ?",
        twice({T("o1"), T("r"), T("d"), T("n")}), false}},
      {"upsert_org, some optional values",
       parts(upsert_org(some)),
       {"INSERT INTO `orgs` (`org_id`, `refreshed`, `domain`, `name`, `closed`, `plan`, "
        "`storage`, `user_status`) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (`org_id`) DO "
        "UPDATE SET `org_id` = ?, `refreshed` = ?, `domain` = ?, `name` = ?, `closed` = ?, "
        "`plan` = ?, `storage` = ?, `user_status` = ?",
        twice({T("o1"), T("r"), T("d"), T("n"), I32(1), T("p"), I64(5), T("joined")}), false}},
      {"delete_stale_orgs",
       parts(delete_stale_orgs("c")),
       {"DELETE FROM `orgs` WHERE (`orgs`.`refreshed` < ?)", {T("c")}, true}},
      {"update_org_paused",
       parts(update_org_paused(true, "o1")),
       {"UPDATE `orgs` SET `paused` = ? WHERE (`orgs`.`org_id` = ?)", {I32(1), T("o1")}, true}},
      {"select_paused_org_ids",
       parts(select_paused_org_ids()),
       {"SELECT `orgs`.`org_id` FROM `orgs` WHERE (`orgs`.`paused` = ?)", {I32(1)}, true}},
      {"select_org_domains",
       parts(select_org_domains()),
       {"SELECT `orgs`.`domain`, `orgs`.`org_id` FROM `orgs`", {}, true}},
      {"select_org_name_by_domain",
       parts(select_org_name_by_domain("d")),
       {"SELECT `orgs`.`name` FROM `orgs` WHERE (`orgs`.`domain` = ?) LIMIT ?",
        {T("d"), I64(1)},
        true}},
  });
}

// Covers the same upsert rule for workspaces, a delete by id list, and lookups whose fixed
// conditions are still sent as binds, such as the user status "joined". Rows whose user_status is
// NULL do not match that equality and are not selected.
TEST(StatementText, Workspaces) {
  // Seven values are listed here, against four for orgs. The flag intelligence is the last column
  // and binds as I32(1), so the upsert carries fourteen binds.
  WorkspaceRecord minimal{.workspace_id = "w1",
                          .refreshed = "r",
                          .folder_name = "f",
                          .name = "n",
                          .perm_join = "j",
                          .perm_member_manage = "m",
                          .intelligence = true};
  // Each id gets its own placeholder: two ids give IN (?, ?) and two text binds. A third id would
  // change the text, which goes with the flag being false for this case.
  const std::vector<std::string> ids = {"w1", "w2"};
  // In the updates the binds follow the text, with the SET values before the key in WHERE. For the
  // sync activity this means the timestamp first and then w1, the same order as the builder's
  // arguments.
  check({
      {"upsert_workspace, required values only",
       parts(upsert_workspace(minimal)),
       {"INSERT INTO `workspaces` (`workspace_id`, `refreshed`, `folder_name`, `name`, "
        "`perm_join`, `perm_member_manage`, `intelligence`) VALUES (?, ?, ?, ?, ?, ?, ?) ON "
        "CONFLICT (`workspace_id`) DO UPDATE SET `workspace_id` = ?, `refreshed` = ?, "
        "`folder_name` = ?, `name` = ?, `perm_join` = ?, `perm_member_manage` = ?, "
        "`intelligence` = ?",
        twice({T("w1"), T("r"), T("f"), T("n"), T("j"), T("m"), I32(1)}), false}},
      {"delete_workspaces_by_ids",
       parts(delete_workspaces_by_ids(ids)),
       {"DELETE FROM `workspaces` WHERE (`workspaces`.`workspace_id` IN (?, ?))",
        {T("w1"), T("w2")},
        false}},
      {"update_workspace_last_sync_activity",
       parts(update_workspace_last_sync_activity("2026-04-02T09:15:07.000000Z", "w1")),
       {"UPDATE `workspaces` SET `last_sync_activity` = ? WHERE (`workspaces`.`workspace_id` = "
        "?)",
        {T("2026-04-02T09:15:07.000000Z"), T("w1")},
        true}},
      {"select_workspace_ids_with_status",
       parts(select_workspace_ids_with_status()),
       {"SELECT `workspaces`.`workspace_id` FROM `workspaces` WHERE (`workspaces`.`user_status` "
        "= ?)",
        {T("joined")},
        true}},
      {"select_workspace_org_domain_and_name",
       parts(select_workspace_org_domain_and_name("w1")),
       {"SELECT `workspaces`.`org_domain`, `workspaces`.`name` FROM `workspaces` WHERE "
        "(`workspaces`.`workspace_id` = ?) LIMIT ?",
        {T("w1"), I64(1)},
        true}},
  });
}

// Covers the empty id list, the strict cutoff for stale shares, a lookup limited to one row and a
// listing without a condition.
TEST(StatementText, Shares) {
  // With no ids the condition becomes 1=0, which matches no row. Dropping the condition instead
  // would delete the whole table. There is nothing to bind, and the text no longer depends on a
  // list length, so the flag is true here, unlike for a filled list.
  check({
      {"delete_shares_by_ids, empty",
       parts(delete_shares_by_ids({})),
       {"DELETE FROM `shares` WHERE (1=0)", {}, true}},
      {"select_stale_share_ids",
       parts(select_stale_share_ids("c")),
       {"SELECT `shares`.`share_id` FROM `shares` WHERE (`shares`.`refreshed` < ?)",
        {T("c")},
        true}},
      {"select_share_title_and_workspace",
       parts(select_share_title_and_workspace("s1")),
       {"SELECT `shares`.`title`, `shares`.`parent_workspace` FROM `shares` WHERE "
        "(`shares`.`share_id` = ?) LIMIT ?",
        {T("s1"), I64(1)},
        true}},
      {"select_share_parent_orgs",
       parts(select_share_parent_orgs()),
       {"SELECT `shares`.`share_id`, `shares`.`parent_org` FROM `shares`", {}, true}},
  });
}

// Unlike the org and workspace upserts, this one lists many columns that the record below does not
// set. A conflict therefore overwrites those columns of the stored row as well, with whatever the
// record holds for them.
TEST(StatementText, ShareUpsertListsTheRequiredColumnsAndNeverThePassword) {
  // Only the id and the refresh stamp are given. The other 25 columns in the expected text take
  // their values from the record's own initial state.
  const ShareRecord share{.share_id = "s1", .refreshed = "r"};
  // Kept as a string of its own because the statement is a temporary that ends with this line.
  const std::string text = upsert_share(share).text();
  // Matching the whole text also proves what is absent: a password column in either the insert or
  // the update half would make it differ.
  EXPECT_EQ(text,
            "INSERT INTO `shares` (`share_id`, `refreshed`, `title`, `custom_name`, "
            "`access_options`, `storage_mode`, `share_category`, `display_type`, `share_level`, "
            "`share_type`, `notify`, `closed`, `archived`, `is_orphaned`, `download_enabled`, "
            "`workspace_style`, `guest_chat_enabled`, `intelligence`, `background_image`, "
            "`capabilities`, `activity_tracking`, `comments`, `event_flow`, `filesystem`, "
            "`invite`, `member_visibility`, `multiplayer`) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
            "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (`share_id`) DO UPDATE "
            "SET `share_id` = ?, `refreshed` = ?, `title` = ?, `custom_name` = ?, "
            "`access_options` = ?, `storage_mode` = ?, `share_category` = ?, `display_type` = ?, "
            "`share_level` = ?, `share_type` = ?, `notify` = ?, `closed` = ?, `archived` = ?, "
            "`is_orphaned` = ?, `download_enabled` = ?, `workspace_style` = ?, "
            "`guest_chat_enabled` = ?, `intelligence` = ?, `background_image` = ?, "
            "`capabilities` = ?, `activity_tracking` = ?, `comments` = ?, `event_flow` = ?, "
            "`filesystem` = ?, `invite` = ?, `member_visibility` = ?, `multiplayer` = ?");
  // The 27 listed columns are bound once for the insert and once for the update, 2 x 27 = 54. A
  // column added to the upsert raises this by two.
  EXPECT_EQ(upsert_share(share).binds().size(), 54u);
}

// Replacing a folder id changes only the folder's own row. Rows that name the old id as their
// parent are moved by the reparent statements, which take the new id first and the old one second:
// S, then temp_1. A caller that swaps a temporary id needs both, or the children keep pointing at
// an id that no longer exists.
TEST(StatementText, WorkspaceNodes) {
  // Ids that the stale selection must leave out even when their refresh stamp is older than the
  // cutoff. They bind between the cutoff and the temp_ pattern: w1, c, a, b, temp_%. When the list
  // is empty the NOT IN part becomes 1=1, so it excludes nothing and adds no binds.
  const std::vector<std::string> pending = {"a", "b"};
  // A list of one still goes through IN with a single placeholder, and the flag stays false as for
  // longer lists.
  const std::vector<std::string> one = {"w"};
  // The three flags are listed even when false, as I32(0), while the unset share fields and lock
  // info are left out. That makes eleven columns and 22 binds. The container id is written to the
  // workspace_id column.
  WorkspaceFolderRecord folder{.folder_id = "f1",
                               .container_id = "w1",
                               .refreshed = "r",
                               .name = "n",
                               .parent = "p",
                               .version = "v",
                               .created = "c",
                               .modified = "m",
                               .restricted = false,
                               .dmca = false,
                               .locked = true};
  // Shows two treatments of an absent value in one record. Metadata is left out of the text, so a
  // conflict keeps what is stored, while zero_since is listed and bound as Null, so a conflict
  // clears a stored mark. With lock_info present this gives 19 columns and 38 binds.
  WorkspaceFileRecord file{.file_id = "x1",
                           .container_id = "w1",
                           .refreshed = "r",
                           .name = "n",
                           .parent = "p",
                           .version = "v",
                           .created = "c",
                           .modified = "m",
                           .size = 4194305,
                           .hash = "h",
                           .hash_algo = "sha256",
                           .mimetype = "text/plain",
                           .mimecategory = "text",
                           .restricted = true,
                           .dmca = false,
                           .locked = false,
                           .lock_info = "{}",
                           .metadata = std::nullopt,
                           .node_type = "file",
                           .zero_since = std::nullopt};
  // Temporary ids are looked up by a range instead of a pattern. The backtick is the character
  // right after the underscore in ASCII, so "at least temp_ and below temp`" holds exactly for ids
  // that begin with temp_ under byte order: temp_1 is inside, while tempa is not, as it sorts
  // after the upper bound. Both bounds are bound as text ahead of the LIMIT.
  check({
      {"upsert_workspace_folder, no optional values",
       parts(upsert_workspace_folder(folder)),
       {"INSERT INTO `workspace_folders` (`folder_id`, `workspace_id`, `refreshed`, `name`, "
        "`parent`, `version`, `created`, `modified`, `restricted`, `dmca`, `locked`) VALUES (?, "
        "?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (`folder_id`) DO UPDATE SET `folder_id` = ?, "
        "`workspace_id` = ?, `refreshed` = ?, `name` = ?, `parent` = ?, `version` = ?, "
        "`created` = ?, `modified` = ?, `restricted` = ?, `dmca` = ?, `locked` = ?",
        twice({T("f1"), T("w1"), T("r"), T("n"), T("p"), T("v"), T("c"), T("m"), I32(0), I32(0),
               I32(1)}),
        false}},
      {"upsert_workspace_file, zero_since always listed",
       parts(upsert_workspace_file(file)),
       {"INSERT INTO `workspace_files` (`file_id`, `workspace_id`, `refreshed`, `name`, "
        "`parent`, `version`, `created`, `modified`, `size`, `hash`, `hash_algo`, `mimetype`, "
        "`mimecategory`, `restricted`, `dmca`, `locked`, `lock_info`, `node_type`, `zero_since`) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT "
        "(`file_id`) DO UPDATE SET `file_id` = ?, `workspace_id` = ?, `refreshed` = ?, `name` = "
        "?, `parent` = ?, `version` = ?, `created` = ?, `modified` = ?, `size` = ?, `hash` = ?, "
        "`hash_algo` = ?, `mimetype` = ?, `mimecategory` = ?, `restricted` = ?, `dmca` = ?, "
        "`locked` = ?, `lock_info` = ?, `node_type` = ?, `zero_since` = ?",
        twice({T("x1"), T("w1"), T("r"), T("n"), T("p"), T("v"), T("c"), T("m"), I64(4194305),
               T("h"), T("sha256"), T("text/plain"), T("text"), I32(1), I32(0), I32(0), T("{}"),
               T("file"), Null()}),
        false}},
      {"select_temp_workspace_file_by_name",
       parts(select_temp_workspace_file_by_name("w1", "p", "n")),
       {"SELECT `workspace_files`.`file_id` FROM `workspace_files` WHERE "
        "(((((`workspace_files`.`workspace_id` = ?) AND (`workspace_files`.`parent` = ?)) AND "
        "(`workspace_files`.`name` = ?)) AND (`workspace_files`.`file_id` >= ?)) AND "
        "(`workspace_files`.`file_id` < ?)) LIMIT ?",
        {T("w1"), T("p"), T("n"), T("temp_"), T("temp`"), I64(1)},
        true}},
      {"select_stale_workspace_files",
       parts(select_stale_workspace_files("w1", "c", pending)),
       {"SELECT `workspace_files`.`file_id`, `workspace_files`.`name` FROM `workspace_files` "
        "WHERE ((((`workspace_files`.`workspace_id` = ?) AND (`workspace_files`.`refreshed` < "
        "?)) AND (`workspace_files`.`file_id` NOT IN (?, ?))) AND `workspace_files`.`file_id` "
        "NOT LIKE (?))",
        {T("w1"), T("c"), T("a"), T("b"), T("temp_%")},
        false}},
      {"select_stale_workspace_folders, no pending jobs",
       parts(select_stale_workspace_folders("w1", "c", {})),
       {"SELECT `workspace_folders`.`folder_id`, `workspace_folders`.`name` FROM "
        "`workspace_folders` WHERE ((((`workspace_folders`.`workspace_id` = ?) AND "
        "(`workspace_folders`.`refreshed` < ?)) AND (1=1)) AND `workspace_folders`.`folder_id` "
        "NOT LIKE (?))",
        {T("w1"), T("c"), T("temp_%")},
        true}},
      {"delete_workspace_folders_of_workspaces",
       parts(delete_workspace_folders_of_workspaces(one)),
       {"DELETE FROM `workspace_folders` WHERE (`workspace_folders`.`workspace_id` IN (?))",
        {T("w")},
        false}},
      {"count_workspace_folders_with_id",
       parts(count_workspace_folders_with_id("f")),
       {"SELECT COUNT(*) FROM `workspace_folders` WHERE (`workspace_folders`.`folder_id` = ?)",
        {T("f")},
        true}},
      {"replace_workspace_folder_id",
       parts(replace_workspace_folder_id("S", "v", "c", "m", "r", "temp_1")),
       {"UPDATE `workspace_folders` SET `folder_id` = ?, `version` = ?, `created` = ?, "
        "`modified` = ?, `refreshed` = ? WHERE (`workspace_folders`.`folder_id` = ?)",
        {T("S"), T("v"), T("c"), T("m"), T("r"), T("temp_1")},
        true}},
      {"reparent_workspace_files",
       parts(reparent_workspace_files("S", "temp_1")),
       {"UPDATE `workspace_files` SET `parent` = ? WHERE (`workspace_files`.`parent` = ?)",
        {T("S"), T("temp_1")},
        true}},
      {"select_workspace_folder_by_share",
       parts(select_workspace_folder_by_share("s")),
       {"SELECT `workspace_folders`.`folder_id`, `workspace_folders`.`parent`, "
        "`workspace_folders`.`workspace_id` FROM `workspace_folders` WHERE "
        "(`workspace_folders`.`share_id` = ?) LIMIT ?",
        {T("s"), I64(1)},
        true}},
      {"select_share_linked_workspace_folders",
       parts(select_share_linked_workspace_folders()),
       {"SELECT `workspace_folders`.`id`, `workspace_folders`.`folder_id`, "
        "`workspace_folders`.`workspace_id`, `workspace_folders`.`refreshed`, "
        "`workspace_folders`.`name`, `workspace_folders`.`parent`, `workspace_folders`.`version`, "
        "`workspace_folders`.`created`, `workspace_folders`.`modified`, "
        "`workspace_folders`.`restricted`, `workspace_folders`.`dmca`, "
        "`workspace_folders`.`locked`, `workspace_folders`.`is_share_root`, "
        "`workspace_folders`.`share_id`, `workspace_folders`.`lock_info` FROM "
        "`workspace_folders` WHERE (`workspace_folders`.`share_id` IS NOT NULL)",
        {},
        true}},
  });
}

// The share tables follow the same shapes as the workspace tables, but the container column is
// share_id. That is why a folder's link to another share needs a differently named column,
// share_id_field.
TEST(StatementText, ShareNodes) {
  // The container s1 and the linked share s9 differ on purpose of the check: exchanging the two
  // columns would change the binds. The flags not set here still bind as I32(0), and is_share_root
  // appears as I32(1) because it has a value. Thirteen columns give 26 binds.
  ShareFolderRecord folder{.folder_id = "f1",
                           .container_id = "s1",
                           .refreshed = "r",
                           .name = "n",
                           .parent = "s1",
                           .version = "v",
                           .created = "c",
                           .modified = "m",
                           .is_share_root = true,
                           .linked_share_id = "s9"};
  // One excluded id gives NOT IN (?) and four binds in all: the share, the cutoff, x and the temp_
  // pattern.
  const std::vector<std::string> pending = {"x"};
  // These are container ids and not file ids: the delete removes the files of both shares by
  // matching share_id.
  const std::vector<std::string> shares = {"s1", "s2"};
  // The name lookup also returns zero_since and is limited to one row through a bound I64(1). The
  // refresh update touches a single column and takes the stamp before the id, as the text does.
  check({
      {"upsert_share_folder, share fields present",
       parts(upsert_share_folder(folder)),
       {"INSERT INTO `share_folders` (`folder_id`, `share_id`, `refreshed`, `name`, `parent`, "
        "`version`, `created`, `modified`, `restricted`, `dmca`, `locked`, `is_share_root`, "
        "`share_id_field`) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT "
        "(`folder_id`) DO UPDATE SET `folder_id` = ?, `share_id` = ?, `refreshed` = ?, `name` = "
        "?, `parent` = ?, `version` = ?, `created` = ?, `modified` = ?, `restricted` = ?, "
        "`dmca` = ?, `locked` = ?, `is_share_root` = ?, `share_id_field` = ?",
        twice({T("f1"), T("s1"), T("r"), T("n"), T("s1"), T("v"), T("c"), T("m"), I32(0), I32(0),
               I32(0), I32(1), T("s9")}),
        false}},
      {"select_stale_share_folders",
       parts(select_stale_share_folders("s1", "c", pending)),
       {"SELECT `share_folders`.`folder_id`, `share_folders`.`name` FROM `share_folders` WHERE "
        "((((`share_folders`.`share_id` = ?) AND (`share_folders`.`refreshed` < ?)) AND "
        "(`share_folders`.`folder_id` NOT IN (?))) AND `share_folders`.`folder_id` NOT LIKE (?))",
        {T("s1"), T("c"), T("x"), T("temp_%")},
        false}},
      {"delete_share_files_of_shares",
       parts(delete_share_files_of_shares(shares)),
       {"DELETE FROM `share_files` WHERE (`share_files`.`share_id` IN (?, ?))",
        {T("s1"), T("s2")},
        false}},
      {"select_share_file_name_and_zero_since",
       parts(select_share_file_name_and_zero_since("f")),
       {"SELECT `share_files`.`name`, `share_files`.`zero_since` FROM `share_files` WHERE "
        "(`share_files`.`file_id` = ?) LIMIT ?",
        {T("f"), I64(1)},
        true}},
      {"update_share_folder_refreshed",
       parts(update_share_folder_refreshed("r", "f")),
       {"UPDATE `share_folders` SET `refreshed` = ? WHERE (`share_folders`.`folder_id` = ?)",
        {T("r"), T("f")},
        true}},
  });
}

// Every single-job update here also sets updated_at, and its id is the last bind, I32(3). The bulk
// status change has no id: it moves all jobs from one category to another, with the new category
// bound first and the old one last, so exchanging the two arguments would pause jobs instead of
// resuming them.
TEST(StatementText, UploadJobs) {
  // Job ids are integers and bind as I32, unlike the text ids of nodes and containers.
  const std::vector<std::int32_t> ids = {4, 5};
  // Advancing the chunk adds a bound 1 inside the UPDATE, so the caller need not read the stored
  // value first; a job at chunk 4 goes to 5. The conflict rename also sets the session id to Null,
  // so the renamed job no longer carries its earlier session. In the session update an absent
  // value becomes Null, while a present text stays text even when it has no characters. Progress
  // counts active and retrying jobs only.
  check({
      {"update_upload_job_state",
       parts(update_upload_job_state("\"Pending\"", UploadStatusCategory::Active, "now", 3)),
       {"UPDATE `upload_jobs` SET `state_json` = ?, `status_category` = ?, `updated_at` = ? "
        "WHERE (`upload_jobs`.`id` = ?)",
        {T("\"Pending\""), T("active"), T("now"), I32(3)},
        true}},
      {"update_upload_jobs_status_category, resume",
       parts(update_upload_jobs_status_category(UploadStatusCategory::Active, "now",
                                                UploadStatusCategory::Paused)),
       {"UPDATE `upload_jobs` SET `status_category` = ?, `updated_at` = ? WHERE "
        "(`upload_jobs`.`status_category` = ?)",
        {T("active"), T("now"), T("paused")},
        true}},
      {"advance_upload_job_next_chunk",
       parts(advance_upload_job_next_chunk("now", 3)),
       {"UPDATE `upload_jobs` SET `next_chunk_order` = (`upload_jobs`.`next_chunk_order` + ?), "
        "`updated_at` = ? WHERE (`upload_jobs`.`id` = ?)",
        {I32(1), T("now"), I32(3)},
        true}},
      {"update_upload_job_conflict_rename",
       parts(update_upload_job_conflict_rename("a (1).txt", 1, "now", 3)),
       {"UPDATE `upload_jobs` SET `file_name` = ?, `rename_suffix` = ?, `api_session_id` = ?, "
        "`updated_at` = ? WHERE (`upload_jobs`.`id` = ?)",
        {T("a (1).txt"), I32(1), Null(), T("now"), I32(3)},
        true}},
      {"update_upload_job_session_id, absent",
       parts(update_upload_job_session_id(std::nullopt, "now", 3)),
       {"UPDATE `upload_jobs` SET `api_session_id` = ?, `updated_at` = ? WHERE "
        "(`upload_jobs`.`id` = ?)",
        {Null(), T("now"), I32(3)},
        true}},
      {"update_upload_job_session_id, empty text",
       parts(update_upload_job_session_id(std::string(), "now", 3)),
       {"UPDATE `upload_jobs` SET `api_session_id` = ?, `updated_at` = ? WHERE "
        "(`upload_jobs`.`id` = ?)",
        {T(""), T("now"), I32(3)},
        true}},
      {"update_upload_job_file_info",
       parts(update_upload_job_file_info("h", 5, 1, "now", 3)),
       {"UPDATE `upload_jobs` SET `file_hash` = ?, `file_size` = ?, `total_chunks` = ?, "
        "`updated_at` = ? WHERE (`upload_jobs`.`id` = ?)",
        {T("h"), I64(5), I32(1), T("now"), I32(3)},
        true}},
      {"select_upload_job_progress",
       parts(select_upload_job_progress()),
       {"SELECT `upload_jobs`.`state_json`, `upload_jobs`.`total_chunks`, "
        "`upload_jobs`.`next_chunk_order` FROM `upload_jobs` WHERE "
        "((`upload_jobs`.`status_category` = ?) OR (`upload_jobs`.`status_category` = ?))",
        {T("active"), T("retrying")},
        true}},
      {"delete_upload_jobs_by_ids",
       parts(delete_upload_jobs_by_ids(ids)),
       {"DELETE FROM `upload_jobs` WHERE (`upload_jobs`.`id` IN (?, ?))", {I32(4), I32(5)}, false}},
      {"delete_upload_jobs_in_status",
       parts(delete_upload_jobs_in_status(UploadStatusCategory::Completed)),
       {"DELETE FROM `upload_jobs` WHERE (`upload_jobs`.`status_category` = ?)",
        {T("completed")},
        true}},
  });
}

// A claim succeeds only if the node id and payload still equal the ones passed in. If either was
// changed after the job was read, the WHERE matches nothing and no row is updated, so the caller
// can tell from the change count that it holds outdated data. The id alone would let it start work
// on an old payload.
TEST(StatementText, MutationJobs) {
  // The insert lists ten of the table's fourteen columns. The id, retry_count, max_retries and
  // error_message are not named, so SQLite fills them with the row's key and the schema's
  // defaults, or NULL where there is none.
  const MutationJobRecord job{.mutation_type = "delete",
                              .container_type = "workspace",
                              .container_id = "w1",
                              .node_type = "file",
                              .node_id = "n1",
                              .payload_json = "{\"Delete\":{}}",
                              .state_json = "\"Pending\"",
                              .status_category = MutationStatusCategory::Active,
                              .created_at = "now",
                              .updated_at = "now"};
  // The fourteen columns in table order, shared by the four selects below that return whole jobs.
  // Each expectation adds its own FROM, condition and order after it.
  const std::string all_columns =
      "`mutation_jobs`.`id`, `mutation_jobs`.`mutation_type`, `mutation_jobs`.`container_type`, "
      "`mutation_jobs`.`container_id`, `mutation_jobs`.`node_type`, `mutation_jobs`.`node_id`, "
      "`mutation_jobs`.`payload_json`, `mutation_jobs`.`state_json`, "
      "`mutation_jobs`.`status_category`, `mutation_jobs`.`retry_count`, "
      "`mutation_jobs`.`max_retries`, `mutation_jobs`.`error_message`, "
      "`mutation_jobs`.`created_at`, `mutation_jobs`.`updated_at`";
  // Deleting a node's jobs of one type spares work in progress: an active job goes only while its
  // state is still "Pending", and a retrying one goes in any state, so an active job marked
  // "Executing" stays. Jobs are read in ascending id order. The variant with a start id includes
  // that id, so a caller that has handled jobs up to 22 continues with 23. A job refers to a node
  // through its node_id or through the id appearing in its payload text.
  check({
      {"insert_mutation_job",
       parts(insert_mutation_job(job)),
       {"INSERT INTO `mutation_jobs` (`mutation_type`, `container_type`, `container_id`, "
        "`node_type`, `node_id`, `payload_json`, `state_json`, `status_category`, `created_at`, "
        "`updated_at`) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {T("delete"), T("workspace"), T("w1"), T("file"), T("n1"), T("{\"Delete\":{}}"),
         T("\"Pending\""), T("active"), T("now"), T("now")},
        true}},
      {"delete_node_mutation_jobs_of_type",
       parts(delete_node_mutation_jobs_of_type("temp_1", "mkdir")),
       {"DELETE FROM `mutation_jobs` WHERE (((`mutation_jobs`.`node_id` = ?) AND "
        "(`mutation_jobs`.`mutation_type` = ?)) AND (((`mutation_jobs`.`status_category` = ?) "
        "AND (`mutation_jobs`.`state_json` = ?)) OR (`mutation_jobs`.`status_category` = ?)))",
        {T("temp_1"), T("mkdir"), T("active"), T("\"Pending\""), T("retrying")},
        true}},
      {"claim_mutation_job",
       parts(claim_mutation_job("\"Executing\"", MutationStatusCategory::Active, "now", 7, "n1",
                                "{}")),
       {"UPDATE `mutation_jobs` SET `state_json` = ?, `status_category` = ?, `updated_at` = ? "
        "WHERE (((`mutation_jobs`.`id` = ?) AND (`mutation_jobs`.`node_id` = ?)) AND "
        "(`mutation_jobs`.`payload_json` = ?))",
        {T("\"Executing\""), T("active"), T("now"), I32(7), T("n1"), T("{}")},
        true}},
      {"select_processable_mutation_jobs",
       parts(select_processable_mutation_jobs()),
       {"SELECT " + all_columns +
            " FROM `mutation_jobs` WHERE ((`mutation_jobs`.`status_category` = ?) OR "
            "(`mutation_jobs`.`status_category` = ?)) ORDER BY `mutation_jobs`.`id` ASC LIMIT ?",
        {T("active"), T("retrying"), I64(20)},
        true}},
      {"select_processable_mutation_jobs_from",
       parts(select_processable_mutation_jobs_from(3, 20)),
       {"SELECT " + all_columns +
            " FROM `mutation_jobs` WHERE (((`mutation_jobs`.`status_category` = ?) OR "
            "(`mutation_jobs`.`status_category` = ?)) AND (`mutation_jobs`.`id` >= ?)) ORDER BY "
            "`mutation_jobs`.`id` ASC LIMIT ?",
        {T("active"), T("retrying"), I32(3), I64(20)},
        true}},
      {"select_container_mutation_jobs_in_statuses",
       parts(select_container_mutation_jobs_in_statuses("share", "s1")),
       {"SELECT " + all_columns +
            " FROM `mutation_jobs` WHERE (((((`mutation_jobs`.`status_category` = ?) OR "
            "(`mutation_jobs`.`status_category` = ?)) OR (`mutation_jobs`.`status_category` = ?)) "
            "AND (`mutation_jobs`.`container_type` = ?)) AND (`mutation_jobs`.`container_id` = ?)) "
            "ORDER BY `mutation_jobs`.`id` ASC",
        {T("active"), T("retrying"), T("paused"), T("share"), T("s1")},
        true}},
      {"select_mutation_jobs_referencing_node",
       parts(select_mutation_jobs_referencing_node("temp_x")),
       {"SELECT " + all_columns +
            " FROM `mutation_jobs` WHERE ((`mutation_jobs`.`node_id` = ?) OR "
            "(`mutation_jobs`.`payload_json` LIKE ?)) ORDER BY `mutation_jobs`.`id` ASC",
        {T("temp_x"), T("%temp_x%")},
        true}},
      {"increment_mutation_job_retry_count",
       parts(increment_mutation_job_retry_count("now", 9)),
       {"UPDATE `mutation_jobs` SET `retry_count` = (`mutation_jobs`.`retry_count` + ?), "
        "`updated_at` = ? WHERE (`mutation_jobs`.`id` = ?)",
        {I32(1), T("now"), I32(9)},
        true}},
      {"update_mutation_jobs_status_category, pause",
       parts(update_mutation_jobs_status_category(MutationStatusCategory::Paused, "now",
                                                  MutationStatusCategory::Active)),
       {"UPDATE `mutation_jobs` SET `status_category` = ?, `updated_at` = ? WHERE "
        "(`mutation_jobs`.`status_category` = ?)",
        {T("paused"), T("now"), T("active")},
        true}},
  });
}

// Events are inserted with OR IGNORE, so a row that breaks a uniqueness rule is skipped and the
// stored one stays as it is. With no update half, each value is bound once and not twice as in an
// upsert.
TEST(StatementText, ActivityEventsAndTransferHistory) {
  // Three values are enough for an event. The created time is not among them, and a row where it
  // is NULL is not matched by the delete of older events, because comparing NULL with a cutoff is
  // never true.
  ActivityEventRecord minimal{.event_id = "e1", .name = "n", .fetched_at = "f"};
  // Both added columns land between name and fetched_at, so the column order does not put required
  // values first. The flag binds as I32(1) and the size as I64(7).
  ActivityEventRecord some = minimal;
  some.acknowledged = true;
  some.file_size = 7;
  // No size is given, yet file_size is listed and bound as I64(0), while the absent container ids,
  // error message and rename fields are left out of the insert.
  const TransferHistoryRecord entry{.direction = "upload",
                                    .status = "completed",
                                    .file_name = "a.txt",
                                    .created_at = "t",
                                    .updated_at = "t"};
  // The event delete is strict, so an event created exactly at the cutoff stays. The history
  // selection is inclusive and returns the newest entry first. The row id query reports the last
  // insert made on the same connection, so it has to run there, before another insert replaces the
  // value.
  check({
      {"insert_activity_event_if_new, required values only",
       parts(insert_activity_event_if_new(minimal)),
       {"INSERT OR IGNORE INTO `activity_events` (`event_id`, `name`, `fetched_at`) VALUES (?, "
        "?, ?)",
        {T("e1"), T("n"), T("f")},
        true}},
      {"insert_activity_event_if_new, kinds of optional values",
       parts(insert_activity_event_if_new(some)),
       {"INSERT OR IGNORE INTO `activity_events` (`event_id`, `name`, `acknowledged`, "
        "`file_size`, `fetched_at`) VALUES (?, ?, ?, ?, ?)",
        {T("e1"), T("n"), I32(1), I64(7), T("f")},
        true}},
      {"delete_activity_events_before",
       parts(delete_activity_events_before("c")),
       {"DELETE FROM `activity_events` WHERE (`activity_events`.`created` < ?)", {T("c")}, true}},
      {"insert_transfer_history_entry, required values only",
       parts(insert_transfer_history_entry(entry)),
       {"INSERT INTO `transfer_history` (`direction`, `status`, `file_name`, `file_size`, "
        "`created_at`, `updated_at`) VALUES (?, ?, ?, ?, ?, ?)",
        {T("upload"), T("completed"), T("a.txt"), I64(0), T("t"), T("t")},
        true}},
      {"select_last_insert_rowid",
       parts(select_last_insert_rowid()),
       {"SELECT last_insert_rowid()", {}, false}},
      {"select_transfer_history_since",
       parts(select_transfer_history_since("s")),
       {"SELECT `transfer_history`.`id`, `transfer_history`.`direction`, "
        "`transfer_history`.`status`, `transfer_history`.`file_name`, "
        "`transfer_history`.`file_size`, `transfer_history`.`workspace_id`, "
        "`transfer_history`.`share_id`, `transfer_history`.`error_message`, "
        "`transfer_history`.`created_at`, `transfer_history`.`updated_at`, "
        "`transfer_history`.`operation_type`, `transfer_history`.`old_file_name` FROM "
        "`transfer_history` WHERE (`transfer_history`.`created_at` >= ?) ORDER BY "
        "`transfer_history`.`created_at` DESC",
        {T("s")},
        true}},
  });
}

// The status text is what the job tables store, so a category must come back unchanged from its
// own text. Two categories sharing one text would fail here, since parsing can return only one of
// them.
TEST(StatementText, StatusCategoriesRoundTrip) {
  // The categories are listed by hand, so a new one is covered only after it is added here.
  for (auto c :
       {UploadStatusCategory::Active, UploadStatusCategory::Retrying, UploadStatusCategory::Paused,
        UploadStatusCategory::Failed, UploadStatusCategory::Completed}) {
    // Parsing returns an optional, so a text it does not recognise also fails this comparison.
    EXPECT_EQ(parse_upload_status_category(to_text(c)), c);
  }
  // Mutation jobs have Pushed where upload jobs have Completed; the other four names are the same.
  for (auto c : {MutationStatusCategory::Active, MutationStatusCategory::Retrying,
                 MutationStatusCategory::Paused, MutationStatusCategory::Failed,
                 MutationStatusCategory::Pushed}) {
    EXPECT_EQ(parse_mutation_status_category(to_text(c)), c);
  }
  // The two families are parsed separately: "pushed" belongs to mutation jobs and is unknown for
  // uploads, and an unknown text gives an empty optional.
  EXPECT_EQ(parse_upload_status_category("pushed"), std::nullopt);
  // Matching is case-sensitive: the stored form is "active", so the enumerator's own spelling is
  // rejected.
  EXPECT_EQ(parse_mutation_status_category("Active"), std::nullopt);
}

}  // namespace
}  // namespace kestro::db
