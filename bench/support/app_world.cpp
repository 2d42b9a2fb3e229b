/*
 * Runs the real application as a child process against a fake service in this process, on its own
 * X display and in its own home, and brings it to a settled state that benchmarks can measure. The
 * constructor fills the fake account before `start` launches the program, since the first sync
 * reads that account. `start` then passes a fixed series of waits, each with its own deadline. A
 * failure is not thrown but kept as text in `error_`, which stays empty on success. The destructor
 * stops the application and detaches its folder while the service, display and home still exist.
 */
#include "support/app_world.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "authorization/store.h"
#include "authorization/stored_auth.h"
#include "core/time/utc_time.h"
#include "lib/desktop_process.h"
#include "platform/keychain/memory_keychain.h"
#include "platform/shell/store/key_value_store.h"
#include "support/fake_kestro/routes/event_routes.h"
#include "support/fake_kestro/routes/oauth_routes.h"
#include "support/fake_kestro/routes/org_routes.h"
#include "support/fake_kestro/routes/share_routes.h"
#include "support/fake_kestro/routes/storage_routes.h"
#include "support/fake_kestro/routes/upload_routes.h"
#include "support/fake_kestro/routes/user_routes.h"
#include "support/fake_kestro/routes/workspace_routes.h"
#include "support/files/pattern_bytes.h"
#include "support/peak_memory.h"

namespace kestro::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Deadlines of a loaded machine; every wait ends as soon as its condition holds. The first
// sync of 100,000 nodes takes seconds, the rest of the start less.
constexpr auto kSignIn = 120s;
constexpr auto kFirstSync = 600s;
constexpr auto kMounted = 120s;
// The length of one sampling window in `wait_until_quiet`; the limit below leaves room for about
// 120 of them.
constexpr auto kQuiet = 1s;
constexpr auto kQuietLimit = 120s;
constexpr auto kExit = 60s;
// Server threads: the node sync's listings in flight (up to 32), the held activity poll and
// the downloads, with room.
constexpr std::size_t kServerThreads = 64;

// The org and workspace go in before any nodes, because the nodes name `kAppWorkspace` as their
// container. With `nodes` at 0, `tree` is left as it was, and the big file is never counted in it.
void fill_account(testing::FakeKestro& fake, std::size_t nodes, std::size_t file_size,
                  FakeTreeSize& tree) {
  install_account_routes(fake);
  fake.account().update([](testing::AccountData& data) {
    data.access_token = kAppToken;
    testing::FakeOrg org;
    org.id = "org-1";
    org.domain = "bench";
    org.name = "Bench";
    org.credit_usage = testing::FakeCreditUsage{};
    data.orgs.push_back(org);
    testing::FakeWorkspace workspace;
    workspace.id = kAppWorkspace;
    workspace.folder_name = "Files";
    workspace.name = "Files";
    workspace.user_status = "joined";
    workspace.org_domain = "bench";
    data.workspaces.push_back(workspace);
  });
  if (nodes > 0) tree = add_realistic_fake_tree(fake.account(), kAppWorkspace, nodes);
  if (file_size > 0) {
    testing::FakeNode big;
    big.id = kAppBigFile;
    big.container_id = kAppWorkspace;
    big.name = "big.bin";
    big.contents = testing::pattern_bytes(file_size);
    testing::add_fake_node(fake.account(), std::move(big));
  }
}

// The processor ticks of `pid`'s own threads (utime + stime of its stat), or -1.
long long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  // The process name stands in parentheses and may itself hold spaces or a ')', so fields can be
  // counted reliably only after the last one.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  // After the name: state (3), ..., utime (14), stime (15).
  for (int i = 3; i < 14 && fields >> field; ++i) {
  }
  // Eleven reads (i = 3 to 13) have consumed fields 3 to 13, so the next two numbers are utime and
  // stime.
  long long user = 0, system = 0;
  if (!(fields >> user >> system)) return -1;
  return user + system;
}

}  // namespace

void install_account_routes(testing::FakeKestro& fake) {
  testing::install_oauth_routes(fake);
  testing::install_user_routes(fake);
  testing::install_org_routes(fake);
  testing::install_workspace_routes(fake);
  testing::install_share_routes(fake);
  testing::install_storage_routes(fake);
  testing::install_upload_routes(fake);
  testing::install_event_routes(fake);
}

// Writes the sign-in to the store under `home` before the application starts, so that it restores
// a session instead of asking for one. The expiry lies four hours ahead to outlast a run. The
// keychain is in memory and ends with this call, so only what reaches the file store remains.
bool store_sign_in(const fs::path& home, const std::string& token) {
  shell::StoreRegistry stores(home / "Library/Application Support/kestro.desktop");
  keychain::MemoryKeychain keychain;
  const authorization::StoredAuth auth{token, time::utc_now() + std::chrono::hours(4), "user-1",
                                       "ada@example.com", "bench-refresh"};
  return static_cast<bool>(authorization::save_auth_to_file_store({stores, keychain}, auth));
}

std::vector<std::string> application_environment(const fs::path& home, const std::string& service,
                                                 const std::string& display) {
  std::error_code ec;
  fs::create_directories(home / "bin", ec);
  // The desktop's opener does nothing: no browser is started.
  if (!fs::exists(home / "bin/xdg-open")) {
    // The temporary stream closes at the end of this statement, so the script is fully written
    // before it is made executable.
    std::ofstream(home / "bin/xdg-open") << "#!/bin/sh\nexit 0\n";
    fs::permissions(home / "bin/xdg-open", fs::perms::owner_all, ec);
  }
  auto variables = lib::testing::desktop_variables(home, service, home / "fp");
  variables["DISPLAY"] = display;
  variables.erase("ASAN_OPTIONS");  // the release build has no sanitizer
  return lib::testing::child_environment(variables);
}

// Total since the process began, so callers measure a span by subtracting two readings. At 100
// ticks per second, 250 ticks give 2.5. A process whose stat cannot be read gives 0, the same as
// one that has used no time.
double process_cpu_seconds(pid_t pid) {
  const long long ticks = cpu_ticks(pid);
  return ticks < 0 ? 0 : static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

AppWorld::AppWorld(const fs::path& program, std::size_t nodes, std::size_t file_size,
                   const std::function<void(testing::FakeAccount&)>& more)
    : fake_(kServerThreads) {
  if (x_.display().empty()) {
    error_ = "Xvfb did not start";
    return;
  }
  fill_account(fake_, nodes, file_size, tree_);
  // Additions by `more` must be made before the launch to be part of the first sync.
  if (more) more(fake_.account());
  error_ = start(program);
}

// Returns an empty string once the application is ready, otherwise the reason, with the
// application's output where a log line failed to appear. The waits follow the order of startup:
// session, first sync, mount, extension, quiet.
std::string AppWorld::start(const fs::path& program) {
  if (!store_sign_in(home_.path(), kAppToken)) return "the sign-in could not be stored";
  const Clock::time_point started = Clock::now();
  app_ = std::make_unique<lib::testing::DesktopProcess>(
      program.string(), std::vector<std::string>{},
      application_environment(home_.path(), fake_.base_url(), x_.display()));
  if (!app_->started()) return "the application did not start";
  if (!app_->wait_for_line("Restored auth session", kSignIn))
    return "the application did not restore its sign-in:\n" + app_->output();
  if (!app_->wait_for_line("Sync cycle completed", kFirstSync))
    return "the first sync did not complete:\n" + app_->output();
  if (!app_->wait_for_line("File Provider domain mounted", kMounted))
    return "the domain was not mounted:\n" + app_->output();
  // The extension is the application's child, in the bundle beside it (DESIGN: What ships).
  const fs::path extension = program.parent_path().parent_path() /
                             "PlugIns/KestroFileProvider.appex/Contents/MacOS/KestroFileProvider";
  // The condition also stores the result: `extension_` stays 0 until the child is found, and the
  // quiet check below needs the real pid.
  if (!lib::testing::eventually(
          [&] { return (extension_ = lib::testing::child_running(app_->pid(), extension)) != 0; },
          kMounted))
    return "no extension runs below the application";
  if (!wait_until_quiet(kQuiet, kQuietLimit))
    return "the application and its extension did not go quiet after the first sync";
  // Runs from just before the launch to the end of the quiet wait, so it includes at least one
  // full `kQuiet` window.
  seconds_to_ready_ = std::chrono::duration<double>(Clock::now() - started).count();
  // Memory is read only after both processes have gone quiet, so the figures show the settled
  // size, not the middle of the sync.
  extension_ready_bytes_ = resident_bytes_of(extension_);
  app_ready_bytes_ = resident_bytes_of(app_->pid());
  return {};
}

AppWorld::~AppWorld() {
  if (app_ && app_->started()) {
    ::kill(app_->pid(), SIGTERM);
    (void)app_->wait_for_exit(kExit);
    // The application's log kept for a look afterwards, when asked for.
    if (const char* kept = std::getenv("KESTRO_BENCH_APP_LOG"); kept != nullptr && *kept)
      std::ofstream(kept, std::ios::app) << app_->output();
  }
  app_.reset();
  // A folder still mounted (the application was killed) is detached before the home goes.
  std::ifstream mounts("/proc/self/mountinfo");
  // The spaces around the path make it match a whole field, so a mount whose name merely begins
  // with this path is not taken for it.
  bool mounted = false;
  for (std::string line; !mounted && std::getline(mounts, line);)
    mounted = line.find(" " + mount().string() + " ") != std::string::npos;
  if (mounted) {
    // `-z` detaches lazily, so the unmount goes through even if something still holds the folder
    // open.
    lib::testing::DesktopProcess detach("/usr/bin/fusermount3", {"-u", "-z", mount().string()},
                                        lib::testing::child_environment({}));
    (void)detach.wait_for_exit(kExit);  // best effort, as the home's removal is
  }
}

// Gives 0 when no application was launched; `cpu_ticks` finds no stat for that pid, so
// `wait_until_quiet` then returns false.
pid_t AppWorld::app_pid() const { return app_ ? app_->pid() : 0; }

fs::path AppWorld::mount() const { return home_.path() / "Library/CloudStorage/Kestro"; }

// `Bench` and `Files` are the org name and workspace folder name set in `fill_account`; change
// them together.
fs::path AppWorld::workspace_folder() const { return mount() / "Bench" / "Files"; }

fs::path AppWorld::extension_temporary() const {
  return home_.path() / "Library/Application Support/FileProvider/kestro.sync.tmp";
}

// True once both processes stay calm through the same window. For example, readings of 500 and 480
// followed by 502 and 481 are calm, while 503 and 481 are not. Returns false at once if either
// process can no longer be read, or when the limit passes. The deadline is checked only between
// windows, so the call can overrun it by about one `quiet`.
bool AppWorld::wait_until_quiet(std::chrono::milliseconds quiet,
                                std::chrono::milliseconds limit) const {
  const Clock::time_point deadline = Clock::now() + limit;
  const pid_t pids[] = {extension_, app_pid()};
  long long before[] = {cpu_ticks(pids[0]), cpu_ticks(pids[1])};
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(quiet);
    bool calm = true;
    for (int i = 0; i < 2; ++i) {
      const long long now = cpu_ticks(pids[i]);
      if (now < 0) return false;
      // A tick or two is a timer's wake-up, not work.
      calm = calm && now - before[i] <= 2;
      // Each window is compared with the one before it, not with the start, so earlier work does
      // not count against a process that has since settled.
      before[i] = now;
    }
    if (calm) return true;
  }
  return false;
}

}  // namespace kestro::bench
