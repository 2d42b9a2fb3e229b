// Folder and file rows of workspaces and shares on a migrated file: listing upserts, the
// zero-byte stamp, temporary identifiers, stale selects and the identifier replacement.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "db/sqlite/statement.h"
#include "db/sqlite/transaction.h"
#include "db/statements/node_statements.h"
#include "db/statements/share_nodes.h"
#include "db/statements/workspace_nodes.h"
#include "migrated_database.h"
#include "sample_records.h"

namespace kestro::db {
namespace {

using testing::file_record;
using testing::folder_record;
using testing::kStamp1;
using testing::kStamp2;
using testing::MigratedDatabase;

// Writes node rows through the statement makers into SQLite tables and compares what is then
// stored or selected with literal rows. Workspace and share tables take the same record types, so
// one record can go into either family, its container id landing in workspace_id or share_id.
// Several tests expect row id 1, so each relies on its tables being empty at the start. The later
// tests follow a node's life: written under a temporary id, found again by place, spared or chosen
// by the stale selects, then renamed or merged into its real id.
class NodeTables : public MigratedDatabase {};

// The second upsert of x1 meets the row of the first and updates it in place, which is why id 1 is
// expected afterwards. Plain columns are overwritten, lock_info and metadata survive an absent
// value, and zero_since is the optional column that an absent value does clear.
TEST_F(NodeTables, FileUpsertAlwaysWritesZeroSinceAndKeepsAbsentOptionalValues) {
  WorkspaceFileRecord empty = file_record("x1", "w1", "w1");
  empty.size = 0;
  empty.lock_info = "{\"by\":\"u1\"}";
  empty.metadata = "{\"k\":1}";
  empty.zero_since = kStamp1;
  // A value other than the default, so the later "file" proves that node_type is overwritten like
  // a plain column and not kept like the JSON ones.
  empty.node_type = "note";
  run(upsert_workspace_file(empty));

  // Listed again with content, no lock and no metadata: zero_since is cleared, the JSON
  // columns keep what they stored.
  WorkspaceFileRecord filled = file_record("x1", "w1", "w1", kStamp2);
  filled.size = 20;
  run(upsert_workspace_file(filled));
  // Size goes from 0 to 20 and zero_since from kStamp1 to NULL in the same write, while the JSON
  // text comes from the first write.
  EXPECT_EQ(
      sql_row("SELECT id, refreshed, size, lock_info, metadata, zero_since, node_type "
              "FROM workspace_files WHERE file_id = 'x1'"),
      (Row{std::int64_t{1}, std::string(kStamp2), std::int64_t{20}, std::string("{\"by\":\"u1\"}"),
           std::string("{\"k\":1}"), nullptr, std::string("file")}));

  auto stored = first(select_workspace_file_name_and_zero_since("x1"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, (Row{std::string("x1.txt"), nullptr}));

  // A new file without the optional values stores NULL in them.
  run(upsert_workspace_file(file_record("x2", "w1", "w1")));
  // On a first insert there is no stored value to keep, so absent stays NULL and does not become
  // an empty string.
  EXPECT_EQ(sql_row("SELECT lock_info, metadata, zero_since FROM workspace_files "
                    "WHERE file_id = 'x2'"),
            (Row{nullptr, nullptr, nullptr}));
}

// The listing writers' kept upserts, their values bound by position, as a writer binds them.
void bind_file(Statement& s, const NodeFileRecord& f) {
  using V = ListedFileValue;
  // Every position is bound on each call, the absent optionals too. The caller reuses one
  // statement for many records, and SQLite keeps bindings across a reset, so a position skipped
  // here could carry the previous record's value into this row.
  s.bind_text(V::kFileId, f.file_id);
  s.bind_text(V::kContainerId, f.container_id);
  s.bind_text(V::kRefreshed, f.refreshed);
  s.bind_text(V::kName, f.name);
  s.bind_text(V::kParent, f.parent);
  s.bind_text(V::kVersion, f.version);
  s.bind_text(V::kCreated, f.created);
  s.bind_text(V::kModified, f.modified);
  s.bind_int64(V::kSize, f.size);
  s.bind_text(V::kHash, f.hash);
  s.bind_text(V::kHashAlgo, f.hash_algo);
  s.bind_text(V::kMimetype, f.mimetype);
  s.bind_text(V::kMimecategory, f.mimecategory);
  s.bind_bool(V::kRestricted, f.restricted);
  s.bind_bool(V::kDmca, f.dmca);
  s.bind_bool(V::kLocked, f.locked);
  s.bind_optional_text(V::kLockInfo, f.lock_info);
  s.bind_optional_text(V::kMetadata, f.metadata);
  s.bind_text(V::kNodeType, f.node_type);
  s.bind_optional_text(V::kZeroSince, f.zero_since);
}

// Binds all fourteen folder values for the same reason as bind_file. is_share_root has three
// states: absent must reach the upsert as such, because false would overwrite a stored true while
// absent keeps it.
void bind_folder(Statement& s, const NodeFolderRecord& f) {
  using V = ListedFolderValue;
  s.bind_text(V::kFolderId, f.folder_id);
  s.bind_text(V::kContainerId, f.container_id);
  s.bind_text(V::kRefreshed, f.refreshed);
  s.bind_text(V::kName, f.name);
  s.bind_text(V::kParent, f.parent);
  s.bind_text(V::kVersion, f.version);
  s.bind_text(V::kCreated, f.created);
  s.bind_text(V::kModified, f.modified);
  s.bind_bool(V::kRestricted, f.restricted);
  s.bind_bool(V::kDmca, f.dmca);
  s.bind_bool(V::kLocked, f.locked);
  s.bind_optional_bool(V::kIsShareRoot, f.is_share_root);
  s.bind_optional_text(V::kLinkedShareId, f.linked_share_id);
  s.bind_optional_text(V::kLockInfo, f.lock_info);
}

// The rows written by the makers serve as the expected values, so a change to the conflict rules
// of one form of the upsert must be made in the other as well.
TEST_F(NodeTables, TheKeptListingUpsertsWriteWhatTheUpsertMakersWrite) {
  // Each sequence is written twice, by the makers and by the kept statements, into emptied
  // tables of both kinds: the rows must be the same, byte for byte.
  NodeFileRecord full = file_record("x1", "c1", "c1");
  full.size = 0;
  full.restricted = true;
  full.lock_info = "{\"by\":\"u1\"}";
  full.metadata = "{\"k\":1}";
  full.zero_since = kStamp1;
  full.node_type = "note";
  NodeFileRecord bare = file_record("x1", "c2", "p2", kStamp2);  // moved, optionals left out
  bare.dmca = true;
  // Every record here has the id x1, so a run ends with one row. {full, bare} updates with absent
  // optionals, {bare, full} fills columns that were NULL, {bare} is a plain insert, and {full,
  // full} repeats the same values.
  const std::vector<std::vector<NodeFileRecord>> file_runs = {
      {full, bare}, {bare, full}, {bare}, {full, full}};
  NodeFolderRecord linked = folder_record("f1", "c1", "c1");
  // Explicitly false, not absent, so the run {linked, plain} also checks that a stored false is
  // kept when the next record leaves the flag out.
  linked.is_share_root = false;
  linked.linked_share_id = "s9";
  linked.lock_info = "{}";
  linked.locked = true;
  NodeFolderRecord plain = folder_record("f1", "c1", "p1", kStamp2);
  const std::vector<std::vector<NodeFolderRecord>> folder_runs = {
      {linked, plain}, {plain, linked}, {plain}};

  for (const bool share : {false, true}) {
    SCOPED_TRACE(share ? "share tables" : "workspace tables");
    const std::string files = share ? "share_files" : "workspace_files";
    const std::string folders = share ? "share_folders" : "workspace_folders";
    // Prepared once per table family and run again for all the sequences below, including after
    // the table has been emptied, as a long-lived writer would use it.
    auto kept_file = Statement::prepare(
        db(), share ? listed_share_file_upsert_text() : listed_workspace_file_upsert_text());
    auto kept_folder = Statement::prepare(
        db(), share ? listed_share_folder_upsert_text() : listed_workspace_folder_upsert_text());
    ASSERT_TRUE(kept_file) << kept_file.error().chain();
    ASSERT_TRUE(kept_folder) << kept_folder.error().chain();
    // SELECT * compares each column the table has, so a column added later is covered without a
    // change here. The id comes first, which the comparisons below rely on when they skip one
    // value.
    const auto rows_of = [&](const std::string& table) {
      return sql("SELECT * FROM " + table + " ORDER BY id");
    };
    for (const std::vector<NodeFileRecord>& records : file_runs) {
      sql("DELETE FROM " + files);
      for (const NodeFileRecord& r : records) {
        run(share ? upsert_share_file(r) : upsert_workspace_file(r));
      }
      const std::vector<Row> made = rows_of(files);
      // Without this second delete the kept statement would update the makers' row, and columns it
      // failed to write would still look right.
      sql("DELETE FROM " + files);
      for (const NodeFileRecord& r : records) {
        bind_file(*kept_file, r);
        auto written = kept_file->run();
        ASSERT_TRUE(written) << written.error().chain();
        // The count is 1 for an insert and for an update alike: in {full, bare} the second record
        // hits the row of the first and still reports one changed row.
        EXPECT_EQ(*written, 1);
      }
      // The row ids differ (each write began again); every column after them is the same.
      std::vector<Row> kept = rows_of(files);
      // A fatal check, because the loop indexes made by the size of kept and would read past its
      // end if the sizes differed.
      ASSERT_EQ(kept.size(), made.size());
      for (std::size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(Row(kept[i].begin() + 1, kept[i].end()), Row(made[i].begin() + 1, made[i].end()));
      }
    }
    for (const std::vector<NodeFolderRecord>& records : folder_runs) {
      sql("DELETE FROM " + folders);
      for (const NodeFolderRecord& r : records) {
        run(share ? upsert_share_folder(r) : upsert_workspace_folder(r));
      }
      const std::vector<Row> made = rows_of(folders);
      sql("DELETE FROM " + folders);
      for (const NodeFolderRecord& r : records) {
        // The binding must be complete before each run, since the statement still belongs to the
        // previous record until then.
        bind_folder(*kept_folder, r);
        ASSERT_TRUE(kept_folder->run());
      }
      std::vector<Row> kept = rows_of(folders);
      ASSERT_EQ(kept.size(), made.size());
      for (std::size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(Row(kept[i].begin() + 1, kept[i].end()), Row(made[i].begin() + 1, made[i].end()));
      }
    }
  }
}

// The node id alone is the conflict key, not the pair of container and id. Listing x1 under w2
// therefore moves the single row, with its parent, and leaves no copy behind in w1.
TEST_F(NodeTables, ANodeListedUnderAnotherContainerTakesItsRowOver) {
  run(upsert_workspace_file(file_record("x1", "w1", "w1")));
  run(upsert_workspace_file(file_record("x1", "w2", "folder-b", kStamp2)));
  EXPECT_EQ(sql("SELECT id, workspace_id, parent FROM workspace_files"),
            (std::vector<Row>{{std::int64_t{1}, std::string("w2"), std::string("folder-b")}}));

  // The same id x1 is already in workspace_files; the share tables have their own key, so this is
  // a fresh insert that gets id 1 there.
  run(upsert_share_file(file_record("x1", "s1", "s1")));
  run(upsert_share_file(file_record("x1", "s2", "s2")));
  EXPECT_EQ(sql("SELECT id, share_id FROM share_files"),
            (std::vector<Row>{{std::int64_t{1}, std::string("s2")}}));
}

// The second record sets locked, a plain column, and leaves the three optional ones absent, so one
// row shows both rules: locked becomes 1 while the share fields and lock_info stay.
TEST_F(NodeTables, FolderUpsertKeepsShareFieldsAndLockInfoTheListingLeftOut) {
  WorkspaceFolderRecord linked = folder_record("f1", "w1", "w1");
  linked.is_share_root = true;
  linked.linked_share_id = "s9";
  linked.lock_info = "{}";
  run(upsert_workspace_folder(linked));
  WorkspaceFolderRecord plain = folder_record("f1", "w1", "w1", kStamp2);
  plain.locked = true;
  run(upsert_workspace_folder(plain));
  EXPECT_EQ(sql_row("SELECT locked, is_share_root, share_id, lock_info FROM workspace_folders"),
            (Row{std::int64_t{1}, std::int64_t{1}, std::string("s9"), std::string("{}")}));

  // f2 has neither a share root flag nor a linked share, so the select below must return f1 alone.
  run(upsert_workspace_folder(folder_record("f2", "w1", "w1")));
  auto linked_rows = load(select_share_linked_workspace_folders());
  ASSERT_EQ(linked_rows.size(), 1u);
  // The row must be as wide as the column list, because readers pick values by position; position
  // 1 is the folder id.
  EXPECT_EQ(linked_rows[0].size(), kWorkspaceFolderColumns.size());
  EXPECT_EQ(linked_rows[0][1], SqlValue(std::string("f1")));

  EXPECT_EQ(first(select_workspace_folder_by_share("s9")),
            (Row{std::string("f1"), std::string("w1"), std::string("w1")}));
  EXPECT_EQ(first(select_workspace_folder_name_by_share("s9")), (Row{std::string("Folder f1")}));
  // An unknown share gives no row, which is told apart from a row holding NULLs.
  EXPECT_FALSE(first(select_workspace_folder_by_share("s0")).has_value());

  // In the share tables the linked share goes to share_id_field; share_id is the holder.
  run(upsert_share_folder(linked));
  EXPECT_EQ(sql_row("SELECT share_id, share_id_field, is_share_root FROM share_folders"),
            (Row{std::string("w1"), std::string("s9"), std::int64_t{1}}));
}

// The name lookup compares ids byte by byte. "TEMP-2" sorts before "temp_" because capitals come
// first in ASCII, so it is not found, although LIKE 'temp_%' would match it: LIKE ignores ASCII
// case and reads the underscore as any one character.
TEST_F(NodeTables, TemporaryRowsAreFoundByPlaceAndByLikesLooseRule) {
  struct Stored {
    std::string id;
    std::string workspace;
    std::string name;
  };
  // Two rows share the name "a" in different workspaces, so finding temp_1 for w1 depends on the
  // workspace being part of the lookup.
  for (const Stored& r : std::vector<Stored>{{"temp_1", "w1", "a"},
                                             {"TEMP-2", "w1", "b"},
                                             {"temp", "w1", "c"},
                                             {"real", "w1", "d"},
                                             {"temp_3", "w2", "a"}}) {
    WorkspaceFileRecord file = file_record(r.id, r.workspace, "p");
    file.name = r.name;
    run(upsert_workspace_file(file));
  }
  // An empty found means that the lookup must return no row at all.
  struct Case {
    std::string name;
    std::optional<std::string> found;
  };
  // Only ids beginning with exactly "temp_" (the lookup is a range on the key, which its
  // index serves); "temp" alone is too short.
  for (const Case& c : std::vector<Case>{{"a", "temp_1"},
                                         {"b", std::nullopt},
                                         {"c", std::nullopt},
                                         {"d", std::nullopt},
                                         {"zz", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    auto row = first(select_temp_workspace_file_by_name("w1", "p", c.name));
    if (c.found) {
      ASSERT_TRUE(row.has_value());
      EXPECT_EQ(*row, (Row{*c.found}));
    } else {
      EXPECT_FALSE(row.has_value());
    }
  }
  // The name and workspace match temp_1 here, and the parent alone rules it out.
  EXPECT_FALSE(first(select_temp_workspace_file_by_name("w1", "other-parent", "a")).has_value());

  // The containers of the temporary rows, one per row, read through the key's unique index
  // alone (not through the container's, which would read every row of the container).
  std::vector<std::string> containers = texts(load(select_workspace_temp_file_containers()));
  // Sorted because the select is not relied on for an order. temp_1 gives w1 and temp_3 gives w2;
  // the other three rows are outside the range.
  std::sort(containers.begin(), containers.end());
  EXPECT_EQ(containers, (std::vector<std::string>{"w1", "w2"}));
  // Held in a variable so that the explained text and its bound values come from the same
  // statement.
  const Select probe = select_workspace_temp_file_containers();
  std::string plan;
  for (const Row& row : sql("EXPLAIN QUERY PLAN " + probe.text(), probe.binds())) {
    // Column 3 of EXPLAIN QUERY PLAN is the readable detail text; the columns before it are
    // numbers.
    plan += text(row.at(3));
  }
  // Both bounds must show up as an index constraint. With a LIKE or a function on file_id, SQLite
  // could fall back to a scan and the result would still be right, so only the plan reveals the
  // loss.
  EXPECT_NE(plan.find("(file_id>? AND file_id<?)"), std::string::npos) << plan;
  EXPECT_TRUE(load(select_share_temp_folder_containers()).empty());

  run(upsert_share_folder(folder_record("temp_9", "s1", "s1")));
  EXPECT_EQ(texts(load(select_share_temp_folder_containers())), std::vector<std::string>{"s1"});
  EXPECT_EQ(first(select_temp_share_folder_by_name("s1", "s1", "Folder temp_9")),
            (Row{std::string("temp_9")}));
  EXPECT_EQ(run(delete_workspace_file("temp_1")), 1);
}

// A row is stale when it belongs to the given container, was refreshed before the run started, has
// no pending job and is not temporary. Each node but "old" breaks exactly one of these conditions.
TEST_F(NodeTables, StaleSelectsSpareFreshPendingAndTemporaryRows) {
  const std::string run_start = kStamp2;
  struct Node {
    std::string id;
    std::string container;
    std::string refreshed;
  };
  // "TEMP-2" and "tempX" are spared too, so the temporary rule here is wider than the exact range
  // of the name lookup and matches as LIKE 'temp_%' does. "at-start" carries the start stamp
  // itself and is spared, so the comparison is strictly earlier.
  const std::vector<Node> nodes = {
      {"old", "c1", kStamp1},
      {"pending", "c1", kStamp1},
      {"temp_1", "c1", kStamp1},
      {"TEMP-2", "c1", kStamp1},
      {"tempX", "c1", kStamp1},
      {"at-start", "c1", run_start},
      {"other-container", "c2", kStamp1},
  };
  // All four tables get the same nodes, so the four selects can be held to one expected result.
  for (const Node& n : nodes) {
    run(upsert_workspace_file(file_record(n.id, n.container, "p", n.refreshed)));
    run(upsert_workspace_folder(folder_record(n.id, n.container, "p", n.refreshed)));
    run(upsert_share_file(file_record(n.id, n.container, "p", n.refreshed)));
    run(upsert_share_folder(folder_record(n.id, n.container, "p", n.refreshed)));
  }
  const std::vector<std::string> pending = {"pending"};
  // Takes the first column, the node id, and sorts it so that the checks do not depend on row
  // order.
  auto ids = [&](const Select& s) {
    std::vector<std::string> out = texts(load(s));
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(ids(select_stale_workspace_files("c1", run_start, pending)),
            (std::vector<std::string>{"old"}));
  EXPECT_EQ(ids(select_stale_workspace_folders("c1", run_start, pending)),
            (std::vector<std::string>{"old"}));
  EXPECT_EQ(ids(select_stale_share_files("c1", run_start, pending)),
            (std::vector<std::string>{"old"}));
  EXPECT_EQ(ids(select_stale_share_folders("c1", run_start, pending)),
            (std::vector<std::string>{"old"}));
  // With no pending jobs the NOT IN excludes nothing.
  EXPECT_EQ(ids(select_stale_workspace_files("c1", run_start, {})),
            (std::vector<std::string>{"old", "pending"}));
  EXPECT_EQ(ids(select_stale_share_folders("c1", run_start, {})),
            (std::vector<std::string>{"old", "pending"}));

  // The select also returns the name as its second column.
  auto rows = load(select_stale_workspace_files("c1", run_start, pending));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (Row{std::string("old"), std::string("old.txt")}));

  // The sweep's deletes; empty lists delete nothing.
  const std::vector<std::string> stale = {"old"};
  EXPECT_EQ(run(delete_workspace_files_by_ids({})), 0);
  EXPECT_EQ(run(delete_workspace_files_by_ids(stale)), 1);
  EXPECT_EQ(run(delete_share_files_by_ids(stale)), 1);
  // "pending" is deleted here although the select spared it: the deletes remove whatever ids they
  // are given, so the protection of pending and temporary rows rests on the selects.
  const std::vector<std::string> stale_folders = {"old", "pending"};
  EXPECT_EQ(run(delete_workspace_folders_by_ids(stale_folders)), 2);
  EXPECT_EQ(run(delete_share_folders_by_ids(stale_folders)), 2);
}

// Covers a creation whose real id is not in the table yet: the temporary row itself is renamed,
// then the children that name it as parent are moved to the new id.
TEST_F(NodeTables, FolderCreationReplacesTheTemporaryIdentifierAndReparentsChildren) {
  WorkspaceFolderRecord temp = folder_record("temp_a", "w1", "w1");
  temp.is_share_root = false;
  temp.lock_info = "{}";
  run(upsert_workspace_folder(temp));
  run(upsert_workspace_folder(folder_record("child", "w1", "temp_a")));
  run(upsert_workspace_file(file_record("x1", "w1", "temp_a")));

  // The rename and both reparent steps share one transaction. Committed separately, they could
  // leave children pointing at temp_a, an id no row carries any more.
  auto tx = ImmediateTransaction::begin(db());
  ASSERT_TRUE(tx) << tx.error().chain();
  Connection& c = tx->connection();
  // The count decides the path. Zero means the rename cannot collide with an existing folder_id;
  // with one, the rows have to be merged as in the next test.
  EXPECT_EQ(*load_count(c, count_workspace_folders_with_id("real-a")), 0);
  // The new id comes first and the old one last; between them are version, created, modified and
  // refreshed.
  EXPECT_EQ(*execute(c, replace_workspace_folder_id("real-a", "v2", "c2", "m2", kStamp2, "temp_a")),
            1);
  // The new parent comes first, then the old. Each call moves one row: the folder child here and
  // the file x1 next.
  EXPECT_EQ(*execute(c, reparent_workspace_folders("real-a", "temp_a")), 1);
  EXPECT_EQ(*execute(c, reparent_workspace_files("real-a", "temp_a")), 1);
  ASSERT_TRUE(tx->commit());

  // The row keeps its id, name, parent, flags, share fields and lock information.
  EXPECT_EQ(sql_row("SELECT id, folder_id, name, parent, version, created, modified, refreshed, "
                    "is_share_root, lock_info FROM workspace_folders WHERE name = 'Folder temp_a'"),
            (Row{std::int64_t{1}, std::string("real-a"), std::string("Folder temp_a"),
                 std::string("w1"), std::string("v2"), std::string("c2"), std::string("m2"),
                 std::string(kStamp2), std::int64_t{0}, std::string("{}")}));
  EXPECT_EQ(first(select_workspace_folder_name_and_parent("child")),
            (Row{std::string("Folder child"), std::string("real-a")}));
  EXPECT_EQ(texts(sql("SELECT parent FROM workspace_files")), (std::vector<std::string>{"real-a"}));
  EXPECT_EQ(*load_count(db(), count_workspace_folders_with_id("real-a")), 1);

  // Replacing an identifier that no row carries changes nothing and is no error.
  EXPECT_EQ(run(replace_workspace_folder_id("real-b", "v", "c", "m", kStamp2, "temp_b")), 0);
}

// Here a listing has already stored real-a beside temp_a, so a rename would break the unique
// folder id. The children are moved to real-a first and the temporary row is deleted last, which
// leaves no child without its parent row.
TEST_F(NodeTables, MergingATemporaryShareFolderIntoTheListedOne) {
  run(upsert_share_folder(folder_record("temp_a", "s1", "s1")));
  run(upsert_share_folder(folder_record("real-a", "s1", "s1")));
  run(upsert_share_folder(folder_record("child", "s1", "temp_a")));
  run(upsert_share_file(file_record("x1", "s1", "temp_a")));

  EXPECT_EQ(*load_count(db(), count_share_folders_with_id("real-a")), 1);
  EXPECT_EQ(run(reparent_share_folders("real-a", "temp_a")), 1);
  EXPECT_EQ(run(reparent_share_files("real-a", "temp_a")), 1);
  // Only the row of temp_a goes; its former child is still there because it was reparented above.
  EXPECT_EQ(run(delete_share_folder("temp_a")), 1);
  EXPECT_EQ(texts(sql("SELECT folder_id FROM share_folders ORDER BY folder_id")),
            (std::vector<std::string>{"child", "real-a"}));
  EXPECT_EQ(first(select_share_folder_name_and_parent("child")),
            (Row{std::string("Folder child"), std::string("real-a")}));
  EXPECT_EQ(first(select_share_file_name_and_zero_since("x1")),
            (Row{std::string("x1.txt"), nullptr}));

  // The refresh-only updates stamp a row without rewriting it.
  EXPECT_EQ(run(update_share_file_refreshed(kStamp2, "x1")), 1);
  EXPECT_EQ(run(update_share_folder_refreshed(kStamp2, "child")), 1);
  // An id that is not stored changes no row: the refresh updates never insert, so a caller can
  // tell from 0 that a full upsert is needed.
  EXPECT_EQ(run(update_workspace_file_refreshed(kStamp2, "missing")), 0);
  // The parent is still the one set by the reparenting, so the update touched refreshed and left
  // the place alone.
  EXPECT_EQ(sql_row("SELECT refreshed, parent FROM share_files"),
            (Row{std::string(kStamp2), std::string("real-a")}));
  EXPECT_EQ(run(delete_share_file("x1")), 1);
}

}  // namespace
}  // namespace kestro::db
