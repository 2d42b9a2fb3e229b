// The poll tests' world: an application handle over real parts (AppFixture) with a user
// database installed in the state and a sign-in, and the fake service's workspace, share,
// storage and event routes. Helpers put container rows in (locally and at the service), add
// nodes, activity and events at the service, wait for log lines, and read rows and the sync
// anchor back.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/pool/open_database.h"
#include "db/sqlite/connection.h"
#include "support/app_fixture/app_fixture.h"
#include "support/fake_kestro/routes/envelope.h"
#include "support/fake_kestro/routes/event_routes.h"
#include "support/fake_kestro/routes/share_routes.h"
#include "support/fake_kestro/routes/storage_routes.h"
#include "support/fake_kestro/routes/workspace_routes.h"
#include "support/sql_reading/container_rows.h"
#include "support/sql_reading/sql_reading_members.h"
#include "support/sql_reading/user_database.h"

namespace kestro::sync::testing {

using kestro::testing::kAccessToken;
using log::Level;

class PollsFixture : public kestro::testing::AppFixture, public kestro::testing::SqlReading {
 protected:
  PollsFixture() {
    kestro::testing::install_storage_routes(fake_);
    kestro::testing::install_workspace_routes(fake_);
    kestro::testing::install_share_routes(fake_);
    kestro::testing::install_event_routes(fake_);
  }

  ~PollsFixture() override {
    if (app_) state_->cancel_long_poll_tasks();
    finish();
  }

  void SetUp() override {
    auto pool = kestro::testing::open_user_database(home_ / "user" / "sync_v1.db");
    ASSERT_TRUE(pool);
    state_->set_db_pool(*pool);
    auto connection = pool->get();
    ASSERT_TRUE(connection) << connection.error().chain();
    conn_.emplace(std::move(*connection));
    ASSERT_TRUE(state_->replace_auth_if_unchanged(std::nullopt, sign_in()));
    app();
    log_.clear();
  }

  db::Connection& db() override { return **conn_; }

  // A joined workspace or share, as an earlier list step stored it.
  void add_workspace_row(const std::string& id, const std::string& status = "joined") {
    kestro::testing::insert_workspace(db(), id, status);
  }
  void add_share_row(const std::string& id, const std::string& status = "joined") {
    kestro::testing::insert_share(db(), id, status);
  }

  // The service's lists.
  void serve_workspace(const std::string& id) {
    fake_.account().update([&](kestro::testing::AccountData& d) {
      kestro::testing::FakeWorkspace w;
      w.id = id;
      w.folder_name = id;
      w.name = id;
      w.user_status = "joined";
      d.workspaces.push_back(std::move(w));
    });
  }
  void serve_share(const std::string& id) {
    fake_.account().update([&](kestro::testing::AccountData& d) {
      kestro::testing::FakeShare s;
      s.id = id;
      s.title = id;
      s.custom_name = id;
      s.user_status = "joined";
      d.shares.push_back(std::move(s));
    });
  }

  void add_node(const std::string& container, const std::string& id, const std::string& parent,
                const std::string& name, bool folder = false) {
    kestro::testing::add_fake_node(fake_.account(), container, id, parent, name, folder);
  }

  void add_event(const std::string& id, const std::string& name,
                 std::optional<std::string> category,
                 std::optional<std::string> workspace_id = std::nullopt,
                 std::optional<std::string> share_id = std::nullopt,
                 std::string created = "2026-01-01T00:00:10.000000Z") {
    fake_.account().update([&](kestro::testing::AccountData& d) {
      kestro::testing::FakeEvent e;
      e.id = id;
      e.name = name;
      e.created = created;
      e.category = category;
      e.workspace_id = workspace_id;
      e.share_id = share_id;
      d.events.push_back(std::move(e));
    });
  }

  // Files of a workspace ("workspace") or share ("share") as stored.
  std::vector<std::string> file_ids(const std::string& kind, const std::string& container) {
    return column("SELECT file_id FROM " + kind + "_files WHERE " + kind + "_id = '" + container +
                  "' ORDER BY file_id");
  }

  static std::string listing_path(const std::string& kind, const std::string& container,
                                  const std::string& folder = "root") {
    return "/v1.0/" + kind + "/" + container + "/storage/" + folder + "/list";
  }
  static std::string poll_path(const std::string& container) {
    return "/v1.0/activity/poll/" + container + "/";
  }

  // The requests to `path` so far, in order.
  std::vector<kestro::testing::RecordedRequest> requests_of(const std::string& path) const {
    std::vector<kestro::testing::RecordedRequest> out;
    for (auto& r : fake_.requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  // Waits in real time until `predicate` holds; false after `limit`.
  template <class P>
  static bool eventually(P predicate, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  bool wait_for_requests(const std::string& path, std::size_t count) const {
    return eventually([&] { return requests_of(path).size() >= count; });
  }
  bool wait_for_log(Level level, std::string_view target, std::string_view message,
                    std::size_t count = 1) const {
    return eventually([&] { return log_.count(level, target, message) >= count; });
  }

  // The sync anchor's value (0 when there is none yet).
  std::uint64_t anchor() const {
    std::ifstream file(container() / "sync_anchor", std::ios::binary);
    char bytes[8] = {};
    if (!file.read(bytes, sizeof bytes)) return 0;
    std::uint64_t value = 0;
    std::memcpy(&value, bytes, sizeof value);
    return value;
  }

  bool tasks_idle() const { return app_->tasks().wait_until_idle(std::chrono::seconds(20)); }

  std::optional<db::PooledConnection> conn_;
};

inline constexpr std::string_view kLongPoll = "kestro_desktop_lib::sync::long_poll";
inline constexpr std::string_view kEventsPoll = "kestro_desktop_lib::sync::events_poll";

}  // namespace kestro::sync::testing
