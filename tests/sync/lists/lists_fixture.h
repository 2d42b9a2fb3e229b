// A user database opened the way the application opens it, the fake service with its
// organisation, workspace and share routes, an API client for it and a manual clock; with
// helpers that put rows in and read them back with plain SQL.
//
// HOME is a temporary folder, so the app-group container (and its line files) lives there.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/time/manual_clock.h"
#include "db/sqlite/connection.h"
#include "kestro/api/api_client.h"
#include "path/app_group.h"
#include "support/fake_kestro/fake_kestro.h"
#include "support/fake_kestro/routes/org_routes.h"
#include "support/fake_kestro/routes/share_routes.h"
#include "support/fake_kestro/routes/workspace_routes.h"
#include "support/files/temp_dir.h"
#include "support/log_capture/log_capture.h"
#include "support/sql_reading/container_rows.h"
#include "support/sql_reading/sql_reading_members.h"
#include "support/sql_reading/user_database.h"

namespace kestro::sync::testing {

inline constexpr std::string_view kToken = "token-1";

class ListsFixture : public ::testing::Test, public kestro::testing::SqlReading {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(database_.open(home_ / "db" / "sync_v1.db"));

    kestro::testing::install_org_routes(fake_);
    kestro::testing::install_workspace_routes(fake_);
    kestro::testing::install_share_routes(fake_);
    fake_.account().update(
        [](kestro::testing::AccountData& data) { data.access_token = std::string(kToken); });
    auto client = api::ApiClient::create(fake_.base_url());
    ASSERT_TRUE(client) << client.error().chain();
    api_.emplace(std::move(*client));
    log_.clear();  // the migrations' lines are not the tests' business
  }

  db::Connection& db() override { return database_.connection(); }
  const api::ApiClient& api() { return *api_; }

  template <class F>
  void account(F&& f) {
    fake_.account().update([&](kestro::testing::AccountData& data) { f(data); });
  }

  // Folder and file rows of a workspace ("workspace") or share ("share"), in its root.
  void add_folder(const std::string& kind, const std::string& container_id,
                  const std::string& folder_id) {
    kestro::testing::insert_folder(db(), {.kind = kind,
                                          .container_id = container_id,
                                          .folder_id = folder_id,
                                          .parent = container_id});
  }
  void add_file(const std::string& kind, const std::string& container_id,
                const std::string& file_id) {
    kestro::testing::insert_file(
        db(),
        {.kind = kind, .container_id = container_id, .file_id = file_id, .parent = container_id});
  }

  // A trigger that refuses every write of `table` (INSERT and UPDATE, or DELETE) whose
  // `column` equals `id`, so one row's statement fails while the others go through.
  void refuse_writes(const std::string& table, const std::string& column, const std::string& id) {
    for (const char* when : {"INSERT", "UPDATE"}) {
      sql("CREATE TRIGGER refuse_" + table + "_" + when + "_" + id + " BEFORE " + when + " ON " +
          table + " WHEN NEW." + column + " = '" + id +
          "' BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
    }
  }
  void refuse_deletes(const std::string& table) {
    sql("CREATE TRIGGER refuse_delete_" + table + " BEFORE DELETE ON " + table +
        " BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  }

  // The lines of a line file of the app-group container; none when there is no file.
  std::vector<std::string> line_file(const std::string& name) {
    std::vector<std::string> lines;
    auto container = path::app_group_container_path();
    if (!container) return lines;
    std::ifstream file(*container / name);
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
  }

  kestro::testing::TempHome home_;
  kestro::testing::LogCapture log_;
  kestro::testing::FakeKestro fake_;
  time::ManualClock clock_;
  kestro::testing::UserDatabase database_;
  std::optional<api::ApiClient> api_;
};

}  // namespace kestro::sync::testing
