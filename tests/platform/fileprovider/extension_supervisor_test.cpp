// The domain's extension process as the main application keeps it: started on add and for a
// domain found registered, started again after it dies, ended on remove and at the end, with
// its mount reports. A stand-in program plays the extension where its lines and its life are
// what is tested; one test runs the real `KestroFileProvider`.
#include "platform/fileprovider/extension_supervisor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/runtime/freed_memory.h"
#include "platform/fileprovider/answers.h"
#include "platform/fileprovider/host_client.h"
#include "platform/fileprovider/host_server.h"
#include "platform/fileprovider/socket_dir.h"
#include "support/files/temp_dir.h"

namespace kestro::platform::fileprovider {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestro::testing::Answers;

const Domain kDomain{"kestro.sync", "Kestro"};

// Records each run as "<pid>|<arguments>|<TMPDIR>|<GLIBC_TUNABLES>" in runs.txt beside it,
// announces its socket, the folder named in "set-aside" beside it (when it lies there) as the
// one that received what the mount point held, and its mount (a failed one while "fail-mount"
// lies beside it), then waits to be ended; while "eject-once" lies beside it, it takes that
// file away, tells that the folder was unmounted from outside and ends.
constexpr std::string_view kStandIn = R"sh(#!/bin/sh
here=$(dirname "$0")
echo "$$|$*|$TMPDIR|$GLIBC_TUNABLES" >> "$here/runs.txt"
while [ $# -gt 1 ]; do
  case "$1" in
    --socket-dir) sockets=$2 ;;
    --domain) domain=$2 ;;
    --mount) mount=$2 ;;
  esac
  shift 2
done
echo "some other line"
echo "listening $sockets/$domain.sock"
if [ -e "$here/set-aside" ]; then echo "set-aside $(cat "$here/set-aside")"; fi
if [ -e "$here/fail-mount" ]; then echo "mount-failed /dev/fuse: permission denied"; else
  echo "mounted $mount"; fi
if [ -e "$here/eject-once" ]; then rm "$here/eject-once"; echo "unmounted $mount"; exit 0; fi
exec sleep 600
)sh";

template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);  // polling interval of a bounded wait
  }
  return true;
}

// Neither running nor a zombie.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Whether a mount's root is `folder` (from the kernel's table of this process's mounts).
bool mounted_at(const fs::path& folder) {
  std::ifstream table("/proc/self/mountinfo");
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    if (point == folder.string()) return true;
  }
  return false;
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class ExtensionSupervisorTest : public ::testing::Test {
 protected:
  ExtensionSupervisorTest() {
    home_.write_file("bin/KestroFileProvider", kStandIn);
    fs::permissions(program(), fs::perms::owner_all);
  }

  fs::path program() const { return home_ / "bin" / "KestroFileProvider"; }
  fs::path sockets() const { return home_ / "run" / "sockets"; }
  std::vector<std::string> runs() const { return lines_of(home_ / "bin" / "runs.txt"); }

  SupervisorOptions options() const {
    SupervisorOptions out;
    out.program = program();
    out.socket_dir = sockets();
    out.mount = true;
    out.restarts = RestartPolicy{20ms, 80ms, 10s};
    out.stop_grace = 2s;
    return out;
  }

  std::shared_ptr<ExtensionSupervisor> supervisor(SupervisorOptions options) {
    auto made = std::make_shared<ExtensionSupervisor>(std::move(options));
    // The supervisor's threads may report once more while it ends, after the test's body:
    // what they tell goes to a record they share, not to the fixture.
    made->set_mount_listener([told = told_](const MountReport& report) {
      std::lock_guard lock(told->mutex);
      told->reports.push_back(report);
    });
    return made;
  }

  LinuxSystemOptions system_options(std::shared_ptr<ExtensionSupervisor> extensions) const {
    LinuxSystemOptions out;
    out.extensions = std::move(extensions);
    out.ready_wait = 20s;
    return out;
  }

  std::vector<MountReport> reports() {
    std::lock_guard lock(told_->mutex);
    return told_->reports;
  }

  struct Told {
    std::mutex mutex;
    std::vector<MountReport> reports;
  };
  kestro::testing::TempDir home_;
  std::shared_ptr<Told> told_ = std::make_shared<Told>();
};

TEST(RestartDelay, DoublesUpToTheLongestAndStartsOverAfterAHealthyRun) {
  const RestartPolicy policy;  // 1 s, 30 s, one minute
  struct Case {
    std::chrono::milliseconds previous, ran_for, expected;
  };
  for (const Case& c : std::vector<Case>{{0ms, 0ms, 1s},
                                         {1s, 100ms, 2s},
                                         {2s, 5s, 4s},
                                         {16s, 0ms, 30s},
                                         {30s, 59s, 30s},
                                         {30s, 60s, 1s},
                                         {8s, 10min, 1s}}) {
    EXPECT_EQ(restart_delay(policy, c.previous, c.ran_for), c.expected)
        << c.previous.count() << " " << c.ran_for.count();
  }
}

TEST_F(ExtensionSupervisorTest, AddStartsTheExtensionAndRemoveEndsIt) {
  auto extensions = supervisor(options());
  LinuxFileProviderSystem system(home_.path(), system_options(extensions));
  Answers answers;
  system.add_domain(kDomain, answers.completion());
  ASSERT_EQ(answers.next(), std::nullopt);  // answered after the mount was reported

  const std::optional<pid_t> pid = extensions->pid(kDomain.identifier);
  ASSERT_TRUE(pid);
  const fs::path root = home_ / "Library/CloudStorage/Kestro";
  const fs::path temporary = home_ / "Library/Application Support/FileProvider/kestro.sync.tmp";
  EXPECT_EQ(runs(),
            std::vector<std::string>{std::to_string(*pid) +
                                     "|--domain kestro.sync --display-name Kestro "
                                     "--socket-dir " +
                                     sockets().string() + " --mount " + root.string() + "|" +
                                     temporary.string() + "|" +
                                     runtime::small_heap_tunables(std::getenv("GLIBC_TUNABLES"))});
  EXPECT_TRUE(fs::is_directory(temporary));
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_TRUE(reports()[0].mounted);
  EXPECT_EQ(reports()[0].text, root.string());

  // Adding it again keeps the one process.
  system.add_domain(kDomain, answers.completion());
  ASSERT_EQ(answers.next(), std::nullopt);
  EXPECT_EQ(extensions->pid(kDomain.identifier), pid);

  system.remove_domain(kDomain, answers.completion());
  ASSERT_EQ(answers.next(), std::nullopt);
  EXPECT_TRUE(gone(*pid));
  EXPECT_EQ(extensions->pid(kDomain.identifier), std::nullopt);
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(ExtensionSupervisorTest, WithoutMountingTheExtensionIsReadyWhenItListens) {
  SupervisorOptions plain = options();
  plain.mount = false;
  auto extensions = supervisor(plain);
  LinuxFileProviderSystem system(home_.path(), system_options(extensions));
  Answers answers;
  system.add_domain(kDomain, answers.completion());
  ASSERT_EQ(answers.next(), std::nullopt);
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_EQ(runs()[0].find("--mount"), std::string::npos) << runs()[0];
}

TEST_F(ExtensionSupervisorTest, ADeadExtensionIsStartedAgainAfterAGrowingWait) {
  auto extensions = supervisor(options());
  LinuxFileProviderSystem system(home_.path(), system_options(extensions));
  Answers answers;
  system.add_domain(kDomain, answers.completion());
  ASSERT_EQ(answers.next(), std::nullopt);

  std::vector<pid_t> seen;
  for (int kill = 0; kill < 4; ++kill) {
    std::optional<pid_t> pid;
    ASSERT_TRUE(eventually([&] {
      pid = extensions->pid(kDomain.identifier);
      return pid && runs().size() == seen.size() + 1;
    }));
    seen.push_back(*pid);
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] {
      auto next = extensions->pid(kDomain.identifier);
      return next && *next != *pid;
    }));
    // 20 ms, 40 ms, 80 ms, 80 ms: never sooner than the policy's wait.
    const auto waited = std::chrono::steady_clock::now() - killed;
    EXPECT_GE(waited, std::min(20ms * (1 << kill), 80ms)) << kill;
    EXPECT_TRUE(gone(*pid));
  }
  // The death of a mounted extension is reported as a folder no longer served; the next start
  // mounts it again.
  ASSERT_TRUE(eventually([&] {
    const std::vector<MountReport> told = reports();
    return told.size() >= 3 && told.back().mounted;
  }));
  const std::vector<MountReport> told = reports();
  EXPECT_TRUE(told[0].mounted);
  EXPECT_FALSE(told[1].mounted);
  EXPECT_EQ(told[1].text.rfind("the File Provider extension ended (status ", 0), 0u)
      << told[1].text;
  for (std::size_t i = 1; i < told.size(); ++i) {
    EXPECT_NE(told[i].mounted, told[i - 1].mounted) << i;  // never two alike in a row
  }
  system.remove_domain(kDomain, answers.completion());
  ASSERT_EQ(answers.next(), std::nullopt);
  EXPECT_EQ(extensions->pid(kDomain.identifier), std::nullopt);
  for (pid_t pid : seen) EXPECT_TRUE(gone(pid)) << pid;
}

// After quick deaths the wait has grown; an extension that then ran for a healthy while is
// started again after the first wait, not the grown one. Both waits are measured in this run
// and only their ratio is compared, so a slow machine slows both alike.
TEST_F(ExtensionSupervisorTest, ARestartAfterAHealthyRunWaitsTheFirstDelayAgain) {
  SupervisorOptions quick = options();
  quick.restarts = RestartPolicy{100ms, 10s, 700ms};
  auto extensions = supervisor(quick);
  extensions->start(kDomain, home_ / "root", home_ / "tmp");
  // Kills the running extension once it has run for `after`; answers the wait until the next
  // one runs.
  const auto kill_and_time_restart = [&](std::chrono::milliseconds after) {
    std::optional<pid_t> pid;
    EXPECT_TRUE(
        eventually([&] { return (pid = extensions->pid(kDomain.identifier)).has_value(); }));
    if (!pid) return std::chrono::steady_clock::duration::zero();
    std::this_thread::sleep_for(after);  // the run's length is what is tested
    const auto killed = std::chrono::steady_clock::now();
    EXPECT_EQ(::kill(*pid, SIGKILL), 0);
    EXPECT_TRUE(eventually([&] {
      auto next = extensions->pid(kDomain.identifier);
      return next && *next != *pid;
    }));
    return std::chrono::steady_clock::now() - killed;
  };
  std::chrono::steady_clock::duration grown{};
  // 100 … 1600 ms: far enough above the first wait that a start slowed by a loaded machine
  // (some hundred milliseconds) does not blur the two.
  for (int kill = 0; kill < 5; ++kill) grown = kill_and_time_restart(0ms);
  const auto after_healthy = kill_and_time_restart(1s);
  EXPECT_GE(grown, 1600ms);
  EXPECT_LT(after_healthy * 2, grown)
      << std::chrono::duration_cast<std::chrono::milliseconds>(after_healthy).count() << " ms vs "
      << std::chrono::duration_cast<std::chrono::milliseconds>(grown).count() << " ms";
  extensions->stop_all();
}

TEST_F(ExtensionSupervisorTest, TheEndStopsEveryExtensionAndReportsTheirFoldersUnmounted) {
  auto extensions = supervisor(options());
  LinuxFileProviderSystem system(home_.path(), system_options(extensions));
  Answers answers;
  system.add_domain(kDomain, answers.completion());
  ASSERT_EQ(answers.next(), std::nullopt);
  system.add_domain({"other.domain", "Other"}, answers.completion());
  ASSERT_EQ(answers.next(), std::nullopt);
  std::optional<pid_t> first, second;
  ASSERT_TRUE(eventually([&] {
    first = extensions->pid("kestro.sync");
    second = extensions->pid("other.domain");
    return first && second && runs().size() == 2;
  }));
  const std::string all = runs()[0] + runs()[1];
  EXPECT_NE(all.find("--display-name Other"), std::string::npos) << all;
  EXPECT_NE(all.find("/Library/CloudStorage/Kestro|"), std::string::npos) << all;

  extensions->stop_all();
  EXPECT_TRUE(gone(*first));
  EXPECT_TRUE(gone(*second));
  EXPECT_EQ(extensions->pid("kestro.sync"), std::nullopt);
  const std::vector<MountReport> told = reports();
  ASSERT_EQ(told.size(), 4u);
  for (std::size_t i = 2; i < 4; ++i) {
    EXPECT_TRUE(told[i].unmounted) << i;
    EXPECT_FALSE(told[i].mounted) << i;
  }
}

TEST_F(ExtensionSupervisorTest, AnEjectedFolderStaysUnmountedUntilTheNextAdd) {
  home_.write_file("bin/eject-once", "");
  auto extensions = supervisor(options());
  LinuxFileProviderSystem system(home_.path(), system_options(extensions));
  Answers answers;
  system.add_domain(kDomain, answers.completion());
  ASSERT_EQ(answers.next(), std::nullopt);
  const fs::path root = home_ / "Library/CloudStorage/Kestro";
  ASSERT_TRUE(eventually([&] { return reports().size() == 2; }));
  EXPECT_TRUE(reports()[0].mounted);
  EXPECT_TRUE(reports()[1].unmounted);
  EXPECT_EQ(reports()[1].text, root.string());
  ASSERT_TRUE(eventually([&] { return !extensions->pid(kDomain.identifier); }));
  // Well beyond the restart policy's waits (20-80 ms): no process is started on its own.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(runs().size(), 1u);
  EXPECT_EQ(reports().size(), 2u);

  // The next add (the Mount button, a sign-in) starts it, and it mounts again.
  system.add_domain(kDomain, answers.completion());
  ASSERT_EQ(answers.next(), std::nullopt);
  EXPECT_EQ(runs().size(), 2u);
  ASSERT_EQ(reports().size(), 3u);
  EXPECT_TRUE(reports()[2].mounted);
  system.remove_domain(kDomain, answers.completion());
  ASSERT_EQ(answers.next(), std::nullopt);
  ASSERT_EQ(reports().size(), 4u);
  EXPECT_TRUE(reports()[3].unmounted);
}

TEST_F(ExtensionSupervisorTest, AFailedMountFailsTheAddIsReportedAndTheExtensionKeepsServing) {
  home_.write_file("bin/fail-mount", "");
  auto extensions = supervisor(options());
  LinuxFileProviderSystem system(home_.path(), system_options(extensions));
  Answers answers;
  system.add_domain(kDomain, answers.completion());
  const std::optional<ProviderError> error = answers.next();
  ASSERT_TRUE(error);
  EXPECT_NE(error->localized_description.find("/dev/fuse: permission denied"), std::string::npos)
      << error->localized_description;
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_FALSE(reports()[0].mounted);
  EXPECT_EQ(reports()[0].text, "/dev/fuse: permission denied");
  const std::optional<pid_t> pid = extensions->pid(kDomain.identifier);
  ASSERT_TRUE(pid);
  EXPECT_EQ(::kill(*pid, 0), 0);

  // A listener set later hears the last report first.
  std::vector<MountReport> late;
  extensions->set_mount_listener([&](const MountReport& r) { late.push_back(r); });
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].text, "/dev/fuse: permission denied");

  // Once the cause is gone, the next add mounts with a new process.
  fs::remove(home_ / "bin/fail-mount");
  system.add_domain(kDomain, answers.completion());
  EXPECT_EQ(answers.next(), std::nullopt);
  EXPECT_TRUE(gone(*pid));
  EXPECT_EQ(runs().size(), 2u);
  ASSERT_EQ(late.size(), 2u);
  EXPECT_TRUE(late[1].mounted);
  extensions->stop_all();  // its last report (unmounted) goes to `late` while it lives
  ASSERT_EQ(late.size(), 3u);
  EXPECT_TRUE(late[2].unmounted);
}

TEST_F(ExtensionSupervisorTest,
       FoldersThatReceivedTheMountPointsFilesAreToldOnceEvenToALateListener) {
  home_.write_file("bin/set-aside", "/home/u/Library/CloudStorage/Recovered from Kestro/a b");
  auto extensions = supervisor(options());
  LinuxFileProviderSystem system(home_.path(), system_options(extensions));
  Answers answers;
  system.add_domain(kDomain, answers.completion());
  ASSERT_EQ(answers.next(), std::nullopt);
  std::vector<MovedAsideReport> told;
  extensions->set_moved_aside_listener([&](const MovedAsideReport& r) { told.push_back(r); });
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].domain_identifier, kDomain.identifier);
  EXPECT_EQ(told[0].mount_point, home_ / "Library/CloudStorage/Kestro");
  EXPECT_EQ(told[0].folder, "/home/u/Library/CloudStorage/Recovered from Kestro/a b");
  // A new listener hears only what comes after it.
  std::vector<MovedAsideReport> later;
  extensions->set_moved_aside_listener([&](const MovedAsideReport& r) { later.push_back(r); });
  EXPECT_TRUE(later.empty());
  extensions->stop_all();
  EXPECT_TRUE(later.empty());
  EXPECT_EQ(told.size(), 1u);
}

TEST_F(ExtensionSupervisorTest, AHostAnotherProcessServesIsLeftAloneUntilItEnds) {
  auto path = host_socket_path(sockets(), kDomain.identifier);
  ASSERT_TRUE(path);
  auto server = HostServer::listen(*path, [](const json::Value&) {
    json::Value answer = json::Value::object();
    answer.add("ok", true);
    return answer;
  });
  ASSERT_TRUE(server) << server.error().message();
  std::thread serving([&] { (*server)->serve(); });

  auto extensions = supervisor(options());
  extensions->start(kDomain, home_ / "root", home_ / "tmp");
  EXPECT_EQ(extensions->wait_until_ready(kDomain.identifier, 20s), std::nullopt);
  EXPECT_EQ(extensions->pid(kDomain.identifier), std::nullopt);
  EXPECT_TRUE(runs().empty());

  (*server)->stop();
  serving.join();
  server->reset();
  EXPECT_TRUE(eventually([&] { return extensions->pid(kDomain.identifier).has_value(); }));
  extensions->stop_all();
}

TEST(ExtensionSupervisorRealExtension, TheStartedExtensionMountsAndReceivesTheApplicationsSignals) {
  kestro::testing::TempDir home;
  SupervisorOptions options;
  options.program = KESTRO_FILE_PROVIDER_EXECUTABLE;
  options.socket_dir = home / "run" / "sockets";
  options.mount = true;
  options.environment = {{"HOME", home.path().string()},
                         {"XDG_RUNTIME_DIR", (home / "run").string()},
                         {"XDG_CONFIG_HOME", (home / ".config").string()}};
  auto extensions = std::make_shared<ExtensionSupervisor>(options);
  std::mutex mutex;
  std::vector<MountReport> reports;
  extensions->set_mount_listener([&](const MountReport& r) {
    std::lock_guard lock(mutex);
    reports.push_back(r);
  });
  LinuxSystemOptions system_options;
  system_options.extensions = extensions;
  system_options.ready_wait = 60s;  // the sanitizer build starts slowly
  system_options.host = [extensions](const std::string& domain, const std::string& item) {
    EXPECT_TRUE(extensions->signal(domain, item));
  };
  LinuxFileProviderSystem system(home.path(), system_options);
  Answers answers;
  system.add_domain(kDomain, answers.completion());
  ASSERT_EQ(answers.next(), std::nullopt);
  const std::optional<pid_t> pid = extensions->pid(kDomain.identifier);
  ASSERT_TRUE(pid);
  const fs::path root = system.root_dir(kDomain);
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].mounted) << reports[0].text;
    EXPECT_EQ(reports[0].text, root.string());
  }
  EXPECT_TRUE(mounted_at(root));

  auto manager = system.manager_for_domain(kDomain);
  ASSERT_NE(manager, nullptr);
  manager->signal_enumerator("wsf:signalled", answers.completion());
  ASSERT_EQ(answers.next(), std::nullopt);
  auto socket = host_socket_path(options.socket_dir, kDomain.identifier);
  ASSERT_TRUE(socket);
  auto client = HostClient::connect(*socket);
  ASSERT_TRUE(client) << client.error().message();
  auto ping = client->call("ping");
  ASSERT_TRUE(ping) << ping.error().message();
  EXPECT_EQ(ping->find("pid")->as_i64(), *pid);
  auto log = client->call("signal_log");
  ASSERT_TRUE(log) << log.error().message();
  const json::Value* events = log->find("events");
  ASSERT_TRUE(events != nullptr && events->is_array() && !events->as_array().empty());
  EXPECT_EQ(events->as_array().back().find("container")->as_string(), "wsf:signalled");

  system.remove_domain(kDomain, answers.completion());
  ASSERT_EQ(answers.next(), std::nullopt);
  EXPECT_TRUE(gone(*pid));
  EXPECT_FALSE(HostClient::connect(*socket));
  EXPECT_FALSE(mounted_at(root));
}

}  // namespace
}  // namespace kestro::platform::fileprovider
