#include "support/user_world/user_world.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "authorization/store.h"
#include "authorization/stored_auth.h"
#include "core/time/utc_time.h"
#include "platform/fileprovider/mount/stale_mount.h"
#include "platform/keychain/memory_keychain.h"
#include "platform/shell/store/key_value_store.h"
#include "support/fake_kestro/demo_account.h"

namespace kestro::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lib::testing::DesktopProcess;

namespace {

constexpr std::chrono::seconds kExitLimit{30};

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

UserWorld::UserWorld() {
  install_demo_account(fake_);
  // Only the first project folder of each workspace, with its first part, and a few files of
  // each share: a start's sync stays short in the sanitizer build.
  fake_.account().update([](AccountData& data) {
    std::erase_if(data.nodes, [](const FakeNode& n) {
      int project = 0, part = 0, file = 0;
      if (n.container_id.starts_with("share-")) {
        return std::sscanf(n.id.c_str() + n.container_id.size(), "-%d", &file) == 1 && file > 4;
      }
      const int read =
          std::sscanf(n.id.c_str() + n.container_id.size(), "-f%d-%d-%d", &project, &part, &file);
      return (read >= 1 && project > 1) || (read >= 2 && part > 1) || (read == 3 && file > 4);
    });
    data.access_token = "demo-access";
  });
  fs::create_directories(home_ / "tmp");
  fs::create_directories(home_ / "local");
  // The desktop's opener, so that nothing is opened for real.
  home_.write_file("bin/xdg-open", "#!/bin/sh\nexit 0\n");
  fs::permissions(home_ / "bin/xdg-open", fs::perms::owner_all);
  shell::StoreRegistry stores(home_ / "Library/Application Support/kestro.desktop");
  keychain::MemoryKeychain keychain;
  const authorization::StoredAuth auth{"demo-access", time::utc_now() + std::chrono::hours(4),
                                       "user-1", "ada@example.com", "demo-refresh"};
  if (!authorization::save_auth_to_file_store({stores, keychain}, auth))
    ADD_FAILURE() << "the sign-in could not be stored";
}

UserWorld::~UserWorld() = default;

void UserWorld::SetUp() {
  if (::access("/dev/fuse", R_OK | W_OK) != 0)
    GTEST_SKIP() << "/dev/fuse is missing here: the folder cannot be tested";
}

void UserWorld::TearDown() {
  if (app_) {
    ::kill(app_->pid(), SIGTERM);
    if (!app_->wait_for_exit(kExitLimit)) ::kill(app_->pid(), SIGKILL);
    app_.reset();
  }
  if (const pid_t extension = extension_pid(); extension != 0) ::kill(extension, SIGKILL);
  // A test that failed half way leaves no mount behind.
  if (platform::fileprovider::mount::is_our_mount_point(mount_dir()))
    run({"umount", "-l", mount_dir().string()}, 20);
}

std::vector<std::string> UserWorld::environment() const {
  std::map<std::string, std::string> variables =
      lib::testing::desktop_variables(home_.path(), fake_.base_url(), home_ / "extension");
  variables["TMPDIR"] = (home_ / "tmp").string();
  lib::testing::use_private_session_bus(variables);
  // The extension's log on its standard error, which goes to the file beside the folder.
  variables["KESTRO_OS_LOG_STDERR"] = "1";
  return lib::testing::child_environment(variables);
}

void UserWorld::launch() {
  ASSERT_FALSE(app_) << "the application runs already";
  app_ = std::make_unique<DesktopProcess>(KESTRO_DESKTOP_PROGRAM, std::vector<std::string>{},
                                          environment(), home_ / "stderr.log");
  ASSERT_TRUE(app_->started());
  ASSERT_TRUE(app_->wait_for_line("Restored auth session", kStartLimit)) << app_output();
}

void UserWorld::launch_mounted() {
  ASSERT_NO_FATAL_FAILURE(launch());
  // The first mirror whole: from then on the extension allows downloads.
  ASSERT_TRUE(app_->wait_for_line("Wrote initial_sync_complete flag", kStartLimit))
      << app_output();
  ASSERT_TRUE(wait_mounted()) << app_output() << extension_log();
}

bool UserWorld::wait_mounted(std::chrono::milliseconds limit) {
  return eventually(
      [&] {
        if (!platform::fileprovider::mount::is_our_mount_point(mount_dir()) || extension_pid() == 0)
          return false;
        // A live mount answers; a dead one says "Transport endpoint is not connected".
        std::error_code ec;
        fs::directory_iterator listing(mount_dir(), ec);
        return !ec;
      },
      limit);
}

void UserWorld::stop_app() {
  if (!app_) return;
  ::kill(app_->pid(), SIGTERM);
  EXPECT_TRUE(app_->wait_for_exit(kExitLimit)) << app_output();
  app_.reset();
}

void UserWorld::kill_app() {
  if (!app_) return;
  ::kill(app_->pid(), SIGKILL);
  EXPECT_TRUE(app_->wait_for_exit(kExitLimit));
  app_.reset();
}

pid_t UserWorld::extension_pid() const {
  return app_ ? lib::testing::child_running(app_->pid(), KESTRO_FILE_PROVIDER_EXECUTABLE) : 0;
}

void UserWorld::kill_extension() {
  const pid_t pid = extension_pid();
  ASSERT_NE(pid, 0) << "no extension runs";
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return lib::testing::ended(pid); }, 10s));
}

fs::path UserWorld::mount_dir() const { return home_ / "Library" / "CloudStorage" / "Kestro"; }

Ran UserWorld::run(std::vector<std::string> argv, int seconds) {
  return run_program(std::move(argv), home_ / "runs", seconds);
}

std::string UserWorld::ok_output(std::vector<std::string> argv) {
  const std::string shown = argv.empty() ? "" : argv[0];
  Ran ran = run(std::move(argv));
  EXPECT_EQ(ran.status, 0) << shown << ": " << ran.err << "\n" << extension_log();
  return ran.out;
}

std::optional<FakeNode> UserWorld::service_node(const std::string& container,
                                                const std::string& relative) const {
  return fake_.account().read([&](const AccountData& data) -> std::optional<FakeNode> {
    std::string parent;
    std::optional<FakeNode> found;
    std::istringstream names(relative);
    for (std::string name; std::getline(names, name, '/');) {
      if (name.empty()) continue;
      found.reset();
      for (const FakeNode& node : data.nodes) {
        if (node.container_id == container && node.parent_id == parent && node.name == name) {
          found = node;
          break;
        }
      }
      if (!found) return std::nullopt;
      parent = found->id;
    }
    return found;
  });
}

std::string UserWorld::service_contents(const std::string& container,
                                        const std::string& relative) const {
  const std::optional<FakeNode> node = service_node(container, relative);
  return node && !node->is_folder ? node->contents : std::string("<none>");
}

std::size_t UserWorld::uploads_of(const std::string& name) const {
  return fake_.account().read([&](const AccountData& data) {
    return static_cast<std::size_t>(std::count_if(data.uploads.begin(), data.uploads.end(),
                                                  [&](const auto& u) { return u.name == name; }));
  });
}

bool UserWorld::eventually(const std::function<bool()>& done, std::chrono::milliseconds limit,
                           std::chrono::milliseconds interval) {
  return lib::testing::eventually(done, limit, interval);
}

std::string UserWorld::app_output() { return app_ ? app_->output() : std::string(); }

std::string UserWorld::extension_log() const {
  const std::string all = read_all(home_ / "stderr.log");
  // The end is what a failure needs.
  return all.size() > 20000 ? all.substr(all.size() - 20000) : all;
}

}  // namespace kestro::testing
