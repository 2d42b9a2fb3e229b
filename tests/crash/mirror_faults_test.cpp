// The mirror of the real application converges to the service whatever happens during its
// first sync: SIGKILLs, listing answers refused, dropped or cut short, changes made at the
// service while it walks the tree, a move the service refuses, and a restart after each. The
// bundle's `kestro-desktop` runs signed in against the fake service with its supervised
// extension and mount (the user's world); after each fault the database is compared with the
// service's tree, node by node, and the folder is read where the fault left a mark.
//
// The kill points are drawn from a seeded generator; the seed is printed, and
// KESTRO_CRASH_SEED=<n> runs the same points again.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/json/writer.h"
#include "crash/crash_seed.h"
#include "support/fake_kestro/routes/storage_routes.h"
#include "support/node_trees/node_trees.h"
#include "support/sql_reading/sql_reading.h"
#include "support/sql_reading/user_database.h"
#include "support/user_world/user_world.h"
#include "support/webdriver/webdriver_client.h"

namespace kestro::testing {

using kestro::crash::testing::crash_seed;
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Tree = std::set<std::string>;

// A first mirror and its follow-up cycles (15 s after the first) in the sanitizer build.
constexpr auto kMirrorLimit = 240s;
constexpr auto kJobLimit = 120s;

// The big workspace: `kBatches` folders of `kItems` files at its top; every tenth folder also
// holds an empty file and a nested folder of three files.
constexpr int kBatches = 60;
constexpr int kItems = 40;

bool is_listing(const RecordedRequest& r) {
  return r.path.find("/storage/") != std::string::npos && r.path.ends_with("/list");
}

std::string batch_id(int f) { return "big-f" + std::to_string(f); }
std::string batch_name(int f) { return "Batch " + std::to_string(f); }

// What one tree has and the other lacks, a few lines of each, for a readable failure.
std::string difference(const Tree& database, const Tree& service) {
  std::string out;
  for (const auto& [from, to, label] : {std::tuple{&service, &database, "missing locally: "},
                                        std::tuple{&database, &service, "not at the service: "}}) {
    int shown = 0;
    std::size_t count = 0;
    for (const std::string& line : *from) {
      if (to->count(line) != 0) continue;
      ++count;
      if (shown++ < 12) out += std::string(label) + line + "\n";
    }
    if (count > 0) out += std::to_string(count) + " in all\n";
  }
  return out;
}

class MirrorFaults : public UserWorld {
 protected:
  MirrorFaults() : random_(crash_seed("mirror faults")) {
    fake_.account().update([](AccountData& data) {
      FakeWorkspace big;
      big.id = "ws-big";
      big.folder_name = "Big";
      big.name = "Big";
      big.user_status = "joined";
      big.org_domain = "demo-1";
      data.workspaces.push_back(big);
    });
    for (int f = 1; f <= kBatches; ++f) {
      const std::string folder = batch_id(f);
      add_fake_node(fake_.account(), "ws-big", folder, "", batch_name(f), true);
      for (int c = 1; c <= kItems; ++c) {
        add_fake_node(fake_.account(), "ws-big", folder + "-" + std::to_string(c), folder,
                      "item-" + std::to_string(c) + ".bin", false);
      }
      if (f % 10 != 0) continue;
      FakeNode empty;
      empty.id = folder + "-empty";
      empty.container_id = "ws-big";
      empty.parent_id = folder;
      empty.name = "__init__.py";
      add_fake_node(fake_.account(), empty);
      add_fake_node(fake_.account(), "ws-big", folder + "-sub", folder, "Nested", true);
      for (int c = 1; c <= 3; ++c) {
        add_fake_node(fake_.account(), "ws-big", folder + "-sub-" + std::to_string(c),
                      folder + "-sub", "deep-" + std::to_string(c) + ".txt", false);
      }
    }
  }

  fs::path container() const {
    return home_ / "Library/Group Containers/K4T7R2M9QZ.kestro.desktop";
  }
  fs::path database_file() const { return container() / "user-1" / "sync_v1.db"; }
  bool marker() const { return fs::exists(container() / "initial_sync_complete"); }

  Tree service_set() const {
    const std::vector<std::string> nodes = service_tree(fake_);
    return Tree(nodes.begin(), nodes.end());
  }
  Tree database_set() const {
    std::optional<db::DbPool> pool = open_user_database(database_file());
    if (!pool) return {"<no database>"};
    auto connection = pool->get();
    if (!connection) return {"<no connection>"};
    const std::vector<std::string> nodes = database_tree(**connection);
    return Tree(nodes.begin(), nodes.end());
  }
  std::string db_value(const std::string& select) const {
    std::optional<db::DbPool> pool = open_user_database(database_file());
    if (!pool) return "<no database>";
    auto connection = pool->get();
    if (!connection) return "<no connection>";
    return value(**connection, select);
  }

  void expect_database_equals_service(const std::string& when) {
    const Tree database = database_set();
    const Tree service = service_set();
    EXPECT_TRUE(database == service) << when << ":\n" << difference(database, service);
  }

  // The work of a start's sync timer has ended with a whole mirror: the application says so
  // once its last cycle has ended and no follow-up is due (the marker is written before the
  // follow-up is decided, so it alone says nothing of a cycle still to come), and every
  // follow-up it announced has run.
  void wait_whole_mirror() {
    ASSERT_TRUE(app_->wait_for_line("Mirror whole, no follow-up due", kMirrorLimit))
        << "the mirror never settled whole\n"
        << app_output();
    EXPECT_TRUE(marker());
    const std::size_t follow_ups = app_->count_lines("Mirror incomplete, syncing again") +
                                   app_->count_lines("First mirror complete, syncing once more");
    EXPECT_EQ(app_->count_lines("Sync cycle completed"), follow_ups + 1) << app_output();
  }

  // Starts the application; the listings counted for a kill point begin here.
  void launch_counted() {
    next_request_ = fake_.request_count() + 1;
    ASSERT_NO_FATAL_FAILURE(launch());
  }
  // SIGKILL right after (or a few milliseconds after) the `count`-th listing request since the
  // start; false when the first cycle completed before it came.
  bool kill_at_listing(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + kMirrorLimit;
    std::size_t seen = 0;
    while (seen < count) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      const std::optional<RecordedRequest> next = fake_.wait_for_request(next_request_, 200ms);
      if (!next) {
        if (app_->has_line("Sync cycle completed")) return false;
        continue;
      }
      ++next_request_;
      if (is_listing(*next)) ++seen;
    }
    if (std::uniform_int_distribution<int>(0, 1)(random_) == 1) {
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::uniform_int_distribution<int>(1, 40)(random_)));
    }
    std::printf("killed at listing %zu\n", count);
    std::fflush(stdout);
    kill_app();
    return true;
  }

  std::size_t swept_lines() { return app_->count_lines("Swept stale"); }

  // A start after the fault's run: its two full cycles sweep nothing (the service is as the
  // last cycle left it) and the mirror still equals the service.
  void expect_restart_sweeps_nothing() {
    stop_app();
    EXPECT_TRUE(marker()) << "a whole mirror's marker stays after a plain end";
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(wait_whole_mirror());
    EXPECT_EQ(swept_lines(), 0u) << app_output();
    expect_database_equals_service("after a restart");
    EXPECT_EQ(app_->count_lines("Mirror incomplete, syncing again"), 0u);
  }

  // The names the mount shows in a folder, or none when it cannot be read.
  std::set<std::string> shown(const std::string& relative) const {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(at(relative), ec))
      names.insert(entry.path().filename().string());
    return names;
  }
  // The names the service holds in a folder of a container.
  std::set<std::string> held(const std::string& container_id, const std::string& folder) const {
    return fake_.account().read([&](const AccountData& d) {
      std::set<std::string> names;
      for (const FakeNode& n : d.nodes)
        if (n.container_id == container_id && n.parent_id == folder) names.insert(n.name);
      return names;
    });
  }

  std::size_t random_in(std::size_t low, std::size_t high) {
    return std::uniform_int_distribution<std::size_t>(low, high)(random_);
  }

  std::mt19937 random_;
  std::size_t next_request_ = 1;
};

TEST_F(MirrorFaults, KillsDuringTheFirstMirrorThenAStartThatCompletesIt) {
  // The first mirror lists about 80 folders; each start is killed somewhere inside its walk,
  // before it could have listed everything.
  for (int run = 0; run < 3; ++run) {
    ASSERT_NO_FATAL_FAILURE(launch_counted());
    const std::size_t point = random_in(3, 50);
    ASSERT_TRUE(kill_at_listing(point))
        << "run " << run << ": the mirror ended before listing " << point << "\n"
        << app_output();
    EXPECT_FALSE(marker()) << "a mirror killed half way is marked complete";
    EXPECT_EQ(db_value("PRAGMA integrity_check"), "ok");
  }
  // The start that runs to its end: the marker comes only with a whole mirror.
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_TRUE(eventually([&] { return marker(); }, kMirrorLimit, 100ms)) << app_output();
  expect_database_equals_service("as soon as the marker is written");
  ASSERT_NO_FATAL_FAILURE(wait_whole_mirror());
  expect_database_equals_service("after the follow-up cycle");
  ASSERT_NO_FATAL_FAILURE(expect_restart_sweeps_nothing());
}

// Listing answers that fail each way during the first mirror, in folders of the big
// workspace and at the top of a share and of a small workspace.
struct ListingFault {
  const char* kind;       // "workspace" or "share"
  const char* container;  // its identifier
  const char* folder;     // the folder listed ("root": the container's top)
  ScriptedAnswer answer;
};

TEST_F(MirrorFaults, FailedListingsLeaveTheMirrorIncompleteUntilAFollowUpListsThem) {
  const std::vector<ListingFault> faults = {
      {"workspace", "ws-big", "big-f3", ScriptedAnswer::status(500, "busy")},
      {"workspace", "ws-big", "big-f9", ScriptedAnswer::status(429, "slow down")},
      {"workspace", "ws-big", "big-f14", ScriptedAnswer::close()},
      {"workspace", "ws-big", "big-f20", ScriptedAnswer::route_then_cut()},
      {"workspace", "ws-big", "big-f33",
       ScriptedAnswer::answer(FakeResponse::json(R"({"result":tru)"))},
      {"share", "share-press", "root", ScriptedAnswer::route_then_cut()},
      {"workspace", "ws-lab", "root", ScriptedAnswer::close()},
  };
  const auto path_of = [](const ListingFault& fault) {
    return std::string("/v1.0/") + fault.kind + "/" + fault.container + "/storage/" + fault.folder +
           "/list";
  };
  for (const ListingFault& fault : faults) fake_.script("GET", path_of(fault), fault.answer);

  // Mounted, and the first cycle's end looked at before the follow-up makes the mirror whole.
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_TRUE(wait_mounted()) << app_output();
  // The first cycle ended with parts of three containers unlisted: no marker, not
  // "Connected" (the sync status reads the same incomplete mark), and a follow-up on its way.
  ASSERT_TRUE(
      app_->wait_for_line("Mirror incomplete, initial_sync_complete not written", kMirrorLimit))
      << app_output();
  EXPECT_TRUE(app_->has_line_with({"Mirror incomplete, initial_sync_complete not written",
                                   "workspace ws-big", "share share-press", "workspace ws-lab"}))
      << app_output();
  // Announced once the cycle's last steps have ended, the extension's signals among them.
  EXPECT_TRUE(app_->wait_for_line("Mirror incomplete, syncing again", kMirrorLimit))
      << app_output();
  EXPECT_FALSE(marker());

  ASSERT_NO_FATAL_FAILURE(wait_whole_mirror());
  EXPECT_EQ(swept_lines(), 0u) << "nothing left the service: " << app_output();
  expect_database_equals_service("after the follow-up cycles");
  for (const ListingFault& fault : faults) {
    std::size_t listed = 0;
    for (const RecordedRequest& r : fake_.requests()) listed += r.path == path_of(fault);
    EXPECT_GE(listed, 2u) << path_of(fault) << " was never listed again";
  }
  // The folder shows what the failed listings had left out.
  for (const auto& [relative, container_id, folder] :
       {std::tuple{"Acme Studio/Big/Batch 20", "ws-big", "big-f20"},
        std::tuple{"Acme Studio/Big/Batch 3", "ws-big", "big-f3"},
        std::tuple{"Shared with me/Press kit", "share-press", ""}}) {
    const std::set<std::string> want = held(container_id, folder);
    EXPECT_TRUE(eventually([&] { return shown(relative) == want; }, 30s))
        << relative << " shows " << shown(relative).size() << " of " << want.size() << "\n"
        << extension_log();
  }
  ASSERT_NO_FATAL_FAILURE(expect_restart_sweeps_nothing());
}

// Changes made at the service while the first mirror walks the big workspace, in folders it
// had listed already and in folders it had not listed yet.
TEST_F(MirrorFaults, ChangesDuringTheFirstMirrorAreTakenIn) {
  // Read and written under the account's lock only; shared, for the service may still list
  // after a failed assertion ends the test's scope.
  struct Walk {
    std::set<std::string> listed;
    int listings = 0;
    bool changed = false;
  };
  auto walk = std::make_shared<Walk>();
  fake_.account().update([walk](AccountData& d) {
    d.before_listing = [walk](AccountData& data, const RecordedRequest& request) {
      auto& [listed, listings, changed] = *walk;
      if (request.params.count("container_id") == 0 ||
          request.params.at("container_id") != "ws-big" || request.query_value("cursor")) {
        return;
      }
      const std::string folder = request.params.at("node_id");
      if (changed || ++listings < 25) {
        listed.insert(folder);
        return;
      }
      // The first two folders listed and the last two not listed yet, of the top's batches.
      std::vector<int> done;
      std::vector<int> ahead;
      for (int f = 1; f <= kBatches; ++f) {
        if (batch_id(f) == folder) continue;
        (listed.count(batch_id(f)) != 0 ? done : ahead).push_back(f);
      }
      if (done.size() < 2 || ahead.size() < 2) {
        listed.insert(folder);
        return;
      }
      changed = true;
      const std::string a = batch_id(done[0]), b = batch_id(done[1]);
      const std::string y = batch_id(ahead[ahead.size() - 2]), z = batch_id(ahead.back());
      auto find = [&](const std::string& id) -> FakeNode* {
        for (FakeNode& n : data.nodes)
          if (n.id == id) return &n;
        return nullptr;
      };
      auto add = [&](const std::string& id, const std::string& parent, const std::string& name,
                     bool is_folder) {
        FakeNode n;
        n.id = id;
        n.container_id = "ws-big";
        n.parent_id = parent;
        n.name = name;
        n.is_folder = is_folder;
        if (!is_folder) n.contents = "made during the mirror";
        data.nodes.push_back(n);
      };
      for (const std::string& f : {a, z}) {
        add(f + "-new", f, "made during.txt", false);
        add(f + "-newdir", f, "new folder", true);
        add(f + "-newdir-1", f + "-newdir", "inside.txt", false);
        std::erase_if(data.nodes, [&](const FakeNode& n) { return n.id == f + "-2"; });
        find(f + "-3")->name = "renamed during.bin";
      }
      find(b)->name = "Batch renamed after listing";
      find(y)->name = "Batch renamed before listing";
      find(a + "-4")->parent_id = z;  // from a listed folder into one not listed yet
      find(z + "-4")->parent_id = a;  // and back the other way
      find(z + "-5")->parent_id = b;  // moved and renamed, past the walk
      find(z + "-5")->name = "moved in.bin";
      std::erase_if(data.nodes, [&](const FakeNode& n) { return n.id == y + "-1"; });
      add("big-new-top", "", "New batch", true);
      add("big-new-top-1", "big-new-top", "first.bin", false);
      ++data.listing_generation;
    };
  });
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_NO_FATAL_FAILURE(wait_whole_mirror());
  const bool changed = fake_.account().update([&](AccountData& d) {
    d.before_listing = nullptr;
    return walk->changed;
  });
  ASSERT_TRUE(changed) << "the mirror listed too few folders for the changes";
  expect_database_equals_service("after the follow-up cycle");
  ASSERT_NO_FATAL_FAILURE(expect_restart_sweeps_nothing());
}

// What the window says meanwhile: the dashboard, as the application shows it when started by
// WebKit's driver, says "Syncing..." from the first cycle's end until the follow-up has listed
// what a cut answer left out, and "Connected" only then.
TEST_F(MirrorFaults, TheWindowSaysSyncingUntilTheMirrorIsWhole) {
  fake_.script("GET", "/v1.0/workspace/ws-big/storage/big-f7/list",
               ScriptedAnswer::route_then_cut());
  const int port = free_loopback_port();
  ASSERT_NE(port, 0);
  std::map<std::string, std::string> variables =
      lib::testing::desktop_variables(home_.path(), fake_.base_url(), home_ / "extension");
  variables["TMPDIR"] = (home_ / "tmp").string();
  // The driver's standard output is the application's log.
  lib::testing::DesktopProcess driver(
      "/usr/bin/WebKitWebDriver", {"--host=127.0.0.1", "--port=" + std::to_string(port)},
      lib::testing::child_environment(variables), home_ / "stderr.log");
  ASSERT_TRUE(driver.started());
  struct EndApplication {
    lib::testing::DesktopProcess& driver;
    ~EndApplication() {
      const pid_t application = lib::testing::child_running(driver.pid(), KESTRO_DESKTOP_PROGRAM);
      if (application == 0) return;
      ::kill(application, SIGTERM);
      if (!lib::testing::eventually([&] { return lib::testing::ended(application); }, 30s))
        ::kill(application, SIGKILL);
    }
  } end_application{driver};
  WebDriverClient client(port);
  ASSERT_TRUE(client.wait_ready(kStartLimit));
  std::optional<WebDriverSession> window =
      client.new_session(KESTRO_DESKTOP_PROGRAM, {"--automation"});
  ASSERT_TRUE(window) << driver.output();

  const std::string status_card = "document.querySelector('[data-card=\"status\"]')";
  const auto status_says = [&](const std::string& text) {
    return status_card + " !== null && " + status_card + ".innerText.includes(" +
           json::write_value(json::Value(text)) + ")";
  };
  ASSERT_TRUE(
      driver.wait_for_line("Mirror incomplete, initial_sync_complete not written", kMirrorLimit))
      << driver.output();
  ASSERT_EQ(driver.count_lines("Sync cycle completed"), 1u);
  EXPECT_TRUE(window->until(
      "location.pathname.startsWith('/dashboard') && " + status_says("Syncing..."), 10s))
      << json::write_value(window->execute("return document.body.innerText"));
  EXPECT_EQ(driver.count_lines("Sync cycle completed"), 1u) << "the check came too late";
  EXPECT_EQ(
      json::write_value(window->execute("return " + status_card + ".innerText")).find("Connected"),
      std::string::npos);

  ASSERT_TRUE(driver.wait_for_line("Mirror whole, no follow-up due", kMirrorLimit))
      << driver.output();
  EXPECT_EQ(driver.count_lines("Sync cycle completed"), 2u) << driver.output();
  EXPECT_TRUE(window->until(status_says("Connected"), 30s))
      << json::write_value(window->execute("return document.body.innerText"));
  EXPECT_TRUE(marker());
  expect_database_equals_service("after the follow-up cycle");
  window->end();
}

// A folder moved through the mount into another workspace that (unknown to this mirror yet)
// holds one of the same name: the service refuses with 409/1603, the job ends Failed with the
// service's reason, and the folder shows again where the service has it.
TEST_F(MirrorFaults, AMoveTheServiceRefusesFailsAndTheFolderShowsAgain) {
  fake_.account().update([](AccountData& d) { d.name_conflict_code = 1603; });
  add_fake_node(fake_.account(), "ws-design", "twin", "", "Twin", true);
  add_fake_node(fake_.account(), "ws-design", "twin-1", "twin", "inside.txt", false);
  ASSERT_NO_FATAL_FAILURE(launch_mounted());
  ASSERT_NO_FATAL_FAILURE(wait_whole_mirror());
  ASSERT_TRUE(fs::exists(at("Acme Studio/Design/Twin/inside.txt"))) << extension_log();
  // Another user makes the destination's twin after the last sync.
  add_fake_node(fake_.account(), "ws-archive", "other-twin", "", "Twin", true);
  add_fake_node(fake_.account(), "ws-archive", "other-twin-1", "other-twin", "theirs.txt", false);

  const Ran moved =
      run({"mv", at("Acme Studio/Design/Twin").string(), at("Acme Studio/Archive").string() + "/"});
  ASSERT_EQ(moved.status, 0) << moved.err << extension_log();
  ASSERT_TRUE(eventually(
      [&] {
        return db_value(
                   "SELECT status_category FROM mutation_jobs WHERE mutation_type = "
                   "'transfer'") == "failed";
      },
      kJobLimit))
      << db_value(
             "SELECT group_concat(mutation_type || ' ' || state_json, '; ') FROM "
             "mutation_jobs")
      << app_output();
  EXPECT_NE(db_value("SELECT state_json FROM mutation_jobs WHERE mutation_type = 'transfer'")
                .find("already exists"),
            std::string::npos)
      << "the service's reason";

  // The service kept it where it was; the database and the folder show it there again.
  EXPECT_TRUE(service_node("ws-design", "Twin/inside.txt"));
  EXPECT_FALSE(service_node("ws-archive", "Twin/inside.txt"));
  EXPECT_TRUE(eventually(
      [&] {
        const Tree database = database_set();
        return database.count("ws-design:Twin/") == 1 &&
               database.count("ws-design:Twin/inside.txt") == 1;
      },
      kJobLimit))
      << app_output();
  EXPECT_TRUE(eventually([&] { return fs::exists(at("Acme Studio/Design/Twin/inside.txt")); }, 30s))
      << extension_log();
  ASSERT_NO_FATAL_FAILURE(expect_restart_sweeps_nothing());
  EXPECT_TRUE(wait_mounted());
  EXPECT_TRUE(
      eventually([&] { return fs::exists(at("Acme Studio/Archive/Twin/theirs.txt")); }, 30s))
      << extension_log();
  EXPECT_TRUE(fs::exists(at("Acme Studio/Design/Twin/inside.txt")));
}

}  // namespace
}  // namespace kestro::testing
