// The extension process's one state: who is signed in, the app-group container, the
// temporary folder and the pool of connections to the user's shared database; with the
// readers of the sync anchor and of the "initial_sync_complete" marker.
//
// `init_shared_state` builds the state from a domain (the first domain handed to it is
// remembered, so that `ensure_initialized` can retry a failed initialisation with it on every
// later call, without delay or limit). The state is write-once: of two successful
// initialisations the first one stays. The extension never migrates, renames or deletes
// database files; a missing database file is created empty by SQLite, and every query of an
// empty database then fails and is logged by its caller.
//
// Where the process finds the platform is `ExtensionEnvironment`, set once before the first
// initialisation (tests set their own); by default the app-group container of `$HOME` and the
// Linux File Provider system of `$HOME`.
//
// Threads: every function may be called from any thread at any time. `downloads_allowed` is an
// atomic flag.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/error/error.h"
#include "db/pool/db_pool.h"
#include "db/pool/pool_settings.h"
#include "extension/limits.h"
#include "platform/fileprovider/domain.h"
#include "platform/fileprovider/manager.h"
#include "platform/process/process_runner.h"

namespace kestro::extension {

inline constexpr std::string_view kAnchorFile = "sync_anchor";
inline constexpr std::string_view kInitialSyncMarker = "initial_sync_complete";
inline constexpr std::string_view kAuthFile = "auth.json";

struct ExtensionState {
  std::string user_id;
  std::filesystem::path container;
  std::filesystem::path temp_dir;
  db::DbPool pool;
};

struct ExtensionEnvironment {
  std::function<std::optional<std::filesystem::path>()> app_group_container;
  std::shared_ptr<platform::fileprovider::FileProviderSystem> system;
  db::PoolSettings pool_settings;
  // What SQLite may hold in the extension's process before it recycles pages of its caches
  // (db::limit_sqlite_memory); none leaves SQLite unbounded (limits.h says why it is bounded).
  std::optional<std::int64_t> sqlite_memory_limit = kSqliteMemoryLimit;
  // Starts the custom action's opener without waiting for it (a detached child by default).
  std::shared_ptr<platform::process::ProcessRunner> launcher;
  // How long a content download may go without a moving byte; the HTTP client's stall limit
  // of API requests when none.
  std::optional<std::chrono::seconds> download_stall_limit;
  // How long a change of a just uploaded file waits for the sync to take it in
  // (settling_upload.h).
  std::chrono::milliseconds settling_upload_wait{kSettlingUploadWait};
};

ExtensionEnvironment default_extension_environment();
// Replaces the environment used by later initialisations and operations.
void set_extension_environment(ExtensionEnvironment environment);
// The environment in use (the default one until a test sets its own).
ExtensionEnvironment extension_environment();

// Builds and stores the state; the error text of Part's messages on failure.
Result<void> init_shared_state(const platform::fileprovider::Domain& domain);
// The state, retrying its construction with the remembered domain when it is missing; none
// before any domain was handed to `init_shared_state`.
const ExtensionState* ensure_initialized();
// The state when it is stored; none otherwise (without trying to build it).
const ExtensionState* current_extension_state();
// A pooled connection of the state's pool, or none (logged).
std::optional<db::PooledConnection> get_db_conn();
// "sync_anchor" as a little-endian 64-bit counter; 0 on any failure.
std::uint64_t read_sync_anchor();
void refresh_downloads_allowed();
bool downloads_allowed();

// For tests only: forgets the state, the remembered domain and the environment.
void reset_extension_state_for_testing();

}  // namespace kestro::extension
