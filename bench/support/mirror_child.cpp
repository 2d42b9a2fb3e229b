#include "support/mirror_child.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "app/event_sink.h"
#include "authorization/stored_auth.h"
#include "core/log/dispatcher.h"
#include "core/log/fd_line_writer.h"
#include "core/log/json_sink.h"
#include "core/log/level_filter.h"
#include "core/time/manual_clock.h"
#include "db/pool/open_database.h"
#include "platform/fileprovider/recording_system.h"
#include "platform/keychain/memory_keychain.h"
#include "platform/process/process_runner.h"
#include "platform/shell/store/key_value_store.h"
#include "state/app_state.h"
#include "support/peak_memory.h"
#include "support/plain_mirror.h"
#include "support/sql_reading/container_rows.h"
#include "sync/nodes/node_sync.h"

namespace kestro::bench {
namespace {

struct Report {
  std::uint64_t peak_above = 0;
  std::optional<std::string> error;
  // The peak of the process's life (VmHWM: ru_maxrss would keep the forking parent's peak
  // across the exec). Set by `measure`, which starts VmHWM again.
  std::optional<std::uint64_t> process_peak;
};

Report failure(std::string error) {
  Report report;
  report.error = std::move(error);
  return report;
}

void print(const Report& report) {
  if (report.error) {
    std::printf("error %s\n", report.error->c_str());
  } else {
    std::printf(
        "peak_above %llu process_peak %llu\n", static_cast<unsigned long long>(report.peak_above),
        static_cast<unsigned long long>(report.process_peak.value_or(peak_resident_since_reset())));
  }
  std::fflush(stdout);
}

// Everything the node sync needs of the application, built before the peak starts.
class ChildApp {
 public:
  ChildApp(const std::string& base_url, const std::filesystem::path& folder) {
    auto client = api::ApiClient::create(base_url);
    if (!client) {
      error_ = client.error().chain();
      return;
    }
    app::AppServices services;
    services.state = state_;
    services.api = *client;
    services.clock = &clock_;
    services.stores = std::make_shared<shell::StoreRegistry>(folder / "data");
    services.keychain = std::make_shared<keychain::MemoryKeychain>();
    auto system = std::make_shared<platform::fileprovider::RecordingFileProviderSystem>();
    system->set_registered(true);
    services.domain.system = system;
    services.domain.runner = std::make_shared<platform::process::RecordingProcessRunner>();
    services.domain.executable = folder / "Kestro.app/Contents/MacOS/kestro-desktop";
    services.package_version = "1.2.3";
    services.events = std::make_shared<app::RecordingEventSink>();
    auto made = app::AppHandle::create(std::move(services));
    if (!made) {
      error_ = made.error().chain();
      return;
    }
    app_.emplace(*made);
  }
  ~ChildApp() {
    if (!app_) return;
    app_->shutdown_token().cancel();
    state_->stop_all_timers();
    (void)app_->tasks().wait_until_idle(std::chrono::seconds(20));
  }

  const std::optional<std::string>& error() const { return error_; }
  const app::AppHandle& app() const { return *app_; }
  state::AppState& state() { return *state_; }
  const time::Clock& clock() const { return clock_; }

 private:
  time::ManualClock clock_;
  std::shared_ptr<state::AppState> state_ = std::make_shared<state::AppState>(nullptr, clock_);
  std::optional<app::AppHandle> app_;
  std::optional<std::string> error_;
};

template <class Mirror>
Report measure(Mirror&& mirror) {
  Report report;
  const std::uint64_t life_before = peak_resident_since_reset();
  reset_peak_resident();
  const std::uint64_t before = resident_bytes();
  report.error = mirror();
  const std::uint64_t peak = peak_resident_since_reset();
  report.peak_above = peak > before ? peak - before : 0;
  report.process_peak = std::max(life_before, peak);
  return report;
}

Report run(const std::string& base_url, const std::string& token, const std::string& workspace,
           const std::filesystem::path& folder, bool plain_program) {
  std::filesystem::create_directories(folder);
  // The application's default log level, into a file as the application writes its log.
  const int log_fd =
      ::open((folder / "child.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  log::ScopedLayer logging(
      log::Layer{std::make_shared<log::JsonSink>(std::make_shared<log::FdLineWriter>(log_fd),
                                                 log::JsonLineOptions{}),
                 std::make_shared<log::ReloadableFilter>(log::LevelFilter::parse("info"))});
  auto pool = db::open_database(folder / "sync_v1.db");
  if (!pool) return failure(pool.error().chain());
  auto connection = pool->get();
  if (!connection) return failure(connection.error().chain());
  if (plain_program) {
    return measure([&] {
      PlainMirrorCounts counts;
      return plain_mirror(base_url, token, workspace, (*connection)->handle(), counts);
    });
  }
  ChildApp child(base_url, folder);
  if (child.error()) return failure(*child.error());
  testing::insert_workspace(**connection, workspace);
  child.state().set_db_pool(*pool);
  child.state().replace_auth_if_unchanged(
      std::nullopt,
      authorization::StoredAuth{token, child.clock().utc_now() + std::chrono::hours(1), "u1",
                                "user@example.com", "refresh"});
  return measure([&]() -> std::optional<std::string> {
    const sync::NodeSyncOutcome outcome =
        sync::sync_workspace_nodes(child.app(), token, **connection, workspace);
    if (outcome.listing_complete) return std::nullopt;
    return "the node sync did not complete";
  });
}

const char* mode_name(ChildMode mode) {
  switch (mode) {
    case ChildMode::kNodeSync:
      return "sync";
    case ChildMode::kPlainProgram:
      return "plain";
    case ChildMode::kEmpty:
      break;
  }
  return "empty";
}

}  // namespace

int run_mirror_child(int argc, char** argv) {
  if (argc != 5) {
    print(
        failure("usage: --mirror-child <base url> <token> <workspace> <folder> sync|plain|empty"));
    return 2;
  }
  const std::string_view mode = argv[4];
  if (mode == "empty") {
    print({});
    return 0;
  }
  print(run(argv[0], argv[1], argv[2], argv[3], mode == "plain"));
  return 0;
}

std::optional<std::string> mirror_in_child(const std::string& base_url,
                                           const std::string& access_token,
                                           const std::string& workspace,
                                           const std::filesystem::path& folder, ChildMode mode,
                                           ChildPeaks& peaks) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "no pipe for the child";
  const std::string folder_text = folder.string();
  std::vector<const char*> args = {
      "/proc/self/exe",  kMirrorChildFlag,    base_url.c_str(), access_token.c_str(),
      workspace.c_str(), folder_text.c_str(), mode_name(mode),  nullptr};
  const pid_t pid = ::fork();
  if (pid < 0) return "the child did not start";
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::execv("/proc/self/exe", const_cast<char* const*>(args.data()));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  unsigned long long above = 0;
  unsigned long long process = 0;
  if (std::sscanf(text.c_str(), "peak_above %llu process_peak %llu", &above, &process) == 2) {
    peaks.above_ready = above;
    peaks.process = process;
    return std::nullopt;
  }
  if (text.rfind("error ", 0) == 0) return text.substr(6);
  return "the child ended without a report";
}

}  // namespace kestro::bench
