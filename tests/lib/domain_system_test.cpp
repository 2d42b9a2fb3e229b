// The program's File Provider system: the extension in the bundle started for the domain, its
// mount reports carried into the application state, the folder bookmarked for the sidebar.
#include "lib/domain_system.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/time/manual_clock.h"
#include "platform/fileprovider/gtk_bookmarks.h"
#include "state/mount_state.h"
#include "support/files/temp_dir.h"

namespace kestro::lib {
namespace {

namespace fs = std::filesystem;
namespace pfp = platform::fileprovider;
using namespace std::chrono_literals;

// The bundle's extension: announces its socket and a mount that worked, or failed for the
// reason written beside it.
constexpr std::string_view kStandIn = R"sh(#!/bin/sh
reason_file="$(dirname "$0")/fail-mount"
while [ $# -gt 1 ]; do
  case "$1" in --mount) mount=$2 ;; esac
  shift 2
done
echo "listening somewhere"
if [ -e "$reason_file" ]; then echo "mount-failed $(cat "$reason_file")";
else echo "mounted $mount"; fi
exec sleep 600
)sh";

std::optional<pfp::ProviderError> added(pfp::LinuxFileProviderSystem& system) {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<std::optional<pfp::ProviderError>> answer;
  system.add_domain({"kestro.sync", "Kestro"}, [&](std::optional<pfp::ProviderError> error) {
    std::lock_guard lock(mutex);
    answer = std::move(error);
    cv.notify_all();
  });
  std::unique_lock lock(mutex);
  if (!cv.wait_for(lock, 30s, [&] { return answer.has_value(); }))
    return pfp::ProviderError{"no answer", "test", -1};
  return *answer;
}

class DomainSystemTest : public ::testing::Test {
 protected:
  DomainSystemTest() {
    home_.write_file(
        "Kestro.app/Contents/PlugIns/KestroFileProvider.appex/Contents/MacOS/KestroFileProvider",
        kStandIn);
    fs::permissions(*extension_executable(executable()), fs::perms::owner_all);
  }
  fs::path executable() const { return home_ / "Kestro.app/Contents/MacOS/kestro-desktop"; }

  DomainSystem make() {
    DomainSystemPaths paths;
    paths.home = home_.path();
    paths.executable = executable();
    paths.socket_dir = home_ / "run";
    paths.bookmarks_file = home_ / ".config/gtk-3.0/bookmarks";
    paths.mount = true;
    return make_domain_system(paths);
  }

  kestro::testing::TempDir home_;
  time::ManualClock clock_;
};

TEST_F(DomainSystemTest, WithoutTheExtensionInTheBundleNoProcessIsStarted) {
  DomainSystemPaths paths;
  paths.home = home_.path();
  paths.executable = home_ / "elsewhere/bin/kestro-desktop";
  paths.socket_dir = home_ / "run";
  paths.bookmarks_file = home_ / ".config/gtk-3.0/bookmarks";
  DomainSystem domain = make_domain_system(paths);
  EXPECT_EQ(domain.extensions, nullptr);
  EXPECT_EQ(added(*domain.system), std::nullopt);
  EXPECT_NE(home_.read_file(".config/gtk-3.0/bookmarks").find(" Kestro"), std::string::npos);
}

TEST_F(DomainSystemTest, TheMountReportsBecomeTheMountState) {
  struct Case {
    const char* failure;  // none: the mount works
    state::MountState expected;
  };
  const std::string root = (home_ / "Library/CloudStorage/Kestro").string();
  for (const Case& c : std::vector<Case>{
           {nullptr, state::Mounted{root, clock_.utc_now()}},
           {"fuse: device not found, try 'modprobe fuse' first",
            state::MountError{"fuse: device not found, try 'modprobe fuse' first"}}}) {
    const fs::path reason = extension_executable(executable())->parent_path() / "fail-mount";
    if (c.failure != nullptr) {
      home_.write_file(fs::relative(reason, home_.path()).string(), c.failure);
    } else {
      fs::remove(reason);
    }
    auto state = std::make_shared<state::AppState>();
    DomainSystem domain = make();
    ASSERT_NE(domain.extensions, nullptr);
    domain.extensions->set_mount_listener(mount_state_reporter(state, clock_));
    const std::optional<pfp::ProviderError> error = added(*domain.system);
    EXPECT_EQ(error.has_value(), c.failure != nullptr);
    EXPECT_EQ(state->read_mount_state(), c.expected);
    domain.extensions->stop_all();
    EXPECT_EQ(domain.extensions->pid("kestro.sync"), std::nullopt);
  }
}

}  // namespace
}  // namespace kestro::lib
