// One file upsert of the node tables: building the statement (text and binds) and running it
// on a connection of the user database, opened as the application opens it in a temporary
// folder. Run on its own (every upsert its own commit) and inside an open transaction, the way
// the listing writers run it.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <utility>

#include "db/pool/db_pool.h"
#include "db/pool/open_database.h"
#include "db/sql/run.h"
#include "db/sqlite/transaction.h"
#include "db/statements/workspace_nodes.h"
#include "support/files/temp_dir.h"
#include "support/sql_reading/container_rows.h"

namespace kestro::bench {
namespace {

constexpr const char* kWorkspace = "ws1";

db::WorkspaceFileRecord file_record() {
  return db::WorkspaceFileRecord{.file_id = "file-1",
                                 .container_id = kWorkspace,
                                 .refreshed = "2026-12-15T08:00:00+00:00",
                                 .name = "quarterly report.pdf",
                                 .parent = kWorkspace,
                                 .version = "3",
                                 .created = "2025-03-04 05:06:07",
                                 .modified = "2025-03-05 06:07:08",
                                 .size = 123456,
                                 .hash = std::string(64, 'a'),
                                 .hash_algo = "sha256",
                                 .mimetype = "application/pdf",
                                 .mimecategory = "document",
                                 .lock_info = "null",
                                 .metadata = R"({"pages":12})"};
}

void BM_BuildFileUpsert(benchmark::State& state) {
  const db::WorkspaceFileRecord record = file_record();
  for (auto _ : state) {
    const db::Insert statement = db::upsert_workspace_file(record);
    std::string text = statement.text();
    auto binds = statement.binds();
    benchmark::DoNotOptimize(text);
    benchmark::DoNotOptimize(binds);
  }
}
BENCHMARK(BM_BuildFileUpsert);

// Arg 0: every upsert commits on its own; 1: all inside one immediate transaction.
void BM_RunFileUpsert(benchmark::State& state) {
  const bool in_transaction = state.range(0) != 0;
  testing::TempDir dir;
  auto pool = db::open_database(dir / "user" / "sync_v1.db");
  if (!pool) return state.SkipWithError(pool.error().chain().c_str());
  {
    auto connection = pool->get();
    if (!connection) return state.SkipWithError(connection.error().chain().c_str());
    db::Connection& db = **connection;
    testing::insert_workspace(db, kWorkspace);

    std::optional<db::ImmediateTransaction> transaction;
    if (in_transaction) {
      auto begun = db::ImmediateTransaction::begin(db);
      if (!begun) return state.SkipWithError(begun.error().chain().c_str());
      transaction.emplace(std::move(*begun));
    }
    db::WorkspaceFileRecord record = file_record();
    std::int64_t round = 0;
    for (auto _ : state) {
      // A value that changed, so every run writes the row.
      record.size = ++round;
      auto changed = db::execute(db, db::upsert_workspace_file(record));
      if (!changed) return state.SkipWithError(changed.error().chain().c_str());
    }
    if (transaction) {
      if (Status committed = transaction->commit(); !committed) {
        return state.SkipWithError(committed.error().chain().c_str());
      }
    }
  }
  state.SetLabel(in_transaction ? "in one transaction" : "autocommit");
}
BENCHMARK(BM_RunFileUpsert)->ArgName("in_transaction")->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
}  // namespace kestro::bench
