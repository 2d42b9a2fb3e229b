// The real application killed with SIGKILL at random points and started again, against the fake
// service: during a large sync, during uploads and during a run of queued changes. After every
// kill the database passes SQLite's integrity check; in the end every queued change took
// effect at the service exactly once and the next sync leaves the database mirroring the
// service's tree.
//
// The kill points are drawn from a seeded generator; the seed is printed, and
// KESTRO_CRASH_SEED=<n> runs the same points again. A kill lands when the service has received
// the n-th request of a kind (sometimes a few milliseconds later), so it also falls between the
// service carrying out a change and the application storing that it did.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "authorization/store.h"
#include "authorization/stored_auth.h"
#include "core/json/value.h"
#include "crash/crash_seed.h"
#include "extension/end_to_end/extension_process.h"
#include "extension/end_to_end/host_calls.h"
#include "lib/desktop_process.h"
#include "platform/fileprovider/host_client.h"
#include "platform/keychain/memory_keychain.h"
#include "platform/shell/store/key_value_store.h"
#include "support/fake_kestro/demo_account.h"
#include "support/fake_kestro/fake_kestro.h"
#include "support/fake_kestro/routes/storage_routes.h"
#include "support/files/temp_dir.h"
#include "support/node_trees/node_trees.h"
#include "support/sql_reading/sql_reading.h"
#include "support/sql_reading/user_database.h"

namespace kestro::crash::testing {
namespace {

using namespace std::chrono_literals;
using kestro::extension::testing::arguments;
using kestro::extension::testing::created_id;
using kestro::lib::testing::child_environment;
using kestro::lib::testing::desktop_variables;
using kestro::lib::testing::DesktopProcess;
using kestro::lib::testing::eventually;
using kestro::testing::AccountData;
using kestro::testing::FakeNode;
using kestro::testing::RecordedRequest;

constexpr auto kStartLimit = 60s;  // the sanitizer build starts slowly under Xvfb
constexpr auto kWorkLimit = 90s;

bool is_listing(const RecordedRequest& r) {
  return r.path.find("/storage/") != std::string::npos && r.path.ends_with("/list");
}
bool is_upload_call(const RecordedRequest& r) { return r.path.starts_with("/v1.0/upload"); }
bool is_change_call(const RecordedRequest& r) {
  for (const char* end : {"/createfolder", "/update", "/move", "/delete", "/transfer"}) {
    if (r.path.find("/storage/") != std::string::npos && r.path.ends_with(end)) return true;
  }
  return false;
}

// Bytes that differ from file to file and from position to position.
std::string pattern_bytes(std::size_t size, std::uint32_t x) {
  std::string out(size, '\0');
  x |= 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xFF);
  }
  return out;
}

class CrashConsistency : public ::testing::Test {
 protected:
  CrashConsistency() : random_(crash_seed("crash consistency")) {
    kestro::testing::install_demo_account(fake_);
    // The sample account cut to two subfolders of four files in each project folder and eight
    // files in each share, so that every start's sync is short.
    fake_.account().update([](AccountData& data) {
      std::erase_if(data.nodes, [](const FakeNode& n) {
        int project = 0, part = 0, file = 0;
        if (n.container_id.starts_with("share-")) {
          return std::sscanf(n.id.c_str() + n.container_id.size(), "-%d", &file) == 1 && file > 8;
        }
        const int read =
            std::sscanf(n.id.c_str() + n.container_id.size(), "-f%d-%d-%d", &project, &part, &file);
        return (read >= 2 && part > 2) || (read == 3 && file > 4);
      });
    });
    std::filesystem::create_directories(home_ / "run");
    std::filesystem::create_directories(home_ / "tmp");
    std::filesystem::permissions(home_ / "run", std::filesystem::perms::owner_all);
    // The desktop's opener, so nothing is opened for real.
    home_.write_file("bin/xdg-open", "#!/bin/sh\nexit 0\n");
    std::filesystem::permissions(home_ / "bin/xdg-open", std::filesystem::perms::owner_all);
    store_sign_in();
  }
  ~CrashConsistency() override {
    app_.reset();
    if (extension_) extension_->stop();
  }

  std::filesystem::path container() const {
    return home_ / "Library/Group Containers/K4T7R2M9QZ.kestro.desktop";
  }
  std::filesystem::path database_file() const { return container() / "user-1" / "sync_v1.db"; }

  std::vector<std::string> environment() const {
    std::map<std::string, std::string> variables =
        desktop_variables(home_.path(), fake_.base_url(), home_ / "extension" / "sockets");
    variables["UBSAN_OPTIONS"] = "print_stacktrace=1:suppressions=" KESTRO_UBSAN_SUPPRESSIONS;
    return child_environment(variables);
  }

  void store_sign_in() {
    fake_.account().update([](AccountData& data) { data.access_token = "demo-access"; });
    shell::StoreRegistry stores(home_ / "Library/Application Support/kestro.desktop");
    keychain::MemoryKeychain keychain;
    const authorization::StoredAuth auth{"demo-access", time::utc_now() + std::chrono::hours(4),
                                         "user-1", "ada@example.com", "demo-refresh"};
    ASSERT_TRUE(authorization::save_auth_to_file_store({stores, keychain}, auth));
  }

  // Starts the application; the requests counted for its kill point begin here.
  void launch() {
    next_request_ = fake_.request_count() + 1;
    app_ = std::make_unique<DesktopProcess>(KESTRO_DESKTOP_PROGRAM, std::vector<std::string>{},
                                            environment());
    ASSERT_TRUE(app_->started());
    ASSERT_TRUE(app_->wait_for_line("Restored auth session", kStartLimit)) << app_->output();
  }

  // Waits for the `count`-th request since the launch that `matches`, then (at once, or a
  // few milliseconds later) kills the application. False when the application ended, or the
  // work was `finished` while no such request came.
  bool kill_at(const std::function<bool(const RecordedRequest&)>& matches, std::size_t count,
               const std::function<bool()>& finished) {
    const auto deadline = std::chrono::steady_clock::now() + kWorkLimit;
    std::size_t seen = 0;
    std::string last;
    while (seen < count) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      const std::optional<RecordedRequest> next = fake_.wait_for_request(next_request_, 200ms);
      if (!next) {
        if (app_->wait_for_exit(0ms) || finished()) return false;
        continue;
      }
      ++next_request_;
      if (matches(*next)) {
        ++seen;
        last = next->method + " " + next->path;
      }
    }
    if (std::uniform_int_distribution<int>(0, 1)(random_) == 1) {
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::uniform_int_distribution<int>(1, 40)(random_)));
    }
    ::kill(app_->pid(), SIGKILL);
    std::printf("killed at request %zu of its kind: %s\n", count, last.c_str());
    std::fflush(stdout);
    const std::optional<int> status = app_->wait_for_exit(20s);
    app_.reset();
    return status == 128 + SIGKILL;
  }

  void stop_app() {
    if (!app_) return;
    ::kill(app_->pid(), SIGTERM);
    EXPECT_TRUE(app_->wait_for_exit(20s)) << app_->output();
    app_.reset();
  }

  void expect_intact_database() {
    std::optional<db::DbPool> pool = kestro::testing::open_user_database(database_file());
    ASSERT_TRUE(pool);
    auto connection = pool->get();
    ASSERT_TRUE(connection);
    EXPECT_EQ(kestro::testing::value(**connection, "PRAGMA integrity_check"), "ok");
  }

  std::string db_value(const std::string& select) {
    std::optional<db::DbPool> pool = kestro::testing::open_user_database(database_file());
    if (!pool) return "<no database>";
    auto connection = pool->get();
    if (!connection) return "<no connection>";
    return kestro::testing::value(**connection, select);
  }

  // The extension process, as the system starts it once the domain is in use.
  void start_extension() {
    extension_.emplace(KESTRO_FILE_PROVIDER_EXECUTABLE, home_ / "extension",
                       std::vector<std::string>{"HOME=" + home_.path().string(),
                                                "KESTRO_API_BASE_URL=" + fake_.base_url(),
                                                "TMPDIR=" + (home_ / "tmp").string()});
    ASSERT_TRUE(extension_->start()) << extension_->log_text();
    auto client = extension_->client();
    ASSERT_TRUE(client) << client.error().message();
    client_.emplace(std::move(*client));
  }
  json::Value call(const std::string& name, json::Value args) {
    auto answer = client_->call(name, std::move(args));
    EXPECT_TRUE(answer) << name << ": " << (answer ? "" : answer.error().message()) << "\n"
                        << extension_->log_text();
    return answer ? *answer : json::Value(nullptr);
  }
  // A file of the test's own, outside the domain, for the extension to take contents from.
  std::filesystem::path local_file(const std::string& name, const std::string& contents) {
    return home_.write_file("local/" + name, contents);
  }

  // The first start: the whole tree synced, then a plain end.
  void first_sync() {
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_TRUE(app_->wait_for_line("Sync cycle completed", kWorkLimit)) << app_->output();
    stop_app();
  }

  // A start whose sync runs to its end, after which the database must mirror the service.
  void expect_next_sync_mirrors_the_service() {
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_TRUE(app_->wait_for_line("Sync cycle completed", kWorkLimit)) << app_->output();
    stop_app();
    expect_intact_database();
    const std::vector<std::string> service = kestro::testing::service_tree(fake_);
    const std::vector<std::string> local = database_tree();
    EXPECT_EQ(std::multiset<std::string>(local.begin(), local.end()),
              std::multiset<std::string>(service.begin(), service.end()));
    EXPECT_EQ(db_value("SELECT (SELECT count(*) FROM workspace_folders WHERE folder_id LIKE "
                       "'temp%') + (SELECT count(*) FROM workspace_files WHERE file_id LIKE "
                       "'temp%') + (SELECT count(*) FROM share_folders WHERE folder_id LIKE "
                       "'temp%') + (SELECT count(*) FROM share_files WHERE file_id LIKE 'temp%')"),
              "0");
  }

  // The database's node tree, or a single text saying why it could not be read.
  std::vector<std::string> database_tree() {
    std::optional<db::DbPool> pool = kestro::testing::open_user_database(database_file());
    if (!pool) return {"<no database>"};
    auto connection = pool->get();
    if (!connection) return {"<no connection>"};
    return kestro::testing::database_tree(**connection);
  }

  bool changes_done() {
    return db_value(
               "SELECT count(*) FROM mutation_jobs WHERE status_category IN "
               "('active', 'retrying', 'paused')") == "0";
  }

  std::size_t random_in(std::size_t low, std::size_t high) {
    return std::uniform_int_distribution<std::size_t>(low, high)(random_);
  }

  kestro::testing::TempDir home_;
  kestro::testing::FakeKestro fake_;
  std::mt19937 random_;
  std::unique_ptr<DesktopProcess> app_;
  std::optional<extension::testing::ExtensionProcess> extension_;
  std::optional<platform::fileprovider::HostClient> client_;
  std::size_t next_request_ = 1;
};

TEST_F(CrashConsistency, KilledDuringALargeSync) {
  // A workspace of 60 folders of 150 files on top of the sample account.
  fake_.account().update([](AccountData& data) {
    kestro::testing::FakeWorkspace big;
    big.id = "ws-big";
    big.folder_name = "Big";
    big.name = "Big";
    big.user_status = "joined";
    big.org_domain = "demo-1";
    data.workspaces.push_back(big);
  });
  for (int f = 1; f <= 60; ++f) {
    const std::string folder = "big-f" + std::to_string(f);
    kestro::testing::add_fake_node(fake_.account(), "ws-big", folder, "",
                                   "Batch " + std::to_string(f), true);
    for (int c = 1; c <= 150; ++c) {
      kestro::testing::add_fake_node(fake_.account(), "ws-big", folder + "-" + std::to_string(c),
                                     folder, "item-" + std::to_string(c) + ".bin", false);
    }
  }
  // The sync lists about 160 folders (the big workspace's in pages of 100 files); each run is
  // killed somewhere inside its listing.
  for (int run = 0; run < 3; ++run) {
    ASSERT_NO_FATAL_FAILURE(launch());
    const std::size_t point = random_in(1, 150);
    ASSERT_TRUE(kill_at(is_listing, point, [&] { return app_->has_line("Sync cycle completed"); }))
        << "run " << run << " listing " << point;
    ASSERT_NO_FATAL_FAILURE(expect_intact_database());
  }
  ASSERT_NO_FATAL_FAILURE(expect_next_sync_mirrors_the_service());
}

TEST_F(CrashConsistency, KilledDuringUploads) {
  ASSERT_NO_FATAL_FAILURE(first_sync());
  ASSERT_NO_FATAL_FAILURE(start_extension());
  // New files of one or two chunks in folders and at a share's top, and new contents of two
  // existing files, queued while the application is not running.
  struct Upload {
    std::string parent;
    std::string name;
    std::string contents;
  };
  std::vector<Upload> uploads;
  const char* parents[] = {"wsf:ws-design-f1", "share:share-press", "ws:ws-marketing",
                           "wsf:ws-archive-f8-2"};
  for (int i = 0; i < 4; ++i) {
    const std::size_t size = random_in(1, 2 * 4194304 - 1);
    uploads.push_back({parents[i], "crash-upload-" + std::to_string(i) + ".bin",
                       pattern_bytes(size, static_cast<std::uint32_t>(random_()))});
  }
  for (const Upload& u : uploads) {
    EXPECT_NE(created_id(call("create_item",
                              arguments({{"parent", u.parent},
                                         {"filename", u.name},
                                         {"contents", local_file(u.name, u.contents).string()}}))),
              "");
  }
  const std::string edited_a = pattern_bytes(5 * 1024 * 1024 + 17, 99);
  const std::string edited_b = "short new contents";
  call("modify_item", arguments({{"identifier", "wsfile:ws-design-f1-1-1"},
                                 {"contents", local_file("edit-a", edited_a).string()}}));
  call("modify_item", arguments({{"identifier", "shfile:share-clients-3"},
                                 {"contents", local_file("edit-b", edited_b).string()}}));
  ASSERT_EQ(db_value("SELECT count(*) FROM upload_jobs"), "6");

  // A kill at any call of the uploads (opening a session, a chunk, a completion or the question
  // which chunks the service holds), then one at a completion.
  const auto is_completion = [](const RecordedRequest& r) {
    return is_upload_call(r) && r.path.ends_with("/complete/");
  };
  for (int run = 0; run < 2; ++run) {
    ASSERT_NO_FATAL_FAILURE(launch());
    const bool killed =
        run == 0 ? kill_at(is_upload_call, random_in(1, 8),
                           [&] { return db_value("SELECT count(*) FROM upload_jobs") == "0"; })
                 : kill_at(is_completion, random_in(1, 3),
                           [&] { return db_value("SELECT count(*) FROM upload_jobs") == "0"; });
    if (!killed) {
      stop_app();  // everything was sent before the point came
      break;
    }
    ASSERT_NO_FATAL_FAILURE(expect_intact_database());
  }
  ASSERT_NO_FATAL_FAILURE(launch());
  EXPECT_TRUE(
      eventually([&] { return db_value("SELECT count(*) FROM upload_jobs") == "0"; }, kWorkLimit))
      << db_value("SELECT group_concat(file_name || ' ' || state_json, '; ') FROM upload_jobs")
      << app_->output();
  stop_app();
  ASSERT_NO_FATAL_FAILURE(expect_intact_database());
  EXPECT_EQ(db_value("SELECT count(*) FROM transfer_history WHERE direction = 'upload' AND "
                     "status <> 'completed'"),
            "0")
      << db_value(
             "SELECT group_concat(file_name || ' ' || status || ' ' || "
             "coalesce(error_message, ''), '; ') FROM transfer_history");

  // Each file once at the service, with its contents, from exactly one completed session.
  fake_.account().read([&](const AccountData& d) {
    for (const Upload& u : uploads) {
      int found = 0;
      for (const FakeNode& n : d.nodes) {
        if (n.name == u.name) {
          ++found;
          EXPECT_TRUE(n.contents == u.contents) << u.name;
        }
      }
      EXPECT_EQ(found, 1) << u.name;
      int completed = 0;
      for (const auto& session : d.uploads)
        completed += session.completed && session.name == u.name;
      EXPECT_EQ(completed, 1) << u.name;
    }
    for (const FakeNode& n : d.nodes) {
      if (n.id == "ws-design-f1-1-1") {
        EXPECT_TRUE(n.contents == edited_a);
      }
      if (n.id == "share-clients-3") {
        EXPECT_EQ(n.contents, edited_b);
      }
    }
    int replaced = 0;
    for (const auto& session : d.uploads)
      replaced += session.completed && session.action == "update";
    EXPECT_EQ(replaced, 2);
  });
  ASSERT_NO_FATAL_FAILURE(expect_next_sync_mirrors_the_service());
}

// The service's codes for an unknown node and a taken name: this fake's, or another service's,
// which also gives a transferred node a new identifier. The recovery of a change sent again
// must never depend on either.
struct ServiceCodes {
  const char* name;
  std::int64_t not_found;
  std::int64_t conflict;
  bool new_ids_on_transfer;
};

class CrashConsistencyOfChanges : public CrashConsistency,
                                  public ::testing::WithParamInterface<ServiceCodes> {
 protected:
  CrashConsistencyOfChanges() {
    fake_.account().update([](AccountData& data) {
      data.node_not_found_code = GetParam().not_found;
      data.name_conflict_code = GetParam().conflict;
      data.transfer_gives_new_ids = GetParam().new_ids_on_transfer;
    });
  }
  // A start killed while the service holds the request `method path`: the change arrives (the
  // service carries it out once the application is gone), its answer never does.
  void kill_between_send_and_answer(const std::string& method, const std::string& path) {
    fake_.script(method, path, kestro::testing::ScriptedAnswer::hold_then_route());
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_TRUE(
        kill_at([&](const RecordedRequest& r) { return r.method == method && r.path == path; }, 1,
                [] { return false; }))
        << method << " " << path;
    fake_.release_hangs();
    ASSERT_NO_FATAL_FAILURE(expect_intact_database());
  }
  // A start killed again right after its recovery made the interrupted jobs pending, before
  // any of them is sent again.
  void kill_after_recovery() {
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_TRUE(app_->wait_for_line("Resetting mutation job to Pending on recovery", kWorkLimit))
        << app_->output();
    const std::size_t sent_before = change_calls();
    ::kill(app_->pid(), SIGKILL);
    ASSERT_TRUE(app_->wait_for_exit(20s));
    app_.reset();
    EXPECT_EQ(change_calls(), sent_before);
    ASSERT_NO_FATAL_FAILURE(expect_intact_database());
  }
  std::size_t change_calls() const {
    std::size_t n = 0;
    for (const RecordedRequest& r : fake_.requests()) n += is_change_call(r) ? 1 : 0;
    return n;
  }
  // A move into another container: the extension answers that the item left (-1005).
  void transfer(const std::string& identifier, const std::string& parent) {
    auto answer =
        client_->call("modify_item", arguments({{"identifier", identifier}, {"parent", parent}}));
    EXPECT_FALSE(answer) << identifier;
  }
};

TEST_P(CrashConsistencyOfChanges, KilledDuringARunOfChanges) {
  ASSERT_NO_FATAL_FAILURE(first_sync());
  ASSERT_NO_FATAL_FAILURE(start_extension());
  // Folder creations (one inside another new folder), renames, moves and deletions, queued
  // while the application is not running.
  const std::string crash_a = created_id(
      call("create_item", arguments({{"parent", "ws:ws-design"}, {"filename", "Crash A"}})));
  ASSERT_TRUE(crash_a.starts_with("wsf:temp_")) << crash_a;
  created_id(call("create_item", arguments({{"parent", crash_a}, {"filename", "Inner"}})));
  created_id(
      call("create_item", arguments({{"parent", "share:share-clients"}, {"filename", "Crash B"}})));
  created_id(
      call("create_item", arguments({{"parent", "wsf:ws-lab-f1"}, {"filename", "Crash C"}})));
  call("modify_item", arguments({{"identifier", "wsf:ws-design-f1"}, {"filename", "Project One"}}));
  call("modify_item",
       arguments({{"identifier", "wsfile:ws-marketing-f1-1-1"}, {"filename", "renamed-01.txt"}}));
  call("modify_item",
       arguments({{"identifier", "wsf:ws-design-f2-1"}, {"parent", "ws:ws-design"}}));
  call("modify_item",
       arguments({{"identifier", "wsfile:ws-lab-f3-2-4"}, {"parent", "wsf:ws-lab-f4"}}));
  call("delete_item", arguments({{"identifier", "wsfile:ws-design-f3-1-1"}}));
  call("delete_item", arguments({{"identifier", "wsf:ws-archive-f4"}}));
  call("delete_item", arguments({{"identifier", "shfile:share-press-7"}}));
  // Out of a workspace's top level, and transfers into other containers.
  call("modify_item", arguments({{"identifier", "wsf:ws-lab-f2"}, {"parent", "wsf:ws-lab-f1"}}));
  transfer("wsfile:ws-lab-f3-2-3", "ws:ws-design");
  transfer("shfile:share-press-5", "ws:ws-marketing");
  transfer("wsf:ws-archive-f6-1", "ws:ws-marketing");
  const std::string queued = db_value("SELECT count(*) FROM mutation_jobs");
  ASSERT_EQ(queued, "15");

  // A deletion and a transfer each killed between their send and the answer, each start after
  // that killed again before the job is sent again; then kills at random changes.
  ASSERT_NO_FATAL_FAILURE(kill_between_send_and_answer(
      "DELETE", "/v1.0/workspace/ws-design/storage/ws-design-f3-1-1/delete"));
  ASSERT_NO_FATAL_FAILURE(kill_after_recovery());
  ASSERT_NO_FATAL_FAILURE(kill_between_send_and_answer(
      "POST", "/v1.0/workspace/ws-lab/storage/ws-lab-f3-2-3/transfer"));
  ASSERT_NO_FATAL_FAILURE(kill_after_recovery());
  for (int run = 0; run < 2; ++run) {
    ASSERT_NO_FATAL_FAILURE(launch());
    const std::size_t point = random_in(1, 4);
    if (!kill_at(is_change_call, point, [&] { return changes_done(); })) {
      stop_app();
      break;
    }
    ASSERT_NO_FATAL_FAILURE(expect_intact_database());
  }
  ASSERT_NO_FATAL_FAILURE(launch());
  EXPECT_TRUE(eventually([&] { return changes_done(); }, kWorkLimit))
      << db_value(
             "SELECT group_concat(mutation_type || ' ' || state_json, '; ') FROM mutation_jobs")
      << app_->output();
  stop_app();
  EXPECT_EQ(db_value("SELECT count(*) FROM mutation_jobs WHERE status_category = 'failed'"), "0")
      << db_value(
             "SELECT group_concat(mutation_type || ' ' || state_json, '; ') FROM mutation_jobs");

  // Each creation made once, each change in place.
  fake_.account().read([&](const AccountData& d) {
    std::map<std::string, int> named;
    std::map<std::string, std::string> parent_of;
    std::set<std::string> ids;
    for (const FakeNode& n : d.nodes) {
      ++named[n.name];
      parent_of[n.name] = n.parent_id;
      ids.insert(n.id);
    }
    // The transferred nodes, found by container, parent and name (the service may have given
    // them new identifiers): once each at the destination's top.
    const auto at_top = [&](const std::string& container, const std::string& name) {
      std::vector<std::string> found;
      for (const FakeNode& n : d.nodes) {
        if (n.container_id == container && n.parent_id.empty() && n.name == name) {
          found.push_back(n.id);
        }
      }
      return found;
    };
    EXPECT_EQ(at_top("ws-design", "notes-03.txt").size(), 1u);
    EXPECT_EQ(at_top("ws-marketing", "delivery-05.pdf").size(), 1u);
    const std::vector<std::string> part = at_top("ws-marketing", "Part 1");
    ASSERT_EQ(part.size(), 1u);
    std::size_t moved_below = 0;
    for (const FakeNode& n : d.nodes) {
      if (n.parent_id == part.front()) {
        ++moved_below;
        EXPECT_EQ(n.container_id, "ws-marketing") << n.id;
      }
    }
    EXPECT_EQ(moved_below, 4u);  // the files of the cut-down sample account
    for (const auto& [id, source] :
         {std::pair{"ws-lab-f3-2-3", "ws-lab"}, std::pair{"share-press-5", "share-press"},
          std::pair{"ws-archive-f6-1", "ws-archive"}}) {
      for (const FakeNode& n : d.nodes) {
        EXPECT_FALSE(n.id == id && n.container_id == source) << id << " is still where it was";
      }
    }
    for (const char* name :
         {"Crash A", "Inner", "Crash B", "Crash C", "Project One", "renamed-01.txt"}) {
      EXPECT_EQ(named[name], 1) << name;
    }
    std::string crash_a_id;
    for (const FakeNode& n : d.nodes) {
      if (n.name == "Crash A") crash_a_id = n.id;
    }
    for (const FakeNode& n : d.nodes) {
      if (n.id == "ws-design-f2-1") {
        EXPECT_EQ(n.parent_id, "");
      }
      if (n.id == "ws-lab-f3-2-4") {
        EXPECT_EQ(n.parent_id, "ws-lab-f4");
      }
      if (n.name == "Inner") {
        EXPECT_EQ(n.parent_id, crash_a_id);
      }
      if (n.id == "ws-lab-f2") {
        EXPECT_EQ(n.parent_id, "ws-lab-f1");
      }
    }
    for (const char* gone :
         {"ws-design-f3-1-1", "ws-archive-f4", "ws-archive-f4-1-1", "share-press-7"}) {
      EXPECT_EQ(ids.count(gone), 0u) << gone;
    }
  });
  ASSERT_NO_FATAL_FAILURE(expect_next_sync_mirrors_the_service());
  EXPECT_EQ(db_value("SELECT count(*) FROM mutation_jobs"), "0") << db_value(
      "SELECT group_concat(mutation_type || ' ' || state_json, '; ') FROM mutation_jobs");
}

INSTANTIATE_TEST_SUITE_P(Services, CrashConsistencyOfChanges,
                         ::testing::Values(ServiceCodes{"ThisFake", 1650, 1658, false},
                                           ServiceCodes{"OtherCodes", 1602, 1603, true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace kestro::crash::testing
