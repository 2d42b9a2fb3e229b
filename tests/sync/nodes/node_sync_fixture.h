// The node-sync tests' world: an application handle over real parts (AppFixture), a user
// database opened the way the application opens it and installed in the state, a sign-in with
// the fake account's token, and the fake service's storage routes. Helpers put container rows
// and service nodes in, script listing answers, and read rows back with plain SQL.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/sqlite/connection.h"
#include "support/app_fixture/app_fixture.h"
#include "support/fake_kestro/routes/envelope.h"
#include "support/fake_kestro/routes/storage_routes.h"
#include "support/sql_reading/container_rows.h"
#include "support/sql_reading/sql_reading_members.h"
#include "support/sql_reading/user_database.h"

namespace kestro::sync::testing {

using kestro::testing::kAccessToken;

class NodeSyncFixture : public kestro::testing::AppFixture, public kestro::testing::SqlReading {
 protected:
  NodeSyncFixture() { kestro::testing::install_storage_routes(fake_); }
  // With a fake service that serves `server_threads` connections at once.
  explicit NodeSyncFixture(std::size_t server_threads) : AppFixture(server_threads) {
    kestro::testing::install_storage_routes(fake_);
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(database_.open(home_ / "user" / "sync_v1.db"));
    state_->set_db_pool(database_.pool());
    ASSERT_TRUE(state_->replace_auth_if_unchanged(std::nullopt, sign_in()));
  }

  db::Connection& db() override { return database_.connection(); }

  void add_workspace(const std::string& id, const std::string& status = "joined") {
    kestro::testing::insert_workspace(db(), id, status);
  }
  void add_share(const std::string& id, const std::string& status = "joined") {
    kestro::testing::insert_share(db(), id, status);
  }

  void add_node(const std::string& container, const std::string& id, const std::string& parent,
                const std::string& name, bool folder) {
    kestro::testing::add_fake_node(fake_.account(), container, id, parent, name, folder);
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

  kestro::testing::UserDatabase database_;
};

}  // namespace kestro::sync::testing
