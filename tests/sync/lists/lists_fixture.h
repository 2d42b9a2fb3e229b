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
#include <vector>

#include "core/time/manual_clock.h"
#include "db/pool/open_database.h"
#include "db/sqlite/connection.h"
#include "kestro/api/api_client.h"
#include "path/app_group.h"
#include "support/fake_kestro/fake_kestro.h"
#include "support/fake_kestro/routes/org_routes.h"
#include "support/fake_kestro/routes/share_routes.h"
#include "support/fake_kestro/routes/workspace_routes.h"
#include "support/files/temp_dir.h"
#include "support/log_capture/log_capture.h"

namespace kestro::sync::testing {

inline constexpr std::string_view kToken = "token-1";

class ListsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = db::open_database(home_ / "db" / "sync_v1.db");
    ASSERT_TRUE(pool) << pool.error().chain();
    pool_.emplace(std::move(*pool));
    auto c = pool_->get();
    ASSERT_TRUE(c) << c.error().chain();
    conn_.emplace(std::move(*c));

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

  db::Connection& db() { return **conn_; }
  const api::ApiClient& api() { return *api_; }

  template <class F>
  void account(F&& f) {
    fake_.account().update([&](kestro::testing::AccountData& data) { f(data); });
  }

  void sql(const std::string& text, std::vector<db::BindValue> binds = {}) {
    auto done = db().execute(text, binds, false);
    ASSERT_TRUE(done) << text << ": " << done.error().chain();
  }

  // The single value (as text, or "NULL") of a one-column, one-row select.
  std::string value(const std::string& text, std::vector<db::BindValue> binds = {}) {
    auto rows = db().query(text, binds, false);
    EXPECT_TRUE(rows) << text << ": " << rows.error().chain();
    if (!rows || rows->empty()) return "<no row>";
    return as_text(rows->front().at(0));
  }

  // The first column of every row, as text.
  std::vector<std::string> column(const std::string& text) {
    auto rows = db().query(text, {}, false);
    EXPECT_TRUE(rows) << text << ": " << rows.error().chain();
    std::vector<std::string> out;
    if (!rows) return out;
    for (const db::Row& row : *rows) out.push_back(as_text(row.at(0)));
    return out;
  }

  static std::string as_text(const db::SqlValue& v) {
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    if (const auto* d = std::get_if<double>(&v)) return std::to_string(*d);
    return "NULL";
  }

  static db::BindValue text(const std::string& s) {
    return db::BindValue(std::in_place_type<std::string>, s);
  }

  // Folder and file rows of a workspace ("workspace") or share ("share").
  void add_folder(const std::string& kind, const std::string& container_id,
                  const std::string& folder_id) {
    sql("INSERT INTO " + kind + "_folders (folder_id, " + kind +
            "_id, refreshed, name, parent, version, created, modified, restricted, dmca, "
            "locked) VALUES (?, ?, 'r0', 'f', ?, 'v0', 'c0', 'm0', 0, 0, 0)",
        {text(folder_id), text(container_id), text(container_id)});
  }
  void add_file(const std::string& kind, const std::string& container_id,
                const std::string& file_id) {
    sql("INSERT INTO " + kind + "_files (file_id, " + kind +
            "_id, refreshed, name, parent, version, created, modified, size, hash, hash_algo, "
            "mimetype, mimecategory, restricted, dmca, locked) VALUES (?, ?, 'r0', 'n', ?, "
            "'v0', 'c0', 'm0', 0, '', '', '', '', 0, 0, 0)",
        {text(file_id), text(container_id), text(container_id)});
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
  std::optional<db::DbPool> pool_;
  std::optional<db::PooledConnection> conn_;
  std::optional<api::ApiClient> api_;
};

}  // namespace kestro::sync::testing
