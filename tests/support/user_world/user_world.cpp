/*
 * Prepares a private home and a fake service, runs the real desktop application against them, and
 * lets a test compare what the mounted folder shows with what the service holds. The constructor
 * trims the sample account and stores a sign-in before any process starts. `app_` is the state the
 * process helpers share: `launch` fills it and needs it empty, and without it there is neither
 * application output nor an extension to find. Questions to the service run inside the account's
 * `read` callback, while the folder is read with ordinary system calls.
 */
#include "support/user_world/user_world.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <thread>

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

// A file that cannot be opened gives an empty string, so the log can be asked for before anything
// was written.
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
    // Each id must begin with its container's id, as the numbers are parsed from what follows it.
    // In a workspace "ws-design", "ws-design-f1-1-4" stays, "ws-design-f1-1-5" goes for its file
    // number and "ws-design-f2" for its project.
    std::erase_if(data.nodes, [](const FakeNode& n) {
      int project = 0, part = 0, file = 0;
      if (n.container_id.starts_with("share-")) {
        return std::sscanf(n.id.c_str() + n.container_id.size(), "-%d", &file) == 1 && file > 4;
      }
      // `read` says how many numbers the id has, so a project folder is judged by its project
      // alone; an id of another form matches none and stays.
      const int read =
          std::sscanf(n.id.c_str() + n.container_id.size(), "-f%d-%d-%d", &project, &part, &file);
      return (read >= 1 && project > 1) || (read >= 2 && part > 1) || (read == 3 && file > 4);
    });
    // The same token as in the sign-in stored below; the two must change together.
    data.access_token = "demo-access";
  });
  fs::create_directories(home_ / "tmp");
  fs::create_directories(home_ / "local");
  // The desktop's opener, so that nothing is opened for real.
  home_.write_file("bin/xdg-open", "#!/bin/sh\nexit 0\n");
  fs::permissions(home_ / "bin/xdg-open", fs::perms::owner_all);
  shell::StoreRegistry stores(home_ / "Library/Application Support/kestro.desktop");
  keychain::MemoryKeychain keychain;
  // The keychain lives in this constructor's memory, so the application can only find what is
  // written under `home_`. The expiry lies four hours ahead, well beyond the limits used here.
  const authorization::StoredAuth auth{"demo-access", time::utc_now() + std::chrono::hours(4),
                                       "user-1", "ada@example.com", "demo-refresh"};
  // A fatal assertion returns from its function, which a constructor does not allow; hence the
  // non-fatal failure.
  if (!authorization::save_auth_to_file_store({stores, keychain}, auth))
    ADD_FAILURE() << "the sign-in could not be stored";
}

UserWorld::~UserWorld() = default;

// GoogleTest calls TearDown after a skip too, so TearDown has to cope with an application that was
// never launched.
void UserWorld::SetUp() {
  if (::access("/dev/fuse", R_OK | W_OK) != 0)
    GTEST_SKIP() << "/dev/fuse is missing here: the folder cannot be tested";
}

void UserWorld::TearDown() {
  if (app_) {
    ::kill(app_->pid(), SIGTERM);
    // Unlike `stop_app`, an application that outlasts the grace is killed here without a failure
    // of its own, so cleaning up does not change the test's result.
    if (!app_->wait_for_exit(kExitLimit)) ::kill(app_->pid(), SIGKILL);
    // A failure's message holds the end of the extension's log; the whole of both logs stays
    // in the test's working folder (the build tree) for a look afterwards.
    if (HasFailure()) keep_logs();
    // Only after `keep_logs`, because `app_output` is empty once `app_` is gone.
    app_.reset();
  }
  if (const pid_t extension = extension_pid(); extension != 0) ::kill(extension, SIGKILL);
  // A test that failed half way leaves no mount behind.
  if (platform::fileprovider::mount::is_our_mount_point(mount_dir()))
    run({"umount", "-l", mount_dir().string()}, 20);
}

void UserWorld::keep_logs() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const fs::path folder = fs::current_path() / "failed-test-logs";
  std::error_code error;
  // The `error_code` forms here and in the copy keep a file system error from throwing out of
  // TearDown.
  fs::create_directories(folder, error);
  // The process id keeps the logs of separate runs of one test apart, as in
  // "Suite.Name-4711.app.log".
  const std::string name =
      fmt::format("{}.{}-{}", test->test_suite_name(), test->name(), ::getpid());
  std::ofstream(folder / (name + ".app.log")) << app_output();
  fs::copy_file(home_ / "stderr.log", folder / (name + ".extension.log"),
                fs::copy_options::overwrite_existing, error);
  std::cerr << "whole logs kept in " << (folder / name).string() << ".*.log\n";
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
  // Standard error goes to a file that `extension_log` reads; standard output is kept by the
  // process object, for `wait_for_line` and `app_output`.
  app_ = std::make_unique<DesktopProcess>(KESTRO_DESKTOP_PROGRAM, std::vector<std::string>{},
                                          environment(), home_ / "stderr.log");
  ASSERT_TRUE(app_->started());
  ASSERT_TRUE(app_->wait_for_line("Restored auth session", kStartLimit)) << app_output();
}

void UserWorld::launch_mounted() {
  // A fatal failure inside `launch` only leaves `launch`; without this wrapper the waits below
  // would go on with an application that did not start.
  ASSERT_NO_FATAL_FAILURE(launch());
  // The first mirror whole: from then on the extension allows downloads.
  ASSERT_TRUE(app_->wait_for_line("Wrote initial_sync_complete flag", kStartLimit)) << app_output();
  ASSERT_TRUE(wait_mounted()) << app_output() << extension_log();
}

bool UserWorld::wait_mounted(std::chrono::milliseconds limit) {
  return eventually(
      [&] {
        // Both are asked in every round: a killed extension can leave its mount behind, and a new
        // extension can run before it has mounted.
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
  // Not fatal, so that `app_` is emptied in any case and a later `launch` can pass its first
  // check.
  EXPECT_TRUE(app_->wait_for_exit(kExitLimit)) << app_output();
  app_.reset();
}

void UserWorld::kill_app() {
  if (!app_) return;
  ::kill(app_->pid(), SIGKILL);
  EXPECT_TRUE(app_->wait_for_exit(kExitLimit));
  app_.reset();
}

// The search starts from the application's process id, so the answer is 0 whenever `app_` is
// empty.
pid_t UserWorld::extension_pid() const {
  return app_ ? lib::testing::child_running(app_->pid(), KESTRO_FILE_PROVIDER_EXECUTABLE) : 0;
}

void UserWorld::kill_extension() {
  // Taken once, because the supervisor may start a successor with another id. Waiting for the end
  // of this very process keeps a following `wait_mounted` from counting the killed one as running.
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
  // Copied before `argv` is moved away, for the failure message.
  const std::string shown = argv.empty() ? "" : argv[0];
  Ran ran = run(std::move(argv));
  EXPECT_EQ(ran.status, 0) << shown << ": " << ran.err << "\n" << extension_log();
  return ran.out;
}

std::optional<FakeNode> UserWorld::service_node(const std::string& container,
                                                const std::string& relative) const {
  return fake_.account().read([&](const AccountData& data) -> std::optional<FakeNode> {
    // An empty parent id stands for the container's root. For "Docs/plan.txt" the first round
    // finds "Docs" below the root, and the second looks for "plan.txt" below the id of "Docs".
    std::string parent;
    std::optional<FakeNode> found;
    std::istringstream names(relative);
    for (std::string name; std::getline(names, name, '/');) {
      // Doubled or leading slashes are passed over; a path without any name finds nothing, since
      // the root has no node here.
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
  // Only the name is compared: files of the same name in different folders or containers are
  // counted together.
  return fake_.account().read([&](const AccountData& data) {
    return static_cast<std::size_t>(std::count_if(data.uploads.begin(), data.uploads.end(),
                                                  [&](const auto& u) { return u.name == name; }));
  });
}

std::size_t UserWorld::completed_uploads_of(const std::string& name) const {
  return fake_.account().read([&](const AccountData& data) {
    return static_cast<std::size_t>(
        std::count_if(data.uploads.begin(), data.uploads.end(),
                      [&](const auto& u) { return u.name == name && u.completed; }));
  });
}

std::map<std::string, std::string> UserWorld::service_files(const std::string& container,
                                                            const std::string& folder) const {
  return fake_.account().read([&](const AccountData& data) {
    // The pointers refer to the account's own nodes and hold only inside this callback; the map
    // that is returned has copies.
    std::map<std::string, const FakeNode*> by_id;
    for (const FakeNode& node : data.nodes)
      if (node.container_id == container) by_id[node.id] = &node;
    std::map<std::string, std::string> files;
    for (const auto& [id, node] : by_id) {
      if (node->is_folder) continue;
      std::string path = node->name;
      bool whole = true;
      // Climbs from the file to the root, putting each folder's name in front: "b.txt", then
      // "a/b.txt", then "Docs/a/b.txt".
      for (std::string parent = node->parent_id; !parent.empty();) {
        const auto found = by_id.find(parent);
        if (found == by_id.end()) {
          whole = false;  // an orphan is no file of the tree
          break;
        }
        path = found->second->name + "/" + path;
        parent = found->second->parent_id;
      }
      if (!whole) continue;
      // With the folder "Docs", "Docs/a/b.txt" is listed as "a/b.txt". The slash in the prefix
      // keeps "Docs2/b.txt" out.
      if (folder.empty()) {
        files[path] = node->contents;
      } else if (path.starts_with(folder + "/")) {
        files[path.substr(folder.size() + 1)] = node->contents;
      }
    }
    return files;
  });
}

fs::path UserWorld::journal() const {
  return home_ / "Library/Application Support/FileProvider/kestro.sync.tmp/mount-writes";
}

std::size_t UserWorld::journal_files() const {
  std::size_t n = 0;
  // A journal folder that does not exist yet gives an empty listing, so the count is 0. A record
  // and its buffer are separate files and count as two.
  std::error_code ec;
  // Read copies ("<key>.copy", what a confirmed buffer becomes) are the folder's cache.
  for (const auto& entry : fs::directory_iterator(journal(), ec))
    if (entry.path().extension() == ".json" || entry.path().extension() == ".data") ++n;
  return n;
}

std::string UserWorld::misread(const fs::path& file, const std::string& expected) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string("open: ") + std::strerror(errno);
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    // Saved before `close`, which may set `errno` itself; the same holds after the read loop.
    const int error = errno;
    ::close(fd);
    return std::string("fstat: ") + std::strerror(error);
  }
  // One byte more than expected, so that a file that is too long shows: for 5 expected bytes up to
  // 6 are asked for, and a sixth makes the comparison fail.
  std::string read(expected.size() + 1, '\0');
  std::size_t got = 0;
  ssize_t n = 0;
  // A read may return fewer bytes than asked for; the loop ends at the end of the file, at a full
  // buffer or at an error, which leaves `n` negative.
  while (got < read.size() && (n = ::read(fd, read.data() + got, read.size() - got)) > 0)
    got += static_cast<std::size_t>(n);
  const int error = errno;
  ::close(fd);
  if (n < 0) return std::string("read: ") + std::strerror(error);
  read.resize(got);
  // The size the folder reports and the bytes it delivers are checked separately, as either can be
  // wrong alone.
  if (static_cast<std::size_t>(status.st_size) != expected.size())
    return "size " + std::to_string(status.st_size) + " for " + std::to_string(expected.size());
  if (read != expected)
    return "other bytes (" + std::to_string(read.size()) + " read for " +
           std::to_string(expected.size()) + ")";
  return "";
}

bool UserWorld::read_back_until(const std::map<std::string, std::string>& files,
                                const std::function<bool()>& done, std::chrono::milliseconds limit,
                                std::vector<std::string>& wrong, std::chrono::milliseconds every) {
  const auto start = std::chrono::steady_clock::now();
  // Starting from an empty `wrong`, a call adds at most 41 entries: 40 errors and one line saying
  // that later ones were left out.
  std::size_t left_out = 0;
  auto note = [&](std::string what) {
    // A failure lists the first ones: the rest would be the same, later.
    if (wrong.size() < 40) {
      wrong.push_back(std::move(what));
    } else if (++left_out == 1) {
      wrong.push_back("(later ones left out)");
    }
  };
  while (true) {
    // Taken once a round, so all errors of a round carry the same time; 1534 ms is shown as "at
    // 1.5 s".
    const auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count() /
                         1000.0;
    char when[32];
    std::snprintf(when, sizeof when, " at %.1f s: ", seconds);
    for (const auto& [relative, contents] : files) {
      if (std::string error = misread(at(relative), contents); !error.empty())
        note(relative + when + error);
    }
    // Asked only after a full round, so the files are read at least once even with a limit of
    // zero, and a condition that holds wins over a limit that has passed.
    if (done()) return true;
    if (std::chrono::steady_clock::now() - start >= limit) return false;
    std::this_thread::sleep_for(every);  // the pace of a program that checks its copy
  }
}

std::string UserWorld::gio_attribute(const fs::path& file, const std::string& attribute) {
  const std::map<std::string, std::string> variables =
      lib::testing::desktop_variables(home_.path(), fake_.base_url(), home_ / "extension");
  // `env` sets the variables for this one command, since `run` takes no environment; they have to
  // be the application's for gio to look in the same home.
  std::vector<std::string> argv{"env"};
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"})
    argv.push_back(std::string(name) + "=" + variables.at(name));
  for (const char* word : {"gio", "info", "-a"}) argv.emplace_back(word);
  argv.push_back(attribute);
  argv.push_back(file.string());
  const Ran ran = run(std::move(argv), 30);
  // The spaces before and the colon after the name keep a longer attribute name from matching.
  // From a line "  metadata::colour: red" the answer is "red".
  const std::string key = "  " + attribute + ": ";
  const auto found = ran.out.find(key);
  if (found == std::string::npos) return "";
  const auto start = found + key.size();
  // Without a final newline the length becomes huge, and `substr` cuts it to the rest of the text.
  return ran.out.substr(start, ran.out.find('\n', start) - start);
}

bool UserWorld::eventually(const std::function<bool()>& done, std::chrono::milliseconds limit,
                           std::chrono::milliseconds interval) {
  return lib::testing::eventually(done, limit, interval);
}

std::string UserWorld::app_output() { return app_ ? app_->output() : std::string(); }

std::string UserWorld::extension_log() const {
  // The file takes the standard error of the application's process as well. Of 25000 bytes the
  // first 5000 are dropped, so the text may begin in the middle of a line.
  const std::string all = read_all(home_ / "stderr.log");
  // The end is what a failure needs.
  return all.size() > 20000 ? all.substr(all.size() - 20000) : all;
}

}  // namespace kestro::testing
