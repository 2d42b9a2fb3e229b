/*
 * Builds the process-wide state from the signed-in user's files and serves database connections,
 * the sync anchor and the download flag from it. Initialisation reads the user identifier from the
 * container, derives the database path from it, opens the pool and publishes the finished state
 * through an atomic pointer, which readers load without taking the mutex. Connection and anchor
 * requests go through the retrying lookup, so they can trigger initialisation themselves, while
 * the download flag is refreshed from a marker file and otherwise read as it stands.
 */
#include "extension/state.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "core/json/parse.h"
#include "db/pool/database_path.h"
#include "db/pool/open_database.h"
#include "db/sql/run.h"
#include "db/sqlite/memory_limit.h"
#include "extension/log.h"
#include "path/app_group.h"
#include "path/owner_only.h"
#include "platform/fileprovider/linux_system.h"
#include "platform/process/detached_runner.h"

namespace kestro::extension {

namespace fs = std::filesystem;
namespace fp = platform::fileprovider;

namespace {

struct Process {
  std::mutex mutex;  // guards the environment and the remembered domain
  std::optional<ExtensionEnvironment> environment;
  std::optional<fp::Domain> remembered_domain;
  // Null until an initialisation succeeds. The object is fully built before the pointer is stored
  // with release order, so a thread that loads it with acquire order sees all its fields.
  std::atomic<ExtensionState*> state{nullptr};
  std::atomic<bool> downloads_allowed{true};
};

Process& process() {
  static auto* p = new Process();  // lives until the process ends
  return *p;
}

// Returns a copy, so callers can use its functions after the mutex is released. The default is
// built on first use and then kept until it is replaced or reset.
ExtensionEnvironment environment() {
  std::lock_guard lock(process().mutex);
  if (!process().environment) process().environment = default_extension_environment();
  return *process().environment;
}

// An unset or empty TMPDIR falls through to the system's choice, and a failure there to /tmp, so
// the result is never empty.
fs::path fallback_temp_dir() {
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp) return tmp;
  std::error_code error;
  fs::path system = fs::temp_directory_path(error);
  if (!error && !system.empty()) return system;
  return "/tmp";
}

// A missing system or manager, a reported error, an empty path and an exception each end in the
// fallback computed up front, so none of them stops the initialisation.
fs::path resolve_temp_dir(const ExtensionEnvironment& env, const fp::Domain& domain) {
  fs::path fallback = fallback_temp_dir();
  try {
    std::shared_ptr<fp::DomainManager> manager =
        env.system ? env.system->manager_for_domain(domain) : nullptr;
    if (!manager) {
      extension_log("WARNING: managerForDomain returned nil, using fallback temp dir");
      return fallback;
    }
    auto dir = manager->temporary_directory();
    if (!dir) {
      const std::string reason = dir.error().localized_description.empty()
                                     ? "The operation couldn't be completed."
                                     : dir.error().localized_description;
      extension_log(fmt::format(
          "WARNING: temporaryDirectoryURLWithError failed: {}, using fallback", reason));
      return fallback;
    }
    if (dir->empty()) {
      extension_log("WARNING: temporaryDirectoryURL.path() returned nil, using fallback");
      return fallback;
    }
    extension_log(fmt::format("Using manager temp dir: {}", dir->string()));
    return *dir;
  } catch (...) {
    extension_log("WARNING: resolve_temp_dir panicked, using fallback temp dir");
    return fallback;
  }
}

Result<std::string> read_user_id(const fs::path& container) {
  const fs::path file = container / std::string(kAuthFile);
  // Never through a symbolic link: a planted link must not hand us another user's sign-in.
  std::string text;
  // The reader returns an errno value, zero for success, which is why strerror can describe it.
  if (const int error = path::read_file_no_follow(file, text); error != 0) {
    return fail(fmt::format("Failed to read auth.json: {}", std::strerror(error)));
  }
  auto parsed = json::parse(text);
  if (!parsed) return fail(fmt::format("Failed to parse auth.json: {}", parsed.error().message()));
  // The lookup is made only on an object, so a top-level array or a numeric user_id ends in the
  // same error as a missing one.
  const json::Value* user_id = parsed->is_object() ? parsed->find("user_id") : nullptr;
  if (user_id == nullptr || !user_id->is_string()) return fail("Missing user_id in auth.json");
  return user_id->as_string();
}

// For example, the names a and b give ["a", "b"], and an empty list gives []. Quotes inside a name
// are not escaped: the text is for the log, not for parsing.
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("\"{}\"", names[i]);
  }
  return out + "]";
}

// A failed query gives an empty list, the same as a database without tables.
std::vector<std::string> load_table_names(db::Connection& connection) {
  auto rows = connection.query("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name",
                               {}, false);
  std::vector<std::string> names;
  if (!rows) return names;
  for (const db::Row& row : *rows) {
    if (!row.empty()) {
      if (const auto* text = std::get_if<std::string>(&row[0])) names.push_back(*text);
    }
  }
  return names;
}

}  // namespace

ExtensionEnvironment default_extension_environment() {
  ExtensionEnvironment env;
  env.app_group_container = [] { return path::app_group_container_path(); };
  const char* home = std::getenv("HOME");
  env.system = std::make_shared<fp::LinuxFileProviderSystem>(home != nullptr ? home : "/");
  env.launcher = std::make_shared<platform::process::DetachedProcessRunner>();
  // The pool opens a connection again as soon as it closes one, so closing idle or old ones
  // only churned: every ten minutes ten fresh schemas, caches and statements, in new memory,
  // with the old freed but scattered through the heap (a step of about 1 MiB each time).
  env.pool_settings.idle_timeout.reset();
  env.pool_settings.max_lifetime.reset();
  return env;
}

ExtensionEnvironment extension_environment() { return environment(); }

void set_extension_environment(ExtensionEnvironment env) {
  std::lock_guard lock(process().mutex);
  process().environment = std::move(env);
}

Result<void> init_shared_state(const fp::Domain& domain) {
  {
    // The domain is recorded before any step that can fail, so a failed first attempt leaves
    // ensure_initialized something to retry with. The lock ends with this block because
    // environment() takes the same non-recursive mutex and would deadlock.
    std::lock_guard lock(process().mutex);
    if (!process().remembered_domain) process().remembered_domain = domain;
  }
  const ExtensionEnvironment env = environment();
  std::optional<fs::path> container =
      env.app_group_container ? env.app_group_container() : std::nullopt;
  if (!container || container->empty()) return fail("App group container not available");
  fs::path temp_dir = resolve_temp_dir(env, domain);

  KESTRO_ASSIGN_OR_RETURN(std::string user_id, read_user_id(*container));
  auto db_path = db::database_path(*container, user_id);
  if (!db_path)
    return fail(fmt::format("Invalid user_id in auth.json: {}", db_path.error().message()));
  std::error_code exists_error;
  const bool db_exists = fs::exists(*db_path, exists_error);
  extension_log(fmt::format("init: container={}, db_path={}, db_exists={}", container->string(),
                            db_path->string(), db_exists));

  // SQLite creates a missing database file but not its directory, so the directory must exist
  // before the pool opens.
  if (!path::ensure_private_dir(db_path->parent_path()))
    return fail(fmt::format("Failed to create DB pool: Failed to create database directory: {}",
                            db_path->parent_path().string()));
  if (env.sqlite_memory_limit) db::limit_sqlite_memory(*env.sqlite_memory_limit);
  auto pool = db::build_database_pool(*db_path, env.pool_settings);
  if (!pool) return fail("Failed to create DB pool: Failed to create database pool");

  // With a zero timeout this step does not wait for a connection: without one, the journal mode
  // and the table log are skipped and initialisation goes on.
  if (auto connection = pool->get_timeout(std::chrono::milliseconds(0)); connection) {
    // The journal mode belongs to the file; a failure here leaves the main application's.
    (void)connection->get().execute_batch("PRAGMA journal_mode=WAL;");
    extension_log(
        fmt::format("init: tables in DB: {}", quoted_list(load_table_names(connection->get()))));
  }

  auto* fresh =
      new ExtensionState{std::move(user_id), *container, std::move(temp_dir), std::move(*pool)};
  ExtensionState* expected = nullptr;
  // Two threads may both get this far. The exchange succeeds only while the pointer is null, so
  // the loser deletes its own object, pool included, and still reports success because a state is
  // in place.
  if (!process().state.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    delete fresh;
    extension_log("WARNING: ExtensionState already initialized, ignoring re-init");
  }
  // Must follow the exchange: the refresh finds the marker through the stored state's container.
  refresh_downloads_allowed();
  return {};
}

const ExtensionState* current_extension_state() {
  return process().state.load(std::memory_order_acquire);
}

const ExtensionState* ensure_initialized() {
  if (ExtensionState* state = process().state.load(std::memory_order_acquire)) return state;
  std::optional<fp::Domain> domain;
  {
    // The domain is copied out and the lock dropped before the retry, since init_shared_state
    // locks the same mutex.
    std::lock_guard lock(process().mutex);
    domain = process().remembered_domain;
  }
  if (!domain) return nullptr;
  extension_log("ensure_initialized: retrying init_shared_state");
  auto retried = init_shared_state(fp::Domain{domain->identifier, domain->display_name});
  if (retried)
    extension_log("ensure_initialized: retry succeeded");
  else
    extension_log(fmt::format("ensure_initialized: retry failed: {}", retried.error().message()));
  // Loaded again rather than judged by the retry's result, so a state stored meanwhile by another
  // thread is returned even when this retry failed.
  return process().state.load(std::memory_order_acquire);
}

std::optional<db::PooledConnection> get_db_conn() {
  const ExtensionState* state = ensure_initialized();
  if (state == nullptr) return std::nullopt;
  auto connection = state->pool.get();
  if (!connection) {
    extension_log(fmt::format("get_db_conn: pool error: {}", connection.error().chain()));
    return std::nullopt;
  }
  return std::move(*connection);
}

std::uint64_t read_sync_anchor() {
  const ExtensionState* state = ensure_initialized();
  if (state == nullptr) return 0;
  const fs::path file = state->container / std::string(kAnchorFile);
  // Never through a link another program planted, nor blocked on a FIFO: only the regular
  // file the application writes holds the anchor.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // A missing file gives 0 without a log line; other errors are logged.
    if (errno != ENOENT) {
      extension_log(fmt::format("Sync anchor not read: {}", std::strerror(errno)));
    }
    return 0;
  }
  struct stat status {};
  // Checked on the open descriptor, not the path, so the file tested is the file that is read.
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    extension_log("Sync anchor not read: not a regular file");
    ::close(fd);
    return 0;
  }
  // The shared lock lets readers run side by side but waits while another process holds an
  // exclusive one. Closing the descriptor releases it.
  if (::flock(fd, LOCK_SH) != 0) {
    extension_log(fmt::format("Failed to lock sync anchor for read, retrying after {}ms: {}",
                              kAnchorLockRetry.count(), std::strerror(errno)));
    std::this_thread::sleep_for(kAnchorLockRetry);
    if (::flock(fd, LOCK_SH) != 0) {
      extension_log(
          fmt::format("Failed to lock sync anchor for read after retry: {}", std::strerror(errno)));
      ::close(fd);
      return 0;
    }
  }
  unsigned char bytes[8];
  std::size_t got = 0;
  // A read may be interrupted or return fewer bytes than asked, so it is repeated until eight have
  // arrived. End of file or an error leaves the count short, and the anchor is then 0.
  while (got < sizeof bytes) {
    const ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got < sizeof bytes) return 0;
  std::uint64_t value = 0;
  // Byte 7 is the most significant, so the loop starts there. With bytes 1, 2 and six zeros, the
  // value stays 0 down to index 2, becomes 2 at index 1 and 2 * 256 + 1 = 513 at index 0.
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

void refresh_downloads_allowed() {
  // Without a state, downloads count as allowed. With one the marker decides, and a failed check
  // gives false.
  bool allowed = true;
  if (const ExtensionState* state = process().state.load(std::memory_order_acquire)) {
    std::error_code error;
    allowed = fs::exists(state->container / std::string(kInitialSyncMarker), error);
  }
  process().downloads_allowed.store(allowed, std::memory_order_relaxed);
  extension_log(fmt::format("refresh_downloads_allowed: {}", allowed));
}

bool downloads_allowed() { return process().downloads_allowed.load(std::memory_order_relaxed); }

void reset_extension_state_for_testing() {
  std::lock_guard lock(process().mutex);
  // Pointers handed out earlier dangle after this, so no thread may still be using the state.
  delete process().state.exchange(nullptr);
  process().remembered_domain.reset();
  process().environment.reset();
  process().downloads_allowed.store(true);
}

}  // namespace kestro::extension
