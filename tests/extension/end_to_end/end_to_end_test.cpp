// The extension process on a database that the main application's real sync filled from the
// fake service: enumeration, item lookups, the error mapping, change enumeration after a sync
// recorded changes and signalled, and listings with queued changes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "core/json/writer.h"
#include "extension/end_to_end/extension_fixture.h"
#include "support/sql_reading/job_rows.h"
#include "support/sql_reading/sql_reading.h"
#include "support/sql_reading/user_database.h"
#include "sync/cycle/sync_cycle.h"

namespace kestro::extension::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
namespace fp = platform::fileprovider;

// These tests run the extension as a separate process and question it over its host socket, while
// the sync that fills the shared database runs inside the test process. The fixture prepares the
// account, signs in, runs one sync cycle and only then starts the extension, so each test begins
// with mirrored rows. Answers come back as JSON and are compared by identifier or file name. Tests
// that need later changes edit the fake account and sync again, or insert job rows directly.
// Signals recorded by the test's system object reach the extension only when a test forwards them.
constexpr const char* kRoot = "NSFileProviderRootContainerItemIdentifier";
constexpr const char* kWorkingSet = "NSFileProviderWorkingSetContainerItemIdentifier";

// Accepts both shapes an answer's list can have: a bare string is itself the identifier, an object
// supplies its "identifier" member. Each object must have that member, because the result of the
// lookup is dereferenced directly.
std::vector<std::string> ids(const json::Value& list) {
  std::vector<std::string> out;
  for (const json::Value& v : list.as_array())
    out.push_back(v.is_string() ? v.as_string() : v.find("identifier")->as_string());
  return out;
}

// Keeps the order of the answer, so a caller's ElementsAre also checks the sorting.
std::vector<std::string> names(const json::Value& list) {
  std::vector<std::string> out;
  for (const json::Value& v : list.as_array()) out.push_back(v.find("filename")->as_string());
  return out;
}

class ExtensionEndToEnd : public ExtensionEndToEndFixture {
 protected:
  // The order matters: the account must be complete before the sync reads it, and the sync must
  // finish before the extension starts. A fatal assertion inside a helper only leaves that helper,
  // so the ASSERT_NO_FATAL_FAILURE wrappers are what stop the set-up here.
  void SetUp() override {
    // The account: org o1 with workspace w1 (a folder tree), a share s1 of o1 and a share s2
    // of nobody's org.
    fake_.account().update([](kestro::testing::AccountData& data) {
      add_acme_org(data);
      add_joined_workspace(data, "w1", "w1", "Engineering");
      // Both shares are built the same way, without an organisation, and the tests expect both
      // under the "shares" container.
      for (const char* id : {"s1", "s2"}) add_joined_share(data, id, std::string("Share ") + id);
    });
    // Specs and plan.pdf lie inside Docs, which gives the tests a second level; the other nodes
    // are at the top of their container.
    node("w1", "docs", "", "Docs", true);
    node("w1", "specs", "docs", "Specs", true);
    node("w1", "readme", "", "README.md", false);
    node("w1", "plan", "docs", "plan.pdf", false);
    node("w1", "old", "", "old.txt", false);
    node("s1", "shared", "", "shared.txt", false);
    node("s1", "sfolder", "", "Handouts", true);

    ASSERT_NO_FATAL_FAILURE(sign_in_with_shared_database());
    sync::run_sync_cycle(app(), services_);
    // Shows that the sync really wrote rows before any test relies on them. The match is exact, so
    // folders and the share's file must not appear in this table.
    ASSERT_THAT(kestro::testing::column(db_.connection(), "SELECT file_id FROM workspace_files"),
                UnorderedElementsAre("readme", "plan", "old"));
    ASSERT_NO_FATAL_FAILURE(start_extension());
  }

  // For containers expected to list: a failed call is recorded as a test failure and yields a null
  // value. Expected failures go through error_of instead.
  json::Value list(const std::string& container) {
    return call("enumerate_items", arguments({{"container", container}}));
  }
  // The signals the main application sent since the last call, handed to the host.
  std::vector<json::Value> forward_signals() {
    std::vector<json::Value> events;
    for (const std::string& container : system_->arguments_of("signal")) {
      EXPECT_TRUE(fp::signal_host(process_->socket_dir(), "kestro.sync", container));
    }
    // Forgets what was just forwarded, so that the next call does not send the same signals again.
    system_->clear_calls();
    // The object is built by hand because arguments() takes text members only and "since" is a
    // number.
    json::Value log = call("signal_log", [&] {
      json::Value a = json::Value::object();
      a.add("since", signals_seen_);
      return a;
    }());
    for (const json::Value& e : log.find("events")->as_array()) events.push_back(e);
    // Moves the cursor past the events just read, so the next call returns later ones only.
    signals_seen_ = *log.find("next")->as_u64();
    return events;
  }

  // Position in the extension's signal log up to which forward_signals has read.
  std::uint64_t signals_seen_ = 0;
};

TEST_F(ExtensionEndToEnd, EnumeratesTheMirroredTreeInSinglePages) {
  json::Value root = list(kRoot);
  EXPECT_THAT(ids(*root.find("items")), ElementsAre("org:o1", "shares"));
  EXPECT_EQ(*root.find("batches")->as_u64(), 1u);
  EXPECT_TRUE(root.find("next_page")->is_null());
  EXPECT_THAT(ids(*list("org:o1").find("items")), ElementsAre("ws:w1"));

  json::Value workspace = list("ws:w1");
  // Folders come before files, and names sort by byte value: "README.md" precedes "old.txt"
  // because capital letters sort before small ones.
  EXPECT_THAT(ids(*workspace.find("items")),
              ElementsAre("wsf:docs", "wsfile:readme", "wsfile:old"));
  EXPECT_EQ(*workspace.find("batches")->as_u64(), 1u);
  EXPECT_THAT(ids(*list("wsf:docs").find("items")), ElementsAre("wsf:specs", "wsfile:plan"));
  EXPECT_THAT(ids(*list("shares").find("items")), UnorderedElementsAre("share:s1", "share:s2"));
  EXPECT_THAT(ids(*list("share:s1").find("items")), ElementsAre("shf:sfolder", "shfile:shared"));

  json::Value working_set = list(kWorkingSet);
  std::vector<std::string> all = ids(*working_set.find("items"));
  EXPECT_EQ(all.front(), "org:o1");
  EXPECT_EQ(all.back(), "shares");
  EXPECT_THAT(all, ::testing::IsSupersetOf({"ws:w1", "wsf:docs", "wsf:specs", "wsfile:plan",
                                            "share:s1", "shfile:shared", "share:s2"}));
  // One organisation, one workspace, two shares, three folders, four files and the "shares"
  // container: 1 + 1 + 2 + 3 + 4 + 1 = 12.
  EXPECT_EQ(all.size(), 12u);
  // An empty page is still one finished page.
  json::Value empty = list("wsf:specs");
  EXPECT_THAT(ids(*empty.find("items")), IsEmpty());
  // No batch is delivered for a folder without children, whereas the small listings above arrive
  // in one.
  EXPECT_EQ(*empty.find("batches")->as_u64(), 0u);
  EXPECT_TRUE(empty.find("next_page")->is_null());
}

TEST_F(ExtensionEndToEnd, LooksItemsUpWithTheirTypesAndCapabilities) {
  // Copies the item out of the answer, which is a temporary that ends with this statement; a
  // reference or pointer into it would dangle.
  json::Value plan = *call("item", arguments({{"identifier", "wsfile:plan"}})).find("item");
  EXPECT_EQ(plan.find("filename")->as_string(), "plan.pdf");
  EXPECT_EQ(plan.find("parent")->as_string(), "wsf:docs");
  EXPECT_EQ(plan.find("content_type")->as_string(), "com.adobe.pdf");
  EXPECT_EQ(*plan.find("capabilities")->as_u64(), 47u);  // the initial sync is complete
  EXPECT_EQ(*plan.find("flags")->as_u64(), 6u);
  EXPECT_FALSE(plan.find("size")->is_null());

  json::Value ws = *call("item", arguments({{"identifier", "ws:w1"}})).find("item");
  EXPECT_EQ(ws.find("filename")->as_string(), "Engineering");
  EXPECT_EQ(ws.find("parent")->as_string(), "org:o1");
  EXPECT_EQ(ws.find("content_type")->as_string(),
            "kestro.desktop.folder.workspace");  // bundle type
  EXPECT_EQ(*ws.find("capabilities")->as_u64(), 3u);
  json::Value share = *call("item", arguments({{"identifier", "share:s2"}})).find("item");
  EXPECT_EQ(share.find("parent")->as_string(), "shares");
  EXPECT_EQ(share.find("content_type")->as_string(), "kestro.desktop.folder.share");
  json::Value root = *call("item", arguments({{"identifier", kRoot}})).find("item");
  EXPECT_EQ(root.find("filename")->as_string(), "Kestro");
  EXPECT_NE(process_->log_text().find("UTType check: kestro.desktop.folder.org — RESOLVED"),
            std::string::npos);
}

TEST_F(ExtensionEndToEnd, MapsEachFailureToTheSystemsError) {
  // One row: the host call, its single text argument, and the error domain and code expected back.
  struct Case {
    std::string call;
    std::string key;
    std::string value;
    std::string domain;
    std::int64_t code;
  };
  // The working set can be enumerated but is not an item, so looking it up fails with the same
  // code as unknown, malformed and ignored identifiers.
  for (const Case& c : std::vector<Case>{
           {"item", "identifier", kWorkingSet, "NSFileProviderErrorDomain", -1005},
           {"item", "identifier", "wsfile:nope", "NSFileProviderErrorDomain", -1005},
           {"item", "identifier", "bogus", "NSFileProviderErrorDomain", -1005},
           {"item", "identifier", "ignored:x", "NSFileProviderErrorDomain", -1005},
           {"enumerate_items", "container", "foo", "NSCocoaErrorDomain", 3328},
           {"enumerate_changes", "container", "ws:w1", "NSFileProviderErrorDomain", -1002},
       }) {
    json::Value args = arguments({{c.key.c_str(), c.value}});
    // Change enumeration takes an anchor as well. Nothing in this test has listed ws:w1
    // beforehand, unlike in the change test below.
    if (c.call == "enumerate_changes") args.add("anchor", "0000000000000000");
    // If the call fails with some other kind of error, error_of returns an empty ProviderError,
    // and the comparisons below then report the mismatch.
    fp::ProviderError error = error_of(c.call, std::move(args));
    EXPECT_EQ(error.domain, c.domain) << c.call << " " << c.value;
    EXPECT_EQ(error.code, c.code) << c.call << " " << c.value;
  }
  EXPECT_EQ(error_of("enumerate_items", arguments({{"container", "foo"}})).localized_description,
            "This operation is not supported.");
}

TEST_F(ExtensionEndToEnd, ReportsTheChangesASyncRecordedWhenSignalled) {
  // The system knows the working set and the workspace from full enumerations.
  list(kWorkingSet);
  list("ws:w1");
  // Drops signals recorded so far, including those of the set-up's sync, so that only the second
  // cycle's are forwarded.
  system_->clear_calls();
  // On the service: old.txt is removed, Docs is renamed and a new file arrives.
  fake_.account().update([](kestro::testing::AccountData& data) {
    std::erase_if(data.nodes, [](const auto& n) { return n.id == "old"; });
    for (auto& n : data.nodes) {
      if (n.id == "docs") {
        n.name = "Documents";
        ++n.version;
        n.modified = "2025-05-05 05:05:05";
      }
    }
    ++data.listing_generation;
  });
  node("w1", "fresh", "", "fresh.txt", false);
  clock_.advance(std::chrono::seconds(2));  // the second cycle's rows sort after the first's
  sync::run_sync_cycle(app(), services_);

  std::vector<json::Value> events = forward_signals();
  ASSERT_FALSE(events.empty());
  // These point into events, which must stay unchanged while they are used. If a container was
  // signalled more than once, the last event wins.
  const json::Value* working_set = nullptr;
  const json::Value* workspace = nullptr;
  for (const json::Value& e : events) {
    EXPECT_TRUE(e.find("error")->is_null()) << json::write_value(e);
    if (e.find("container")->as_string() == kWorkingSet) working_set = &e;
    if (e.find("container")->as_string() == "ws:w1") workspace = &e;
  }
  ASSERT_NE(working_set, nullptr);
  ASSERT_NE(workspace, nullptr) << "the renamed folder's container was signalled";
  EXPECT_FALSE(working_set->find("full")->as_bool());
  EXPECT_THAT(ids(*working_set->find("deleted")), ElementsAre("wsfile:old"));
  EXPECT_FALSE(workspace->find("full")->as_bool());
  // README.md did not change, yet it is expected too: the update carries the workspace's current
  // top-level children, folder first, without the deleted old.txt.
  EXPECT_THAT(names(*workspace->find("updated")),
              ElementsAre("Documents", "README.md", "fresh.txt"));
  EXPECT_NE(workspace->find("anchor")->as_string(), "0000000000000000");
  EXPECT_FALSE(std::filesystem::exists(container() / "deleted_identifiers"));
  EXPECT_FALSE(std::filesystem::exists(container() / "changed_containers"));

  // Signalled again with nothing new: nothing to report.
  ASSERT_TRUE(fp::signal_host(process_->socket_dir(), "kestro.sync", "ws:w1"));
  // The recorded signals were cleared by the previous call, so nothing is forwarded here; the
  // single event read past the cursor comes from the direct signal above.
  std::vector<json::Value> quiet = forward_signals();
  ASSERT_EQ(quiet.size(), 1u);
  EXPECT_THAT(ids(*quiet[0].find("deleted")), IsEmpty());
  EXPECT_THAT(ids(*quiet[0].find("updated")), IsEmpty());
}

TEST_F(ExtensionEndToEnd, ListingsShowQueuedRenamesAndHideQueuedDeletions) {
  // The jobs are written straight into the queue and no processor runs in this test, so any effect
  // seen comes from the extension laying them over the mirrored rows.
  kestro::testing::JobRow rename;
  rename.node_id = "readme";
  rename.container_id = "w1";
  rename.node_type = "file";
  rename.payload_json = R"({"Rename":{"old_name":"README.md","new_name":"READ ME.md"}})";
  kestro::testing::insert_job(db_.connection(), rename);
  kestro::testing::JobRow del;
  del.mutation_type = "delete";
  del.node_id = "docs";
  del.container_id = "w1";
  del.payload_json = R"({"Delete":{}})";
  // A deletion in this state must still hide the folder, because its row remains in the database.
  del.status = "pushed";
  kestro::testing::insert_job(db_.connection(), del);

  json::Value workspace = list("ws:w1");
  EXPECT_THAT(names(*workspace.find("items")), ElementsAre("READ ME.md", "old.txt"));
  // A single lookup must apply the queued rename just as the listing does.
  EXPECT_EQ(call("item", arguments({{"identifier", "wsfile:readme"}}))
                .find("item")
                ->find("filename")
                ->as_string(),
            "READ ME.md");
  EXPECT_EQ(error_of("item", arguments({{"identifier", "wsf:docs"}})).code, -1005);
  // The rows themselves are unchanged.
  EXPECT_EQ(kestro::testing::value(db_.connection(),
                                   "SELECT name FROM workspace_files WHERE file_id = 'readme'"),
            "README.md");
}

TEST_F(ExtensionEndToEnd, StopsCleanlyOnTerm) {
  // Closes the test's connection before the process is asked to end.
  client_.reset();
  // Zero means the process handled SIGTERM and exited by itself; death by the signal would give
  // 128 + 15 = 143. stop() also waits for the end, so the log read next is complete.
  EXPECT_EQ(process_->stop(), 0) << process_->log_text();
  EXPECT_NE(process_->log_text().find("[KestroExt] invalidate called"), std::string::npos);
}

}  // namespace
}  // namespace kestro::extension::testing
