// The program's File Provider system: the extension in the bundle started for the domain, its
// mount reports carried into the application state (an eject and the extension's end included),
// the user told where files found in the folder were moved, and the sidebar's entry left to the
// mount.
#include "lib/domain_system.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/time/manual_clock.h"
#include "platform/fileprovider/gtk_bookmarks.h"
#include "state/mount_state.h"
#include "support/files/temp_dir.h"

namespace kestro::lib {
namespace {

namespace fs = std::filesystem;
namespace pfp = platform::fileprovider;
using namespace std::chrono_literals;

// The bundle's extension: announces its socket (and, when "set-aside" lies beside it, the folder
// it names as the one that received what the mount point held) and a mount that worked, or
// failed for the reason written beside it; with "eject" beside it, the folder is then unmounted
// from outside and the process ends.
constexpr std::string_view kStandIn = R"sh(#!/bin/sh
reason_file="$(dirname "$0")/fail-mount"
while [ $# -gt 1 ]; do
  case "$1" in --mount) mount=$2 ;; esac
  shift 2
done
echo "listening somewhere"
if [ -e "$(dirname "$0")/set-aside" ]; then echo "set-aside $(cat "$(dirname "$0")/set-aside")"; fi
if [ -e "$reason_file" ]; then echo "mount-failed $(cat "$reason_file")";
else echo "mounted $mount"; fi
if [ -e "$(dirname "$0")/eject" ]; then echo "unmounted $mount"; exit 0; fi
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
  EXPECT_FALSE(fs::exists(home_ / ".config/gtk-3.0/bookmarks"));
}

TEST_F(DomainSystemTest, TheMountReportsBecomeTheMountState) {
  struct Case {
    const char* name;
    const char* failure;  // none: the mount works
    bool eject;           // the folder is then unmounted from outside
    state::MountState expected;
  };
  const std::string root = (home_ / "Library/CloudStorage/Kestro").string();
  const fs::path beside = extension_executable(executable())->parent_path();
  for (const Case& c :
       std::vector<Case>{{"mounted", nullptr, false, state::Mounted{root, clock_.utc_now()}},
                         {"failed", "fuse: device not found, try 'modprobe fuse' first", false,
                          state::MountError{"fuse: device not found, try 'modprobe fuse' first"}},
                         {"ejected", nullptr, true, state::Unmounted{}}}) {
    fs::remove(beside / "fail-mount");
    fs::remove(beside / "eject");
    if (c.failure != nullptr)
      home_.write_file(fs::relative(beside / "fail-mount", home_.path()).string(), c.failure);
    if (c.eject) home_.write_file(fs::relative(beside / "eject", home_.path()).string(), "");
    auto state = std::make_shared<state::AppState>();
    DomainSystem domain = make();
    ASSERT_NE(domain.extensions, nullptr);
    domain.extensions->set_mount_listener(mount_state_reporter(state, clock_));
    const std::optional<pfp::ProviderError> error = added(*domain.system);
    EXPECT_EQ(error.has_value(), c.failure != nullptr) << c.name;
    if (c.eject) {
      // The process ends after the eject and is not started again.
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (state->read_mount_state() != c.expected && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);  // polling interval of a bounded wait
    }
    EXPECT_EQ(state->read_mount_state(), c.expected) << c.name;
    domain.extensions->stop_all();
    EXPECT_EQ(domain.extensions->pid("kestro.sync"), std::nullopt);
    // An extension taken down (sign-out, the domain removed) leaves nothing mounted, and the
    // state says so; a failure stays shown.
    if (c.failure == nullptr) {
      EXPECT_EQ(state->read_mount_state(), state::MountState(state::Unmounted{})) << c.name;
    }
  }
}

TEST_F(DomainSystemTest, FilesMovedAsideBeforeTheMountAreToldToTheUserOnce) {
  const fs::path beside = extension_executable(executable())->parent_path();
  const fs::path kept = home_ / "Library/CloudStorage/Recovered from Kestro/2025-06-01 10.22.33";
  home_.write_file(fs::relative(beside / "set-aside", home_.path()).string(), kept.string());
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> shown;
  DomainSystem domain = make();
  ASSERT_NE(domain.extensions, nullptr);
  bool refuse = true;  // the first notification finds no notification service
  domain.extensions->set_moved_aside_listener(
      moved_aside_notifier([&](std::string_view title, std::string_view body) -> Status {
        std::lock_guard lock(mutex);
        shown.emplace_back(title, body);
        if (std::exchange(refuse, false)) return fail("Notification service not available");
        return ok();
      }));
  EXPECT_EQ(added(*domain.system), std::nullopt);  // the line comes before the mount's
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].first, std::string(kMovedAsideTitle));
    EXPECT_NE(shown[0].second.find((home_ / "Library/CloudStorage/Kestro").string() + " while"),
              std::string::npos)
        << shown[0].second;
    EXPECT_NE(shown[0].second.find(kept.string()), std::string::npos) << shown[0].second;
  }
  domain.extensions->stop_all();
  std::lock_guard lock(mutex);
  EXPECT_EQ(shown.size(), 1u);
}

}  // namespace
}  // namespace kestro::lib
