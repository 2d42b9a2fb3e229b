// Writing one folder listing of 100 files and 20 folders through the listing writers into the
// user database, opened as the application opens it in a temporary folder: the first write of
// the listing (every row new) and the re-write of the same listing (every row refreshed).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/time/format.h"
#include "core/time/manual_clock.h"
#include "db/pool/db_pool.h"
#include "db/pool/open_database.h"
#include "db/sqlite/connection.h"
#include "jobs/mutations/pending_set.h"
#include "kestro/api/storage/node.h"
#include "platform/fileprovider/recording_system.h"
#include "platform/process/process_runner.h"
#include "support/files/temp_dir.h"
#include "support/sql_reading/container_rows.h"
#include "sync/writers/file_writer.h"
#include "sync/writers/folder_writer.h"
#include "sync/writers/listed_file.h"
#include "sync/writers/listing_scope.h"
#include "vfs/file_provider/environment.h"

namespace kestro::bench {
namespace {

// Times the two listing writers on a fixed batch of 120 rows against a real database file. Each
// benchmark builds a WriterWorld, stops if its set-up left an error, loads a pending set and then
// passes the same files and folders to write() in a loop. The first empties both tables outside
// the timing before each pass; the second writes once before the loop, so its timed passes meet
// rows that are already there. Database, clock and pending set live across the iterations.
constexpr const char* kWorkspace = "ws1";
constexpr int kFiles = 100;
constexpr int kFolders = 20;

// The ids depend on the index alone (file-0 to file-99), so writing the result again names the
// same files.
std::vector<sync::ListedFile> listed_files() {
  std::vector<sync::ListedFile> files;
  for (int i = 0; i < kFiles; ++i) {
    sync::ListedFile file;
    file.id = fmt::format("file-{}", i);
    file.name = fmt::format("report {}.pdf", i);
    file.version = "3";
    file.created = "2025-03-04 05:06:07";
    file.modified = "2025-03-05 06:07:08";
    file.size = 1000 + i;
    // 64 characters is the length of a SHA-256 digest in hex, so the column holds text of
    // realistic width; the content is the same for all files.
    file.hash = std::string(64, 'a');
    file.hash_algo = "sha256";
    file.mimetype = "application/pdf";
    file.mimecategory = "document";
    files.push_back(std::move(file));
  }
  return files;
}

std::vector<api::Folder> listed_folders() {
  std::vector<api::Folder> folders;
  for (int i = 0; i < kFolders; ++i) {
    folders.push_back(api::Folder{.id = fmt::format("folder-{}", i),
                                  .name = fmt::format("Folder {}", i),
                                  .parent = "root",
                                  .version = "1",
                                  .created = "2025-03-04 05:06:07",
                                  .modified = "2025-03-05 06:07:08",
                                  .lock_info = std::nullopt,
                                  .is_share_root = std::nullopt,
                                  .share_id = std::nullopt});
  }
  return folders;
}

// The user database and the File Provider side the writers reach, in a temporary folder.
class WriterWorld {
 public:
  // A failed step stores its error chain and returns early, leaving connection_ empty. Callers
  // must therefore check error() before they use db().
  WriterWorld() {
    std::filesystem::create_directories(dir_ /
                                        "Kestro.app/Contents/PlugIns/KestroFileProvider.appex");
    std::filesystem::create_directories(dir_ / "group");
    system_->set_registered(true);
    domain_.system = system_;
    domain_.runner = std::make_shared<platform::process::RecordingProcessRunner>();
    domain_.executable = dir_ / "Kestro.app/Contents/MacOS/kestro-desktop";
    // The lambda holds its own copy of the path, so it does not refer back to this object.
    domain_.app_group_container =
        [group = dir_ / "group"]() -> std::optional<std::filesystem::path> { return group; };
    auto pool = db::open_database(dir_ / "user" / "sync_v1.db");
    if (!pool) {
      error_ = pool.error().chain();
      return;
    }
    pool_.emplace(std::move(*pool));
    auto connection = pool_->get();
    if (!connection) {
      error_ = connection.error().chain();
      return;
    }
    connection_.emplace(std::move(*connection));
    // This row is inserted once; clear() leaves it in place for the later writes.
    testing::insert_workspace(db(), kWorkspace);
  }

  const std::string& error() const { return error_; }
  // Dereferences the optional, then the pooled connection, so it is valid only after a set-up
  // without error.
  db::Connection& db() { return **connection_; }

  // One listing of the container's root, as the node sync writes it: files and notes, then the
  // subfolders, under one stamp. The clock moves on so that each listing has a stamp of its own.
  Status write(const std::vector<sync::ListedFile>& files, const std::vector<api::Folder>& folders,
               mutations::PendingSet& pending) {
    clock_.advance(std::chrono::seconds(1));
    const sync::ListingScope scope{api::ContainerType::Workspace, kWorkspace, kWorkspace,
                                   time::format_rfc3339(clock_.utc_now())};
    const sync::WriterEnvironment env{domain_, clock_};
    // A failure here returns at once, and the folders are not attempted.
    KESTRO_TRY(sync::upsert_listed_files(db(), scope, files, pending, env));
    return sync::upsert_listed_folders(db(), scope, folders, pending, env);
  }

  Status clear() {
    return db().execute_batch("DELETE FROM workspace_files; DELETE FROM workspace_folders;");
  }

 private:
  // Declared first and so destroyed last: the connection and the pool are gone before the folder
  // that holds their database file.
  testing::TempDir dir_;
  std::shared_ptr<platform::fileprovider::RecordingFileProviderSystem> system_ =
      std::make_shared<platform::fileprovider::RecordingFileProviderSystem>();
  vfs::file_provider::DomainEnvironment domain_;
  time::ManualClock clock_;
  std::optional<db::DbPool> pool_;
  std::optional<db::PooledConnection> connection_;  // goes back before the pool goes
  std::string error_;
};

void report_rows(benchmark::State& state) {
  // The library multiplies the value by the iterations and divides by the measured time: 120 rows
  // in 50 iterations taking 0.5 s give 12,000 rows per second.
  state.counters["rows_per_second"] =
      benchmark::Counter(kFiles + kFolders, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_WriteListingFirstTime(benchmark::State& state) {
  WriterWorld world;
  if (!world.error().empty()) return state.SkipWithError(world.error().c_str());
  const auto files = listed_files();
  const auto folders = listed_folders();
  mutations::PendingSet pending = mutations::load_pending_set(world.db(), "workspace", kWorkspace);
  for (auto _ : state) {
    // Keeps the deletes out of the figure, which is meant to show the inserts alone.
    state.PauseTiming();
    Status cleared = world.clear();
    state.ResumeTiming();
    if (!cleared) return state.SkipWithError(cleared.error().chain().c_str());
    Status written = world.write(files, folders, pending);
    // SkipWithError does not leave the loop by itself, so the return is needed; it also skips the
    // rate.
    if (!written) return state.SkipWithError(written.error().chain().c_str());
  }
  report_rows(state);
}
// Wall time counts waits for the disk, which processor time would leave out.
BENCHMARK(BM_WriteListingFirstTime)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RewriteSameListing(benchmark::State& state) {
  WriterWorld world;
  if (!world.error().empty()) return state.SkipWithError(world.error().c_str());
  const auto files = listed_files();
  const auto folders = listed_folders();
  mutations::PendingSet pending = mutations::load_pending_set(world.db(), "workspace", kWorkspace);
  // Untimed: without it the first iteration would insert new rows and mix the other case into this
  // figure.
  if (Status first = world.write(files, folders, pending); !first) {
    return state.SkipWithError(first.error().chain().c_str());
  }
  for (auto _ : state) {
    // The rows are identical to the previous pass; the scope's stamp is what differs, one second
    // later each time.
    Status written = world.write(files, folders, pending);
    if (!written) return state.SkipWithError(written.error().chain().c_str());
  }
  report_rows(state);
}
BENCHMARK(BM_RewriteSameListing)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kestro::bench
