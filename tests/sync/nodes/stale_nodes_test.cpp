// The stale node sweep and the sync-activity stamp on a real database: which rows go, what the
// transfer history and "deleted_identifiers" gain, and what a failure leaves behind.
#include "sync/nodes/stale_nodes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/log/level.h"
#include "sync/nodes/node_sync_fixture.h"

namespace kestro::sync::testing {
namespace {

using log::Level;

// Drives the stale node sweep and the activity stamp through one set of tests that runs twice,
// once with the workspace tables and once with the share tables. A test inserts node rows stamped
// on either side of a fixed cutoff, calls the sweep through the fixture, then reads back the node
// tables, transfer_history, the deleted_identifiers file and the captured log. Those four outputs
// are checked against each other, because a deleted row has to show up in all of them and a failed
// sweep only in the log.
constexpr std::string_view kOld = "2026-03-01T10:00:00+00:00";
// Lies half a second after kOld and half a second before kFresh. Plain text comparison gives the
// same order as time here: after the shared "10:00:00", the '+' of kOld sorts before the '.' of
// the cutoff.
constexpr std::string_view kCutoff = "2026-03-01T10:00:00.5+00:00";
constexpr std::string_view kFresh = "2026-03-01T10:00:01+00:00";

// Holds what differs between the two container kinds, so that a test body never names a table,
// column or prefix itself. The container is kept as a function pointer and is called only when a
// test needs it, not while the table of twins is being built.
struct Twin {
  const char* name;
  const NodeContainer& (*container)();
  const char* container_id;
  const char* folders;
  const char* files;
  const char* column;
  const char* file_prefix;
  const char* folder_prefix;
  const char* target;
  const char* containers_table;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Twin.
// Without it, a failing test would print the parameter as raw bytes.
void PrintTo(const Twin& twin, std::ostream* os) { *os << twin.name; }

// The order of the initialisers follows the fields of Twin. Most of them are plain C strings, so
// two swapped entries would still compile.
const Twin kTwins[] = {
    {"workspace", &workspace_node_container, "ws1", "workspace_folders", "workspace_files",
     "workspace_id", "wsfile:", "wsf:", "kestro_desktop_lib::sync::workspace", "workspaces"},
    {"share", &share_node_container, "sh1", "share_folders", "share_files", "share_id",
     "shfile:", "shf:", "kestro_desktop_lib::sync::share", "shares"},
};

class StaleNodesTest : public NodeSyncFixture, public ::testing::WithParamInterface<Twin> {
 protected:
  const Twin& twin() const { return GetParam(); }

  // An empty container means the twin's own one. The name is built from the id ("name of fa" for
  // fa) because history rows carry a name and no id, and the tests use it to match the two.
  void add_file(const std::string& id, std::string_view refreshed,
                const std::string& container = "") {
    kestro::testing::insert_file(
        db(), {.kind = twin().name,
               .container_id = container.empty() ? twin().container_id : container,
               .file_id = id,
               .parent = "p",
               .name = "name of " + id,
               .refreshed = std::string(refreshed),
               .version = "v",
               .created = "c",
               .modified = "m",
               .size = 1});
  }

  // Folders take no size, and unlike files they go only into the twin's own container.
  void add_folder(const std::string& id, std::string_view refreshed) {
    kestro::testing::insert_folder(db(), {.kind = twin().name,
                                          .container_id = twin().container_id,
                                          .folder_id = id,
                                          .parent = "p",
                                          .name = "name of " + id,
                                          .refreshed = std::string(refreshed),
                                          .version = "v",
                                          .created = "c",
                                          .modified = "m"});
  }

  // A null connection means the test's own one. The failure test passes a second connection so
  // that the sweep can run into a lock held by the first.
  void sweep(const mutations::PendingSet& pending, db::Connection* connection = nullptr) {
    const WriterEnvironment env{app().domain(), clock_};
    sweep_stale_nodes(twin().container(), connection ? *connection : db(), twin().container_id,
                      kCutoff, pending, env);
  }

  // The id column is chosen by comparing the table name with the twin's folder table, so any other
  // name is read as a files table. There is no container filter, which lets a test see rows of
  // other containers too. Sorting by the single selected column means expected lists are written
  // in text order.
  std::vector<std::string> ids(const char* table) {
    const bool folders = std::string_view(table) == twin().folders;
    return column(std::string("SELECT ") + (folders ? "folder_id" : "file_id") + " FROM " + table +
                  " ORDER BY 1");
  }

  // container() is the fixture's directory here, not the function pointer of the same name in
  // Twin.
  std::filesystem::path identifiers_file() { return container() / "deleted_identifiers"; }

  // A missing file gives an empty list, since getline fails at once on a stream that did not open.
  // A final newline adds no empty line.
  std::vector<std::string> identifier_lines() {
    std::ifstream in(identifiers_file());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

// Eleven rows go in and four should leave: the files fa, fb and fc and the folder da. The other
// seven each have one reason to stay: a fresh stamp, a temp_ id, a pending job or a different
// container.
TEST_P(StaleNodesTest, SweepsStaleRowsWithHistoryAndIdentifiersInOrder) {
  add_file("fa", kOld);
  add_file("fb", kOld);
  add_file("fc", kOld);
  add_folder("da", kOld);
  add_file("fresh", kFresh);
  add_folder("dfresh", kFresh);
  // Old enough to be swept, and set apart from fa only by its temp_ id.
  add_file("temp_0b7e6c1e-2f8d-4b7a-9c51-6f1f0c9d2a10", kOld);
  add_folder("temp_5d3c2b1a-0000-4000-8000-000000000001", kOld);
  add_file("pending-file", kOld);
  add_folder("pending-folder", kOld);
  // Shares the table and the old stamp with fa, so only its container id can save it.
  add_file("elsewhere", kOld, "another-container");
  mutations::PendingJobs loaded;
  // File and folder ids go into one set, without their kind.
  loaded.protected_nodes = {"pending-file", "pending-folder"};
  mutations::PendingSet pending(std::move(loaded));

  sweep(pending);

  // "elsewhere" is listed because ids() reads the whole table, not just the swept container.
  EXPECT_EQ(ids(twin().files),
            (std::vector<std::string>{"elsewhere", "fresh", "pending-file",
                                      "temp_0b7e6c1e-2f8d-4b7a-9c51-6f1f0c9d2a10"}));
  EXPECT_EQ(ids(twin().folders),
            (std::vector<std::string>{"dfresh", "pending-folder",
                                      "temp_5d3c2b1a-0000-4000-8000-000000000001"}));

  const std::string label = twin().name;
  auto files_line = log_.find(Level::Info, twin().target, "Swept stale " + label + " files");
  ASSERT_TRUE(files_line) << log_.dump();
  // The count covers deleted rows only: three of the seven files.
  EXPECT_EQ(log_.field(*files_line, "count"), "3");
  EXPECT_EQ(log_.field(*files_line, twin().column), twin().container_id);
  auto folders_line = log_.find(Level::Info, twin().target, "Swept stale " + label + " folders");
  ASSERT_TRUE(folders_line) << log_.dump();
  EXPECT_EQ(log_.field(*folders_line, "count"), "1");

  // One "delete" row per swept node, files first; the container in its own column only.
  const auto history = rows(
      "SELECT direction, status, file_name, file_size, workspace_id, share_id, error_message, "
      "operation_type, old_file_name FROM transfer_history ORDER BY id");
  // An assertion that ends the test, because the checks below index into the names collected from
  // these rows.
  ASSERT_EQ(history.size(), 4u);
  const bool workspace = label == "workspace";
  std::vector<std::string> history_names;
  for (const auto& row : history) {
    EXPECT_EQ(row[0], "download");
    EXPECT_EQ(row[1], "completed");
    EXPECT_EQ(row[3], "0");
    // Just one of the two container columns is filled. For the workspace twin row[4] is "ws1" and
    // row[5] is "NULL"; for the share twin row[4] is "NULL" and row[5] is "sh1".
    EXPECT_EQ(row[4], workspace ? twin().container_id : "NULL");
    EXPECT_EQ(row[5], workspace ? "NULL" : twin().container_id);
    EXPECT_EQ(row[6], "NULL");
    EXPECT_EQ(row[7], "delete");
    EXPECT_EQ(row[8], "NULL");
    history_names.push_back(row[2]);
  }
  // Rows are read in id order, so the last one is the folder, written after the three files.
  EXPECT_EQ(history_names.back(), "name of da");

  // The identifiers follow the same order: the files as the sweep selected them, then the folder.
  const std::vector<std::string> lines = identifier_lines();
  // Guards the fixed indexes below: lines[3] and the range of the first three.
  ASSERT_EQ(lines.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    // Cuts the prefix off and rebuilds the name: "wsfile:fa" loses seven characters, becomes "name
    // of fa" and must equal the history row at the same position. This ties the two orders
    // together without fixing which file comes first.
    EXPECT_EQ("name of " + lines[i].substr(std::string(twin().file_prefix).size()),
              history_names[i]);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(lines[i].rfind(twin().file_prefix, 0), 0u) << lines[i];
  }
  // Compared as a set because the order among the three files is left open.
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.begin() + 3),
            (std::set<std::string>{std::string(twin().file_prefix) + "fa",
                                   std::string(twin().file_prefix) + "fb",
                                   std::string(twin().file_prefix) + "fc"}));
  EXPECT_EQ(lines[3], std::string(twin().folder_prefix) + "da");
}

TEST_P(StaleNodesTest, NothingStaleDeletesRecordsAndLogsNothing) {
  add_file("fresh", kFresh);
  add_folder("dfresh", kFresh);

  sweep(mutations::PendingSet());

  EXPECT_EQ(ids(twin().files), std::vector<std::string>{"fresh"});
  EXPECT_EQ(ids(twin().folders), std::vector<std::string>{"dfresh"});
  EXPECT_EQ(column("SELECT COUNT(*) FROM transfer_history"), std::vector<std::string>{"0"});
  // With nothing deleted the file is not even created, which is stricter than finding it empty.
  EXPECT_FALSE(std::filesystem::exists(identifiers_file()));
  EXPECT_FALSE(log_.contains_message(std::string("Swept stale ") + twin().name + " files"));
  EXPECT_FALSE(log_.contains_message(std::string("Swept stale ") + twin().name + " folders"));
}

// A pushed deletion or transfer that the walk did not see is over: the service no longer has the
// node, so a row that an older walk wrote back goes with the sweep. One the walk saw, or with a
// job still queued behind it, is kept.
TEST_P(StaleNodesTest, APushedRemovalTheWalkDidNotSeeKeepsNoRow) {
  for (const char* id : {"deleted", "transferred", "seen", "queued-after", "queued"}) {
    add_file(id, kOld);
  }
  mutations::PendingJobs loaded;
  // These four ids are protected as well, so protection alone would keep all five rows. "deleted"
  // and "transferred" are pushed, unseen and have nothing queued, so they lose that protection.
  // "queued-after" keeps it through its queued job, and "queued" was never pushed at all.
  loaded.pushed_removals = {{1, "deleted"}, {2, "transferred"}, {3, "seen"}, {4, "queued-after"}};
  loaded.protected_nodes = {"deleted", "transferred", "seen", "queued-after", "queued"};
  loaded.queued_nodes = {"queued-after", "queued"};
  for (const char* id : {"deleted", "transferred", "seen", "queued-after", "queued"}) {
    // All five ids get the same default entry, so the entries cannot be what tells the rows apart.
    loaded.entries.emplace(id, mutations::PendingRemoval{});
  }
  mutations::PendingSet pending(std::move(loaded));
  // This call is the only difference between "seen" and "deleted", so it has to come before the
  // sweep.
  mutations::mark_node_seen(pending, "seen");

  sweep(pending);

  EXPECT_EQ(ids(twin().files), (std::vector<std::string>{"queued", "queued-after", "seen"}));
}

// Whatever step fails (a statement, the begin, the commit), nothing is deleted, no history row
// stays and the extension hears of no deletion.
TEST_P(StaleNodesTest, AFailedSweepRollsEverythingBackAndRecordsNothing) {
  // The cases share one database and run in turn, so whatever arrange sets up, undo must take away
  // again before the next case starts.
  struct Case {
    std::string name;
    std::vector<std::string> arrange;  // run on the test's connection before the sweep
    std::vector<std::string> undo;     // run on it after the sweep
    bool busy;                // the sweep runs on a second connection (the test's holds a lock)
    std::string error_start;  // of the logged error
    std::string error_part;   // found in the logged error
    bool files_line;          // the files' INFO line was written before the failure
  };
  const std::string files = twin().files;
  const std::string folders = twin().folders;
  // The cases fail at three depths: in the folder delete, after the files were deleted and logged;
  // at the begin, before any row is touched; and at the commit, after both deletes succeeded.
  const Case cases[] = {
      {"failing folder delete",
       {"CREATE TRIGGER refuse_folder_delete BEFORE DELETE ON " + folders +
        " BEGIN SELECT RAISE(ABORT, 'folder rows are kept'); END"},
       {"DROP TRIGGER refuse_folder_delete"},
       false,
       "",
       "folder rows are kept",
       true},
      {"busy database",
       {"BEGIN IMMEDIATE"},
       {"ROLLBACK"},
       true,
       "Failed to begin transaction: ",
       "",
       false},
      // A deferred foreign key broken by the file delete: every statement succeeds and only the
      // COMMIT fails.
      {"failing commit",
       {"PRAGMA foreign_keys = ON", "CREATE TABLE test_parent (id TEXT PRIMARY KEY)",
        "CREATE TABLE test_child (parent_id TEXT REFERENCES test_parent (id) DEFERRABLE "
        "INITIALLY DEFERRED)",
        "CREATE TRIGGER break_commit AFTER DELETE ON " + files +
            " BEGIN INSERT INTO test_child VALUES ('missing'); END"},
       {"DROP TRIGGER break_commit", "DROP TABLE test_child", "DROP TABLE test_parent",
        "PRAGMA foreign_keys = OFF"},
       false,
       "Failed to commit transaction: ",
       "",
       true},
  };
  // Inserted once for all the cases. That works only because a failed sweep must leave both rows
  // in place for the next one.
  add_file("fa", kOld);
  add_folder("da", kOld);
  // The lock has to be held by another connection. A second begin on the connection that already
  // has a transaction would fail for being nested, not for being busy.
  auto own = db::Connection::open(home_ / "user" / "sync_v1.db");
  ASSERT_TRUE(own) << own.error().chain();
  const std::string label = twin().name;

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lines of an earlier case would otherwise satisfy the checks and shift the positions compared
    // below.
    log_.clear();
    for (const std::string& statement : c.arrange) sql(statement);
    sweep(mutations::PendingSet(), c.busy ? &*own : nullptr);
    // Done before the checks, so that an assertion that leaves the test early cannot skip it.
    for (const std::string& statement : c.undo) sql(statement);

    EXPECT_EQ(ids(twin().files), std::vector<std::string>{"fa"});
    EXPECT_EQ(ids(twin().folders), std::vector<std::string>{"da"});
    EXPECT_EQ(column("SELECT COUNT(*) FROM transfer_history"), std::vector<std::string>{"0"});
    // In the commit case both deletes had already succeeded, so this also shows that no
    // identifiers are left behind by deletions that never became final.
    EXPECT_FALSE(std::filesystem::exists(identifiers_file()));

    auto error =
        log_.find(Level::Error, twin().target, "Failed to sweep stale " + label + " nodes");
    ASSERT_TRUE(error) << log_.dump();
    EXPECT_EQ(log_.field(*error, twin().column), twin().container_id);
    const std::string text = log_.field(*error, "error").value_or("");
    // An empty error_start or error_part matches any text, so a case states only the part it cares
    // about.
    EXPECT_EQ(text.rfind(c.error_start, 0), 0u) << text;
    EXPECT_NE(text.find(c.error_part), std::string::npos) << text;

    // A line written before the failure stays.
    const auto events = log_.events();
    // The size of the log stands for "not found". If the files' line is missing, info_at stays at
    // the size and cannot be less than error_at, so the comparison below fails as it should.
    std::size_t info_at = events.size();
    std::size_t error_at = events.size();
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i].message == "Swept stale " + label + " files") info_at = i;
      if (events[i].message == "Failed to sweep stale " + label + " nodes") error_at = i;
    }
    if (c.files_line) {
      EXPECT_LT(info_at, error_at);
    } else {
      EXPECT_EQ(info_at, events.size());
    }
  }
}

TEST_P(StaleNodesTest, TheStampSetsLastSyncActivityAndAMissingRowIsNoError) {
  // Only the twin's own kind gets a row, so the query at the end, which has no WHERE clause,
  // returns exactly one value.
  if (std::string_view(twin().name) == "workspace") {
    add_workspace(twin().container_id);
  } else {
    add_share(twin().container_id);
  }

  update_sync_activity(twin().container(), db(), twin().container_id,
                       "2026-03-01T10:00:00.250000Z");
  // An update that matches no row is still a successful statement, so no failure may be logged.
  // The first container's stamp must also survive this second call with its different time.
  update_sync_activity(twin().container(), db(), "no-such-container", "2026-03-01T10:00:00Z");

  EXPECT_EQ(column(std::string("SELECT last_sync_activity FROM ") + twin().containers_table),
            std::vector<std::string>{"2026-03-01T10:00:00.250000Z"});
  EXPECT_FALSE(
      log_.contains_message(std::string("Failed to update ") + twin().name + " sync activity"));
}

// The twin's name becomes the suffix of the test name. GoogleTest needs these to be unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Twins, StaleNodesTest, ::testing::ValuesIn(kTwins),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace kestro::sync::testing
