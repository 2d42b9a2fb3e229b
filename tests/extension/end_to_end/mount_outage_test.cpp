// The folder when its extension is gone: the extension killed in the middle of a copy by a
// program that writes by path (started again by the application's supervisor; and with the
// application gone too, mounted again at its next start), a stop that had to kill the
// extension, and a folder found holding files at start. Whatever happens, a program gets an
// error rather than writing to the local disk below the mount, the mount comes back by itself,
// and what was written reaches the service once or is set aside with a notice.
//
// The machines that run the tests have /dev/fuse and run as root; without /dev/fuse the tests
// are skipped with a message. Root ignores modes, so that the folder below the mount refusing
// writes (0500) is checked by its mode.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "extension/end_to_end/mount_fixture.h"
#include "platform/fileprovider/answers.h"
#include "platform/fileprovider/domain.h"
#include "platform/fileprovider/extension_supervisor.h"
#include "platform/fileprovider/host_client.h"
#include "platform/fileprovider/linux_system.h"
#include "platform/fileprovider/mount/mount_point.h"
#include "platform/fileprovider/mount/stale_mount.h"
#include "platform/fileprovider/socket_dir.h"
#include "support/files/entries_below.h"
#include "support/files/pattern_bytes.h"
#include "support/programs/path_writer.h"
#include "support/programs/run_program.h"

namespace kestro::extension::testing {
namespace {

namespace fs = std::filesystem;
namespace pfp = platform::fileprovider;
using kestro::testing::PathWriter;
using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::Each;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const pfp::Domain kDomain{"kestro.sync", "Kestro"};

template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);  // polling interval of a bounded wait
  }
  return true;
}

using kestro::testing::entries_below;
using kestro::testing::mode_below;

// The extension as the application keeps it: added with the domain by the Linux File Provider
// system and started, watched and started again by the supervisor.
class MountOutage : public MountEndToEnd {
 protected:
  void SetUp() override {
    MountEndToEnd::SetUp();
    if (IsSkipped()) return;
    sync::run_sync_cycle(app(), services_);
    fs::create_directories(mount_dir());
  }
  void TearDown() override {
    end_application_side();
    MountEndToEnd::TearDown();
  }

  // One start of the application's side of the domain: the domain added, as the application
  // does once somebody is signed in, answered once the extension has mounted the folder.
  void start_application_side(std::chrono::milliseconds stop_grace = 5s) {
    pfp::SupervisorOptions options;
    options.program = KESTRO_FILE_PROVIDER_EXECUTABLE;
    options.socket_dir = home_ / "run" / "sockets";
    options.mount = true;
    options.stop_grace = stop_grace;
    options.environment = {{"KESTRO_API_BASE_URL", fake_.base_url()},
                           {"KESTRO_WEB_DOMAIN", kWebDomain}};
    supervisor_ = std::make_shared<pfp::ExtensionSupervisor>(options);
    supervisor_->set_mount_listener([this](const pfp::MountReport& report) {
      std::lock_guard lock(mutex_);
      reports_.push_back(report);
    });
    pfp::LinuxSystemOptions system_options;
    system_options.extensions = supervisor_;
    system_options.ready_wait = 60s;  // the sanitizer build starts slowly
    domain_system_.emplace(home_.path(), system_options);
    kestro::testing::Answers answers;
    domain_system_->add_domain(kDomain, answers.completion());
    const std::optional<pfp::ProviderError> error = answers.next();
    ASSERT_EQ(error, std::nullopt) << error->localized_description;
    ASSERT_EQ(domain_system_->root_dir(kDomain), mount_dir());
    ASSERT_TRUE(pid());
  }
  // The application's side ended (the extension asked to stop), as at a quit.
  void end_application_side() {
    if (supervisor_) supervisor_->stop_all();
    domain_system_.reset();
    supervisor_.reset();
  }

  std::optional<pid_t> pid() const { return supervisor_->pid(kDomain.identifier); }
  std::size_t mounted_reports() {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(reports_.begin(), reports_.end(), [](const auto& r) { return r.mounted; }));
  }
  std::size_t ended_reports() {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(reports_.begin(), reports_.end(),
                      [](const auto& r) { return !r.mounted && !r.unmounted; }));
  }

  // Runs the application's processors, syncs and signals until the service holds each file,
  // then checks that each arrived once.
  void settle_files(const std::map<std::string, std::string>& files) {
    const auto arrived = [&] {
      return std::all_of(files.begin(), files.end(),
                         [&](const auto& f) { return service_contents(f.first) == f.second; });
    };
    for (int i = 0; i < 60 && !arrived(); ++i) {
      ASSERT_NO_FATAL_FAILURE(run_processors_until_idle(false));
      if (arrived()) break;
      clock_.advance(2s);
      sync::run_sync_cycle(app(), services_);
      (void)supervisor_->signal(kDomain.identifier,
                                std::string(pfp::kWorkingSetContainerItemIdentifier));
      std::this_thread::sleep_for(100ms);
    }
    for (const auto& [name, bytes] : files) {
      EXPECT_EQ(service_contents(name).size(), bytes.size()) << name;
      EXPECT_TRUE(service_contents(name) == bytes) << name;
      EXPECT_EQ(uploads_of(name), 1u) << name;
    }
  }

  // What a copy that met the outage saw: errors of a broken folder only, never a plain one.
  static void expect_refused_by_the_dead_mount(const PathWriter& writer) {
    EXPECT_TRUE(writer.gave_up()) << writer.errors().size() << " error(s)";
    EXPECT_THAT(writer.errors(), Each(AnyOf(Eq(ENOTCONN), Eq(ECONNABORTED), Eq(EIO))));
  }

  // The folder below the mount now: what lands below it shows there.
  void expect_nothing_below() {
    EXPECT_THAT(entries_below(mount_dir()), IsEmpty());
    EXPECT_EQ(mode_below(mount_dir()), 0500u);
    EXPECT_FALSE(fs::exists(mount_dir().parent_path() / "Recovered from Kestro"));
  }

  std::shared_ptr<pfp::ExtensionSupervisor> supervisor_;
  std::optional<pfp::LinuxFileProviderSystem> domain_system_;
  std::mutex mutex_;
  std::vector<pfp::MountReport> reports_;
};

TEST_F(MountOutage, AKillOfTheExtensionMidCopyFailsTheCopyAndTheSupervisorMountsAgain) {
  ASSERT_NO_FATAL_FAILURE(start_application_side());
  const pid_t first = *pid();
  PathWriter writer(at("Acme/Engineering/docs/copy"));
  ASSERT_TRUE(eventually([&] { return writer.closed_count() >= 12; })) << writer.errors().size();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return writer.gave_up(); }));
  writer.finish();
  expect_refused_by_the_dead_mount(writer);

  // Started again by the supervisor, which mounts the folder again by itself.
  ASSERT_TRUE(eventually([&] { return mounted_reports() == 2; }));
  EXPECT_NE(pid(), first);
  expect_nothing_below();
  const std::map<std::string, std::string> closed = writer.closed();
  ASSERT_GE(closed.size(), 12u);
  ASSERT_NO_FATAL_FAILURE(settle_files(closed));
  const std::vector<std::string> listed = names("Acme/Engineering/docs/copy");
  for (const auto& [name, bytes] : closed) EXPECT_THAT(listed, Contains(name));
}

TEST_F(MountOutage, AKillOfBothProcessesMidCopyLeavesADeadMountThatTheNextStartMountsAgain) {
  ASSERT_NO_FATAL_FAILURE(start_application_side());
  PathWriter writer(at("Acme/Engineering/docs/copy"));
  ASSERT_TRUE(eventually([&] { return writer.closed_count() >= 12; })) << writer.errors().size();
  ASSERT_EQ(::kill(*pid(), SIGKILL), 0);
  // The application gone before it could start the extension again.
  ASSERT_TRUE(eventually([&] { return ended_reports() == 1; }));
  end_application_side();
  ASSERT_TRUE(eventually([&] { return writer.gave_up(); }));
  writer.finish();
  expect_refused_by_the_dead_mount(writer);
  EXPECT_TRUE(platform::fileprovider::mount::answers_not_connected(mount_dir()));
  Ran listed = run({"ls", mount_dir().string()});
  EXPECT_THAT(listed.err, HasSubstr("Transport endpoint is not connected"));

  // The next start of the application adds the domain over the dead mount, and its extension
  // detaches it and mounts again; the journal of the dead mount is handed over.
  ASSERT_NO_FATAL_FAILURE(start_application_side());
  EXPECT_EQ(mounted_reports(), 2u);
  expect_nothing_below();
  ASSERT_NO_FATAL_FAILURE(settle_files(writer.closed()));
}

TEST_F(MountOutage, AStopThatHadToKillTheExtensionDetachesItsDeadMount) {
  ASSERT_NO_FATAL_FAILURE(start_application_side(1s));
  // An extension that does not end within its grace.
  ASSERT_EQ(::kill(*pid(), SIGSTOP), 0);
  end_application_side();
  EXPECT_FALSE(platform::fileprovider::mount::is_our_mount_point(mount_dir()));
  // The folder left is the empty one below the mount, which refuses its owner's writes.
  struct stat status {};
  ASSERT_EQ(::stat(mount_dir().c_str(), &status), 0) << std::strerror(errno);
  EXPECT_EQ(status.st_mode & 07777, 0500u);
  EXPECT_THAT(entries_below(mount_dir()), IsEmpty());
}

// Files that programs wrote into the folder while nothing was mounted (an outage, an earlier
// version that unmounted itself) are moved aside whole, the user is told where, and the
// folder is mounted.
TEST_F(MountEndToEnd, AFolderHoldingFilesAtStartIsMountedWithItsFilesMovedAsideAndTold) {
  const fs::path cloud = mount_dir().parent_path();
  const fs::path kept = cloud / "Recovered from Kestro";
  const std::string big = kestro::testing::pattern_bytes(300'000);
  fs::create_directories(mount_dir() / "Acme/Engineering/docs");
  std::ofstream(mount_dir() / "Acme/Engineering/docs/outage.txt") << "written during the outage";
  std::ofstream(mount_dir() / "loose.bin", std::ios::binary) << big;
  ASSERT_EQ(::chmod(mount_dir().c_str(), 0700), 0);

  ASSERT_NO_FATAL_FAILURE(start_mounted());
  const std::string told = process_->output_line({"set-aside "});
  ASSERT_EQ(told.rfind("set-aside " + kept.string() + "/", 0), 0u) << told;
  const fs::path first = told.substr(std::string("set-aside ").size());
  EXPECT_EQ(read_file(first / "Acme/Engineering/docs/outage.txt"), "written during the outage");
  EXPECT_TRUE(read_file(first / "loose.bin") == big);
  EXPECT_EQ(platform::fileprovider::mount::recovered_folder_name(mount_dir()),
            "Recovered from Kestro");
  // The mount is up and shows the service's tree, not the files set aside.
  EXPECT_THAT(names(""), ::testing::UnorderedElementsAreArray({"Acme", "Shared with me"}));
  EXPECT_THAT(names("Acme/Engineering"), Not(Contains("outage.txt")));
  EXPECT_THAT(entries_below(mount_dir()), IsEmpty());
  EXPECT_EQ(mode_below(mount_dir()), 0500u);
  EXPECT_EQ(uploads_of("outage.txt"), 0u);

  // A stop unmounts and leaves the empty folder below, which refuses its owner's writes.
  process_->stop();
  process_.reset();
  client_.reset();
  EXPECT_FALSE(platform::fileprovider::mount::is_our_mount_point(mount_dir()));
  EXPECT_THAT(names(""), IsEmpty());
  EXPECT_EQ(mode_below(mount_dir()), 0500u);
  // Root writes there all the same: a second outage's file goes to a folder of its own.
  std::ofstream(mount_dir() / "second.txt") << "the second outage";
  ASSERT_NO_FATAL_FAILURE(start_mounted());
  const std::string again = process_->output_line({"set-aside "});
  ASSERT_EQ(again.rfind("set-aside " + kept.string() + "/", 0), 0u) << again;
  const fs::path second = again.substr(std::string("set-aside ").size());
  EXPECT_NE(second, first);
  EXPECT_EQ(read_file(second / "second.txt"), "the second outage");
  EXPECT_EQ(read_file(first / "Acme/Engineering/docs/outage.txt"), "written during the outage");
  EXPECT_THAT(entries_below(mount_dir()), IsEmpty());
}

// A user who is not root mounts through the setuid fusermount3, which requires the folder to be
// writable, and the folder below the mount refuses that user's writes, which root's would not.
// The extension runs here as "nobody", without a service: the mount itself is what is tested.
class MountOfAUser : public ::testing::Test {
 protected:
  static constexpr uid_t kUser = 65534;

  void SetUp() override {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is missing here";
    if (::geteuid() != 0) GTEST_SKIP() << "only root can run the extension as another user";
    struct stat helper {};
    if (::stat("/usr/bin/fusermount3", &helper) != 0 || (helper.st_mode & S_ISUID) == 0)
      GTEST_SKIP() << "fusermount3 is not installed setuid here";
    if (kestro::testing::run_program({"setpriv", "--version"}, scratch_.path()).status != 0)
      GTEST_SKIP() << "setpriv is missing here";
    // A home the user can reach: a temporary folder of root's is closed to others.
    std::string pattern = (fs::temp_directory_path() / "kestro-user-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    for (const char* dir : {"tmp", "run", "Library/CloudStorage"})
      fs::create_directories(home_ / dir);
    std::ofstream(home_ / "source.txt") << "a file to copy";
    ASSERT_EQ(::chmod(home_.c_str(), 0755), 0);
    ASSERT_EQ(::chmod((home_ / "run").c_str(), 0700), 0);
    for (const auto& entry : fs::recursive_directory_iterator(home_))
      ASSERT_EQ(::lchown(entry.path().c_str(), kUser, kUser), 0) << entry.path();
    ASSERT_EQ(::chown(home_.c_str(), kUser, kUser), 0);
  }
  void TearDown() override {
    stop(SIGKILL);
    if (!home_.empty()) {
      if (pfp::mount::is_our_mount_point(folder())) run({"umount", "-l", folder().string()});
      std::error_code ec;
      fs::remove_all(home_, ec);
    }
  }

  fs::path folder() const { return home_ / "Library/CloudStorage/Kestro"; }

  // The extension as the user, with its mount at the folder; the line it answered with.
  std::string start() {
    std::vector<std::string> argv = {"setpriv",
                                     "--reuid=65534",
                                     "--regid=65534",
                                     "--clear-groups",
                                     "env",
                                     "HOME=" + home_.string(),
                                     "TMPDIR=" + (home_ / "tmp").string(),
                                     "ASAN_OPTIONS=detect_leaks=0",
                                     KESTRO_FILE_PROVIDER_EXECUTABLE,
                                     "--socket-dir",
                                     (home_ / "run" / "sockets").string(),
                                     "--mount",
                                     folder().string()};
    const std::string out = (scratch_ / "stdout.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int spawned = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return "cannot start";
    std::string line;
    eventually(
        [&] {
          std::ifstream in(out);
          for (std::string l; std::getline(in, l);)
            if (l.starts_with("mounted ") || l.starts_with("mount-failed ")) line = l;
          return !line.empty();
        },
        60s);
    return line;
  }
  // Ends the extension with `signal` and waits for it.
  void stop(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  Ran run(std::vector<std::string> argv) {
    return kestro::testing::run_program(std::move(argv), scratch_.path(), 60);
  }
  Ran as_user(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    return run(std::move(argv));
  }

  kestro::testing::TempDir scratch_;
  fs::path home_;
  pid_t pid_ = -1;
};

TEST_F(MountOfAUser, AKilledMountFailsTheUsersWritesAndTheFolderBelowRefusesThemAfterAStop) {
  ASSERT_EQ(start(), "mounted " + folder().string());
  stop(SIGKILL);
  for (const std::vector<std::string>& write :
       {std::vector<std::string>{"mkdir", "-p", (folder() / "Acme/new").string()},
        std::vector<std::string>{"cp", (home_ / "source.txt").string(),
                                 (folder() / "copied.txt").string()}}) {
    const Ran ran = as_user(write);
    EXPECT_NE(ran.status, 0) << write[0];
    EXPECT_THAT(ran.err, HasSubstr("Transport endpoint is not connected")) << write[0];
  }
  // Started again: the dead mount is detached through fusermount3 and the folder, closed
  // below since the first mount, gives its place to a fresh one open to the mount helper.
  ASSERT_EQ(start(), "mounted " + folder().string());
  stop(SIGTERM);
  EXPECT_FALSE(pfp::mount::is_our_mount_point(folder()));
  struct stat status {};
  ASSERT_EQ(::stat(folder().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0500u);
  EXPECT_EQ(status.st_uid, kUser);
  const Ran made = as_user({"mkdir", (folder() / "x").string()});
  EXPECT_NE(made.status, 0);
  EXPECT_THAT(made.err, HasSubstr("Permission denied"));
  const Ran copied = as_user({"cp", (home_ / "source.txt").string(), folder().string() + "/"});
  EXPECT_NE(copied.status, 0);
  EXPECT_THAT(fs::is_empty(folder()), true);
}

}  // namespace
}  // namespace kestro::extension::testing
