// The node-sync tests' world: an application handle over real parts (AppFixture), a user
// database opened the way the application opens it and installed in the state, a sign-in with
// the fake account's token, and the fake service's storage routes. Helpers put container rows
// and service nodes in, script listing answers, and read rows back with plain SQL.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/pool/open_database.h"
#include "db/sql/run.h"
#include "db/sqlite/connection.h"
#include "db/statements/shares.h"
#include "db/statements/workspaces.h"
#include "support/app_fixture/app_fixture.h"
#include "support/fake_kestro/routes/envelope.h"
#include "support/fake_kestro/routes/storage_routes.h"

namespace kestro::sync::testing {

using kestro::testing::kAccessToken;

class NodeSyncFixture : public kestro::testing::AppFixture {
 protected:
  NodeSyncFixture() { kestro::testing::install_storage_routes(fake_); }

  void SetUp() override {
    auto pool = db::open_database(home_ / "user" / "sync_v1.db");
    ASSERT_TRUE(pool) << pool.error().chain();
    pool_.emplace(*pool);
    state_->set_db_pool(std::move(*pool));
    ASSERT_TRUE(state_->replace_auth_if_unchanged(std::nullopt, sign_in()));
    auto connection = pool_->get();
    ASSERT_TRUE(connection) << connection.error().chain();
    conn_.emplace(std::move(*connection));
  }

  db::Connection& db() { return **conn_; }

  void sql(const std::string& text, std::vector<db::BindValue> binds = {}) {
    auto done = db().execute(text, binds, false);
    ASSERT_TRUE(done) << text << ": " << done.error().chain();
  }

  // Every row as texts ("NULL" for a null), in the select's order.
  std::vector<std::vector<std::string>> rows(const std::string& text,
                                             std::vector<db::BindValue> binds = {}) {
    auto result = db().query(text, binds, false);
    EXPECT_TRUE(result) << text << ": " << result.error().chain();
    std::vector<std::vector<std::string>> out;
    if (!result) return out;
    for (const db::Row& row : *result) {
      std::vector<std::string> line;
      for (const db::SqlValue& v : row) {
        if (const auto* s = std::get_if<std::string>(&v)) {
          line.push_back(*s);
        } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
          line.push_back(std::to_string(*i));
        } else {
          line.push_back("NULL");
        }
      }
      out.push_back(std::move(line));
    }
    return out;
  }

  std::vector<std::string> column(const std::string& text, std::vector<db::BindValue> binds = {}) {
    std::vector<std::string> out;
    for (auto& row : rows(text, std::move(binds))) out.push_back(row.at(0));
    return out;
  }

  void add_workspace(const std::string& id, const std::string& status = "joined") {
    db::WorkspaceRecord record;
    record.workspace_id = id;
    record.refreshed = "2026-01-01T00:00:00+00:00";
    record.folder_name = id;
    record.name = id;
    record.perm_join = "member";
    record.perm_member_manage = "admin";
    record.user_status = status;
    auto done = db::execute(db(), db::upsert_workspace(record));
    ASSERT_TRUE(done) << done.error().chain();
  }

  void add_share(const std::string& id, const std::string& status = "joined") {
    db::ShareRecord record;
    record.share_id = id;
    record.refreshed = "2026-01-01T00:00:00+00:00";
    record.title = id;
    record.user_status = status;
    auto done = db::execute(db(), db::upsert_share(record));
    ASSERT_TRUE(done) << done.error().chain();
  }

  void add_node(const std::string& container, const std::string& id, const std::string& parent,
                const std::string& name, bool folder) {
    kestro::testing::FakeNode node;
    node.id = id;
    node.container_id = container;
    node.parent_id = parent;
    node.name = name;
    node.is_folder = folder;
    node.contents = folder ? "" : "contents of " + id;
    kestro::testing::add_fake_node(fake_.account(), std::move(node));
  }

  // A tree of `count` nodes under `container`, `fanout` children per folder of which every
  // `folder_every`-th is a folder, made breadth first; names "n<index>". Answers the number of
  // folders.
  std::size_t add_tree(const std::string& container, std::size_t count, std::size_t fanout,
                       std::size_t folder_every) {
    std::vector<std::string> folders{""};
    std::size_t next_folder = 0;
    std::size_t made_folders = 0;
    for (std::size_t index = 0; index < count && next_folder < folders.size(); ++next_folder) {
      const std::string parent = folders[next_folder];
      for (std::size_t i = 0; i < fanout && index < count; ++i, ++index) {
        const std::string id = container + "-n" + std::to_string(index);
        const bool folder = i % folder_every == 0;
        add_node(container, id, parent, "n" + std::to_string(index), folder);
        if (folder) {
          folders.push_back(id);
          ++made_folders;
        }
      }
    }
    return made_folders;
  }

  static std::string listing_path(const std::string& kind, const std::string& container,
                                  const std::string& folder) {
    return "/v1.0/" + kind + "/" + container + "/storage/" + folder + "/list";
  }

  // The listing of one folder answers the service's error record `times` times.
  void fail_listing(const std::string& kind, const std::string& container,
                    const std::string& folder, std::int64_t code, const std::string& text,
                    int status, int times = kestro::testing::ScriptedAnswer::kForever) {
    fake_.script(
        "GET", listing_path(kind, container, folder),
        kestro::testing::ScriptedAnswer::answer(kestro::testing::envelope_error(code, text, status))
            .repeat(times));
  }

  // Listing requests the fake received for one folder of one container.
  std::size_t listings_of(const std::string& kind, const std::string& container,
                          const std::string& folder) const {
    return requests_to(listing_path(kind, container, folder));
  }

  std::optional<db::DbPool> pool_;
  std::optional<db::PooledConnection> conn_;
};

}  // namespace kestro::sync::testing
