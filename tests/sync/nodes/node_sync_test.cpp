// The node sync of one container against the fake service's folder trees: what ends up in the
// node tables, which requests go out, and how the walk ends.
#include "sync/nodes/node_sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/log/level.h"
#include "kestro/api/error.h"
#include "sync/nodes/node_sync_fixture.h"

namespace kestro::sync::testing {
namespace {

using log::Level;
using Triple = std::tuple<std::string, std::string, std::string>;  // id, parent, name

// Runs the node sync of a workspace or a share against the fake service and checks it from three
// sides: the rows in the node tables, the requests the fake received and the lines in the log.
// Tests fill the fake account or script an answer, start the walk and then read the results. A
// Kind holds the names that differ between the two sorts of container, so one test body can serve
// both. stored and expected return sorted triples of the same shape, which lets database and
// service be compared directly. The failure tests use small_tree to tell what a failed folder
// costs from what its neighbour keeps.
struct Kind {
  const char* name;  // "workspace" or "share": the path word
  const char* label;
  const char* container;
  const char* folders;
  const char* files;
  const char* container_column;
};

// Several tests spell out ws1 in listing paths and expected rows, so the container id here has to
// change together with them.
constexpr Kind kWorkspace{"workspace",         "Workspace",       "ws1",
                          "workspace_folders", "workspace_files", "workspace_id"};
constexpr Kind kShare{"share", "Share", "sh1", "share_folders", "share_files", "share_id"};

class NodeSyncTest : public NodeSyncFixture {
 protected:
  // Only the exact word workspace picks the workspace sync; any other name goes to the share sync.
  // The walk writes through the fixture's own connection, so a test that needs another connection
  // has to call the sync directly.
  NodeSyncOutcome run(const Kind& kind, std::string_view token = kAccessToken) {
    return std::string_view(kind.name) == "workspace"
               ? sync_workspace_nodes(app(), token, db(), kind.container)
               : sync_share_nodes(app(), token, db(), kind.container);
  }

  // (id, parent, name) of the stored rows of one node table, sorted.
  std::vector<Triple> stored(const Kind& kind, const char* table) {
    // The string_view makes this compare characters; two plain char pointers would be compared by
    // address.
    const bool folders = std::string_view(table) == kind.folders;
    std::vector<Triple> out;
    // Table and column names are joined into the text because an SQL parameter can stand only for
    // a value; the container id is a value and is bound.
    for (auto& row :
         rows(std::string("SELECT ") + (folders ? "folder_id" : "file_id") +
                  ", parent, name FROM " + table + " WHERE " + kind.container_column + " = ?",
              {std::string(kind.container)})) {
      out.emplace_back(row[0], row[1], row[2]);
    }
    // The query has no ORDER BY, so the row order is not fixed. Sorting here and in expected makes
    // the two vectors comparable.
    std::sort(out.begin(), out.end());
    return out;
  }

  // What the fake holds for the container, with the root's children under the container id.
  std::vector<Triple> expected(const Kind& kind, bool folders) {
    return fake_.account().read([&](const kestro::testing::AccountData& data) {
      std::vector<Triple> out;
      for (const auto& node : data.nodes) {
        if (node.container_id != kind.container || node.is_folder != folders) continue;
        // An empty parent_id marks a top-level node, which the sync stores under the container id.
        // In small_tree for ws1, fa becomes (fa, ws1, A), while a1 keeps fa as its parent.
        out.emplace_back(node.id, node.parent_id.empty() ? kind.container : node.parent_id,
                         node.name);
      }
      std::sort(out.begin(), out.end());
      return out;
    });
  }

  // root: folder A (fa: file a1, folder AA (faa: file aa1)), folder B (fb: file b1), file r1.
  void small_tree(const Kind& kind) {
    add_node(kind.container, "fa", "", "A", true);
    add_node(kind.container, "fb", "", "B", true);
    add_node(kind.container, "r1", "", "r1.txt", false);
    add_node(kind.container, "a1", "fa", "a1.txt", false);
    // A folder below fa lets a test see that nothing under a failed folder is visited.
    add_node(kind.container, "faa", "fa", "AA", true);
    add_node(kind.container, "aa1", "faa", "aa1.txt", false);
    add_node(kind.container, "b1", "fb", "b1.txt", false);
  }
};

// The size of a tree is the node sync benchmark's business; this one is large enough for
// several pages per folder and for the progress lines (every tenth folder).
TEST_F(NodeSyncTest, MirrorsATreeOverSeveralPagesExactly) {
  // add_tree puts n0 to n149 in the root and n150 to n299 in n0, with ten folders in each batch.
  // That makes 20 folders and 280 files; the 19 folders other than n0 are empty but still get
  // listed.
  constexpr std::size_t kNodes = 300;
  for (const Kind& kind : {kWorkspace, kShare}) {
    SCOPED_TRACE(kind.name);
    log_.clear();
    // 150 children per folder: every folder with children needs two pages of 100. Every
    // fifteenth child is a folder: 20 folders, 21 listed with the root.
    const std::size_t folders = add_tree(kind.container, kNodes, 150, 15);
    // With fewer than ten listed folders no progress line would be due, and the last check of the
    // loop would fail for the wrong reason.
    ASSERT_GE(folders + 1, 10u);

    const NodeSyncOutcome outcome = run(kind);

    EXPECT_TRUE(outcome.listing_complete);
    EXPECT_FALSE(outcome.auth_error);
    EXPECT_FALSE(outcome.billing_error);
    ASSERT_NE(outcome.pending_set, nullptr);
    EXPECT_EQ(stored(kind, kind.folders), expected(kind, true));
    EXPECT_EQ(stored(kind, kind.files), expected(kind, false));
    // The word root stands for the top folder in request paths only; it must not reach the parent
    // column.
    EXPECT_EQ(
        column(std::string("SELECT COUNT(*) FROM ") + kind.folders + " WHERE parent = 'root'"),
        std::vector<std::string>{"0"});

    // The root's second page goes out with the first page's cursor.
    const std::string root_path =
        std::string("/v1.0/") + kind.name + "/" + kind.container + "/storage/root/list";
    // Requests of both rounds stay recorded in this test. The path names kind and container, so
    // the filter keeps only this round's root pages.
    std::vector<kestro::testing::RecordedRequest> root_pages;
    for (auto& request : fake_.requests()) {
      if (request.path == root_path) root_pages.push_back(request);
    }
    ASSERT_EQ(root_pages.size(), 2u);
    EXPECT_FALSE(root_pages[0].query_value("cursor"));
    // value_or turns a missing cursor into an empty one, so either of them fails here.
    EXPECT_FALSE(root_pages[1].query_value("cursor").value_or("").empty());
    EXPECT_EQ(root_pages[1].query_value("page_size"), "100");

    auto done = log_.find(Level::Info, "kestro_desktop_lib::sync::node_sync",
                          std::string("Completed ") + kind.label + " node sync");
    ASSERT_TRUE(done) << log_.dump();
    // folders counts what was listed, root included: 20 + 1 = 21. subfolders leaves the root out,
    // 20, and files is 300 - 20 = 280.
    EXPECT_EQ(log_.field(*done, "folders"), std::to_string(folders + 1));
    EXPECT_EQ(log_.field(*done, "subfolders"), std::to_string(folders));
    EXPECT_EQ(log_.field(*done, "files"), std::to_string(kNodes - folders));
    EXPECT_TRUE(log_.contains(Level::Debug, "kestro_desktop_lib::sync::node_sync",
                              std::string(kind.label) + " sync progress"));
  }
}

TEST_F(NodeSyncTest, AListingWhoseCursorExpiresIsRestartedAndStillMirroredExactly) {
  // All 150 nodes land in the root, with i = 0, 50 and 100 as folders. At 100 per page the root
  // needs a second page, and so there is a cursor to refuse.
  add_tree("ws1", 150, 150, 50);
  fake_.account().update(
      [](kestro::testing::AccountData& data) { data.cursor_requests_to_refuse = 1; });

  const NodeSyncOutcome outcome = run(kWorkspace);

  EXPECT_TRUE(outcome.listing_complete);
  EXPECT_EQ(listings_of("workspace", "ws1", "root"), 4u);  // page 2 refused, then both again
  // The first page arrives twice, so the exact comparison also shows that its nodes are not stored
  // twice.
  EXPECT_EQ(stored(kWorkspace, kWorkspace.folders), expected(kWorkspace, true));
  EXPECT_EQ(stored(kWorkspace, kWorkspace.files), expected(kWorkspace, false));
}

TEST_F(NodeSyncTest, AnEmptyContainerNeedsOneRequestAndIsComplete) {
  for (const Kind& kind : {kWorkspace, kShare}) {
    SCOPED_TRACE(kind.name);
    log_.clear();
    // request_count takes in every request to the fake, so those of the first round have to be
    // dropped before the second.
    fake_.clear_requests();

    const NodeSyncOutcome outcome = run(kind);

    EXPECT_TRUE(outcome.listing_complete);
    EXPECT_EQ(fake_.request_count(), 1u);
    EXPECT_EQ(listings_of(kind.name, kind.container, "root"), 1u);
    // The start line is logged under a target named after the kind, the completion line under the
    // shared node_sync target.
    EXPECT_TRUE(log_.contains(Level::Debug, std::string("kestro_desktop_lib::sync::") + kind.name,
                              std::string("Starting node sync for ") + kind.name));
    auto done = log_.find(Level::Info, "kestro_desktop_lib::sync::node_sync",
                          std::string("Completed ") + kind.label + " node sync");
    ASSERT_TRUE(done) << log_.dump();
    // The root is a listed folder but no subfolder, hence 1 here and 0 for subfolders.
    EXPECT_EQ(log_.field(*done, "folders"), "1");
    EXPECT_EQ(log_.field(*done, "files"), "0");
    EXPECT_EQ(log_.field(*done, "subfolders"), "0");
  }
}

TEST_F(NodeSyncTest, TopLevelRowsAreParentedToTheContainerAndDeeperOnesToTheirFolder) {
  small_tree(kWorkspace);
  ASSERT_TRUE(run(kWorkspace).listing_complete);

  EXPECT_EQ(stored(kWorkspace, kWorkspace.folders),
            (std::vector<Triple>{{"fa", "ws1", "A"}, {"faa", "fa", "AA"}, {"fb", "ws1", "B"}}));
  // Rows come in id order, not in the order they were added: a1 is before aa1 because the digit
  // sorts before the letter, and r1 is last.
  EXPECT_EQ(stored(kWorkspace, kWorkspace.files), (std::vector<Triple>{{"a1", "fa", "a1.txt"},
                                                                       {"aa1", "faa", "aa1.txt"},
                                                                       {"b1", "fb", "b1.txt"},
                                                                       {"r1", "ws1", "r1.txt"}}));
}

// One service error code and what the outcome must carry for it. With neither billing nor auth
// set, the walk is expected to skip the folder and go on. The name becomes part of the test's
// name, so it must be unique and made of letters, digits or underscores.
struct FailureCase {
  const char* name;
  std::int64_t code;
  int status;
  std::optional<api::BillingErrorKind> billing;
  bool auth;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FailureCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// NodeSyncTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class NodeSyncFailureTest : public NodeSyncTest,
                            public ::testing::WithParamInterface<FailureCase> {};

TEST_P(NodeSyncFailureTest, AListingErrorStopsOrSkipsAsItsCodeSays) {
  const FailureCase& c = GetParam();
  small_tree(kWorkspace);
  // No repeat count is given, so fa fails however often it is asked for and a retry cannot turn
  // the case into a success.
  fail_listing("workspace", "ws1", "fa", c.code, "The service says no", c.status);

  const NodeSyncOutcome outcome = run(kWorkspace);

  EXPECT_FALSE(outcome.listing_complete);
  EXPECT_EQ(outcome.auth_error, c.auth);
  // This has to be an ASSERT: the billing branch below dereferences the optional.
  ASSERT_EQ(outcome.billing_error.has_value(), c.billing.has_value());
  // The three billing codes and the two token codes end the walk; 1605 costs only the folder that
  // answered it.
  const bool stops = c.billing || c.auth;
  if (c.billing) {
    EXPECT_EQ(outcome.billing_error->kind, *c.billing);
    EXPECT_EQ(outcome.billing_error->message, "The service says no");
    auto line = log_.find(Level::Warn, "kestro_desktop_lib::sync::node_sync",
                          "Workspace billing error \u2014 The service says no");
    ASSERT_TRUE(line) << log_.dump();
    EXPECT_EQ(log_.field(*line, "container_id"), "ws1");
    EXPECT_EQ(log_.field(*line, "kind"), std::string(api::to_string(*c.billing)));
  } else if (c.auth) {
    auto line = log_.find(Level::Warn, "kestro_desktop_lib::sync::node_sync",
                          "Workspace auth error \u2014 aborting node sync");
    ASSERT_TRUE(line) << log_.dump();
    EXPECT_EQ(log_.field(*line, "container_id"), "ws1");
  } else {
    auto line =
        log_.find(Level::Warn, "kestro_desktop_lib::sync::node_sync", "API error fetching folder");
    ASSERT_TRUE(line) << log_.dump();
    EXPECT_EQ(log_.field(*line, "folder_id"), "fa");
  }

  // The root's listing was written before the failure in every case; the failed folder's
  // subtree never is. When the code stops the walk, nothing is listed after the failure: B is
  // listed beside A, so its listing may have been under way already (and then is written).
  const std::vector<Triple> folders = stored(kWorkspace, kWorkspace.folders);
  EXPECT_EQ(folders, (std::vector<Triple>{{"fa", "ws1", "A"}, {"fb", "ws1", "B"}}));
  const std::vector<Triple> files = stored(kWorkspace, kWorkspace.files);
  if (stops) {
    const std::size_t b_listings = listings_of("workspace", "ws1", "fb");
    EXPECT_LE(b_listings, 1u);
    std::vector<Triple> want{{"r1", "ws1", "r1.txt"}};
    // b1 goes in front to keep the sorted order in which stored returns its rows.
    if (b_listings != 0) want.insert(want.begin(), Triple{"b1", "fb", "b1.txt"});
    EXPECT_EQ(files, want);
  } else {
    EXPECT_EQ(files, (std::vector<Triple>{{"b1", "fb", "b1.txt"}, {"r1", "ws1", "r1.txt"}}));
  }
  EXPECT_EQ(listings_of("workspace", "ws1", "faa"), 0u);
  // The completion line means that the walk ran to its end, not that it read everything: OtherCode
  // leaves the listing incomplete and still logs it.
  EXPECT_EQ(log_.contains(Level::Info, "kestro_desktop_lib::sync::node_sync",
                          "Completed Workspace node sync"),
            !stops);
}

// The lambda at the end makes test names end in the case's name, such as TokenExpired, where the
// default would be a number.
INSTANTIATE_TEST_SUITE_P(
    Codes, NodeSyncFailureTest,
    ::testing::Values(FailureCase{"SubscriptionRequired", 1688, 402,
                                  api::BillingErrorKind::SubscriptionRequired, false},
                      FailureCase{"SubscriptionUpgradeRequired", 1695, 402,
                                  api::BillingErrorKind::SubscriptionUpgradeRequired, false},
                      FailureCase{"CreditLimitExceeded", 1696, 402,
                                  api::BillingErrorKind::CreditLimitExceeded, false},
                      FailureCase{"TokenRejected", 10008, 401, std::nullopt, true},
                      FailureCase{"TokenExpired", 10011, 401, std::nullopt, true},
                      FailureCase{"OtherCode", 1605, 400, std::nullopt, false}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(NodeSyncTest, AFolderThatCannotBeReadCostsItsSubtreeOnly) {
  small_tree(kShare);
  // The HTML body is not the service's error record and carries no code, so this is logged as a
  // failed fetch, not as an API error.
  fake_.script("GET", "/v1.0/share/sh1/storage/fa/list",
               kestro::testing::ScriptedAnswer::status(502, "<html>bad gateway</html>"));

  const NodeSyncOutcome outcome = run(kShare);

  EXPECT_FALSE(outcome.listing_complete);
  EXPECT_FALSE(outcome.auth_error);
  EXPECT_FALSE(outcome.billing_error);
  auto line =
      log_.find(Level::Warn, "kestro_desktop_lib::sync::node_sync", "Failed to fetch folder");
  ASSERT_TRUE(line) << log_.dump();
  EXPECT_EQ(log_.field(*line, "folder_id"), "fa");
  // aa1 is lost along with a1, because faa could only be learned from the listing of fa. b1 shows
  // that the walk went on.
  EXPECT_EQ(stored(kShare, kShare.files),
            (std::vector<Triple>{{"b1", "fb", "b1.txt"}, {"r1", "sh1", "r1.txt"}}));
}

TEST_F(NodeSyncTest, AFolderReachedTwiceIsListedOnce) {
  add_node("ws1", "fx", "", "X", true);
  add_node("ws1", "fy", "", "Y", true);
  add_node("ws1", "fx", "fy", "X again", true);  // the service lists fx under Y as well

  const NodeSyncOutcome outcome = run(kWorkspace);

  EXPECT_TRUE(outcome.listing_complete);
  // Only the number of listings is fixed here; the test leaves open which parent the row of fx
  // ends up with.
  EXPECT_EQ(listings_of("workspace", "ws1", "fx"), 1u);
  auto line = log_.find(Level::Warn, "kestro_desktop_lib::sync::node_sync",
                        "Folder already visited, skipping");
  ASSERT_TRUE(line) << log_.dump();
  EXPECT_EQ(log_.field(*line, "folder_id"), "fx");
}

// A folder id from the service that cannot be one path segment can never be listed; it must
// not keep the walk incomplete for ever (which would stop every sweep of the container).
TEST_F(NodeSyncTest, AFolderWhoseIdCannotBeListedIsSkippedAndTheWalkStaysComplete) {
  small_tree(kWorkspace);
  // In a URL path these two are dot segments, which get resolved away, so a request built from
  // them would name a different path.
  for (const char* id : {".", ".."}) add_node("ws1", id, "fa", "odd", true);

  const NodeSyncOutcome outcome = run(kWorkspace);

  EXPECT_TRUE(outcome.listing_complete);
  std::set<std::string> skipped;
  for (const auto& line : log_.all(Level::Warn, "kestro_desktop_lib::sync::node_sync",
                                   "Skipping folder whose id cannot be listed")) {
    skipped.insert(log_.field(line, "folder_id").value_or("<none>"));
  }
  // A set makes the order and any repeats of the warnings irrelevant, and a line without a
  // folder_id adds an entry that fails the comparison.
  EXPECT_EQ(skipped, (std::set<std::string>{".", ".."})) << log_.dump();
  EXPECT_FALSE(
      log_.contains(Level::Warn, "kestro_desktop_lib::sync::node_sync", "Failed to fetch folder"));
  // Only files are compared; whether the two odd folders get rows is left open.
  EXPECT_EQ(stored(kWorkspace, kWorkspace.files), expected(kWorkspace, false));
}

TEST_F(NodeSyncTest, AShutdownEndsTheWalkIncompleteBeforeTheNextListing) {
  small_tree(kWorkspace);
  // The token is cancelled before the walk starts, so even the root must not be requested.
  app().shutdown_token().cancel();

  const NodeSyncOutcome outcome = run(kWorkspace);

  EXPECT_FALSE(outcome.listing_complete);
  EXPECT_FALSE(outcome.auth_error);
  EXPECT_FALSE(outcome.billing_error);
  EXPECT_EQ(listings_of("workspace", "ws1", "root"), 0u);
}

TEST_F(NodeSyncTest, AListingThatCouldNotBeWrittenMakesTheWalkIncomplete) {
  small_tree(kWorkspace);
  // A connection without a busy timeout meets the write lock held here at once.
  auto own = db::Connection::open(home_ / "user" / "sync_v1.db");
  ASSERT_TRUE(own) << own.error().chain();
  // IMMEDIATE takes SQLite's write lock right away; a plain BEGIN would take it only at the first
  // write, and the sync could then write unhindered.
  sql("BEGIN IMMEDIATE");

  // run would use the fixture's connection, which holds the lock itself, and the writes would go
  // through.
  const NodeSyncOutcome outcome = sync_workspace_nodes(app(), kAccessToken, *own, "ws1");
  // Nothing was written in this transaction, so the rollback only releases the lock.
  sql("ROLLBACK");

  EXPECT_FALSE(outcome.listing_complete);
  EXPECT_FALSE(outcome.billing_error);
  EXPECT_TRUE(log_.contains(Level::Warn, "kestro_desktop_lib::sync::node_sync",
                            "Failed to write listed files"))
      << log_.dump();
  // fa and fb came with the root's answer, which could not be written, so neither may have a row.
  EXPECT_TRUE(stored(kWorkspace, kWorkspace.folders).empty());
}

}  // namespace
}  // namespace kestro::sync::testing
