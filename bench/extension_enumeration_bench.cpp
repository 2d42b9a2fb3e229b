// Enumerating one folder of 10,000 files through the extension host (the KestroFileProvider
// process, its socket and protocol, the data access with its queued-change overlay, the items
// and their properties), next to a raw SELECT of the same rows on the same database in the
// same run. The host benchmark reports the raw select's time of each iteration and the ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#include "db/sqlite/connection.h"
#include "db/sqlite/transaction.h"
#include "extension/end_to_end/extension_process.h"
#include "path/app_group.h"
#include "support/files/temp_dir.h"
#include "support/sql_reading/sql_reading.h"
#include "support/sql_reading/user_database.h"

namespace {

using kestro::testing::sql;
using kestro::testing::text;

constexpr int kChildren = 10000;
constexpr const char* kRawSelect =
    "SELECT \"workspace_files\".\"id\", \"workspace_files\".\"file_id\", "
    "\"workspace_files\".\"workspace_id\", \"workspace_files\".\"refreshed\", "
    "\"workspace_files\".\"name\", \"workspace_files\".\"parent\", \"workspace_files\".\"version\", "
    "\"workspace_files\".\"created\", \"workspace_files\".\"modified\", \"workspace_files\".\"size\", "
    "\"workspace_files\".\"hash\", \"workspace_files\".\"hash_algo\", "
    "\"workspace_files\".\"mimetype\", \"workspace_files\".\"mimecategory\", "
    "\"workspace_files\".\"restricted\", \"workspace_files\".\"dmca\", "
    "\"workspace_files\".\"locked\", \"workspace_files\".\"lock_info\", "
    "\"workspace_files\".\"metadata\", \"workspace_files\".\"node_type\", "
    "\"workspace_files\".\"zero_since\" FROM \"workspace_files\" "
    "WHERE (\"workspace_files\".\"parent\" = ?)";

struct World {
  kestro::testing::TempHome home;
  kestro::testing::UserDatabase db;
  std::optional<kestro::extension::testing::ExtensionProcess> process;
  std::optional<kestro::platform::fileprovider::HostClient> client;
  std::string error;

  World() {
    const std::filesystem::path container = *kestro::path::app_group_container_path();
    std::ofstream(container / "auth.json") << R"({"user_id":"u1"})";
    std::ofstream(container / "initial_sync_complete") << "1";
    db.open(container / "u1" / "sync_v1.db");
    kestro::db::Connection& c = db.connection();
    sql(c, "INSERT INTO orgs (org_id, refreshed, domain, name) VALUES ('o1', 'r', 'acme', 'Acme')");
    sql(c, "INSERT INTO workspaces (workspace_id, refreshed, folder_name, name, perm_join, "
           "perm_member_manage, intelligence, user_status, org_domain) "
           "VALUES ('w1', 'r', 'w1', 'W', 'm', 'a', 0, 'joined', 'acme')");
    sql(c, "INSERT INTO workspace_folders (folder_id, workspace_id, refreshed, name, parent, "
           "version, created, modified, restricted, dmca, locked) "
           "VALUES ('big', 'w1', 'r', 'Big', 'w1', 'v', '2026-01-01T00:00:00Z', "
           "'2026-01-01T00:00:00Z', 0, 0, 0)");
    auto tx = kestro::db::ImmediateTransaction::begin(c);
    for (int i = 0; i < kChildren; ++i) {
      const std::string n = std::to_string(i);
      sql(c, "INSERT INTO workspace_files (file_id, workspace_id, refreshed, name, parent, "
             "version, created, modified, size, hash, hash_algo, mimetype, mimecategory, "
             "restricted, dmca, locked, node_type) VALUES (?, 'w1', '2026-01-01T00:00:00+00:00', "
             "?, 'big', 'v1', '2026-01-01T00:00:00Z', '2026-03-04T05:06:07.123456Z', 4096, ?, "
             "'sha256', 'text/plain', 'text', 0, 0, 0, 'file')",
          {text("file-" + n), text("document " + n + ".txt"),
           text("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a0" + n)});
    }
    if (tx) (void)tx->commit();
    process.emplace(KESTRO_FILE_PROVIDER_EXECUTABLE, home.path() / "extension");
    if (auto started = process->start(); !started) {
      error = started.error().message();
      return;
    }
    if (auto made = process->client()) client.emplace(std::move(*made));
    else error = made.error().message();
  }
};

World& world() {
  static World* w = new World();  // kept for the whole run; the process ends with the run
  return *w;
}

std::chrono::duration<double> raw_select(kestro::db::Connection& c) {
  const auto start = std::chrono::steady_clock::now();
  const kestro::db::BindValue parent = text("big");
  auto rows = c.query(kRawSelect, std::span(&parent, 1), true);
  benchmark::DoNotOptimize(rows);
  return std::chrono::steady_clock::now() - start;
}

void BM_RawSelectOfTheChildren(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  for (auto _ : state) {
    const kestro::db::BindValue parent = text("big");
    auto rows = w.db.connection().query(kRawSelect, std::span(&parent, 1), true);
    if (!rows || rows->size() != kChildren) state.SkipWithError("raw select failed");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_RawSelectOfTheChildren)->Unit(benchmark::kMillisecond);

void BM_EnumerateFolderThroughHost(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty() || !w.client) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  double host_seconds = 0;
  double raw_seconds = 0;
  for (auto _ : state) {
    kestro::json::Value args = kestro::json::Value::object();
    args.add("container", "wsf:big");
    const auto start = std::chrono::steady_clock::now();
    auto listing = w.client->call("enumerate_items", std::move(args));
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (!listing || listing->find("items")->as_array().size() != kChildren) {
      state.SkipWithError("the host's listing is not the folder's 10,000 files");
      return;
    }
    state.SetIterationTime(elapsed.count());
    host_seconds += elapsed.count();
    raw_seconds += raw_select(w.db.connection()).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["raw_select_ms"] = raw_seconds / n * 1000;
  state.counters["host_ms"] = host_seconds / n * 1000;
  state.counters["ratio_to_raw_select"] = raw_seconds > 0 ? host_seconds / raw_seconds : 0;
}
BENCHMARK(BM_EnumerateFolderThroughHost)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
