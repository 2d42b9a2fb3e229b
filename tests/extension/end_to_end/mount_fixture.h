// The fixture of the mount's end-to-end suites: the `KestroFileProvider` process with its
// mount at the domain's root folder of the test's HOME, programs run in it (never through a
// shell, each bounded in time), and what the fake service holds afterwards.
//
// The machines that run the tests have /dev/fuse and run as root; without /dev/fuse the tests
// are skipped with a message.
#pragma once

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "extension/end_to_end/changes_fixture.h"
#include "support/programs/run_program.h"

namespace kestro::extension::testing {

namespace fs = std::filesystem;
using ::testing::UnorderedElementsAreArray;

using kestro::testing::Ran;

class MountEndToEnd : public ChangesEndToEnd {
 protected:
  void SetUp() override {
    if (::access("/dev/fuse", R_OK | W_OK) != 0)
      GTEST_SKIP() << "/dev/fuse is missing here: the mount cannot be tested";
    ChangesEndToEnd::SetUp();
  }
  void TearDown() override {
    if (process_) process_->stop();
    // A test that failed half way leaves no mount behind.
    run({"umount", "-l", mount_dir().string()});
  }

  fs::path mount_dir() const { return home_ / "Library" / "CloudStorage" / "Kestro"; }
  fs::path at(const std::string& relative) const { return mount_dir() / relative; }

  // Starts the extension with its mount and waits for the mount's line. `environment`:
  // "NAME=value" entries of the extension's own.
  void start_mounted(std::vector<std::string> environment = {}) {
    fs::create_directories(mount_dir());
    ASSERT_NO_FATAL_FAILURE(start({"--mount", mount_dir().string()}, std::move(environment)));
    ASSERT_EQ(process_->output_line({"mounted ", "mount-failed "}),
              "mounted " + mount_dir().string())
        << process_->log_text();
  }

  // Runs a program (never a shell), bounded so that a hung mount fails the test.
  Ran run(std::vector<std::string> argv) {
    return kestro::testing::run_program(std::move(argv), home_ / "runs");
  }
  std::string ok_output(std::vector<std::string> argv) {
    const std::string shown = argv.empty() ? "" : argv[0];
    Ran ran = run(std::move(argv));
    EXPECT_EQ(ran.status, 0) << shown << ": " << ran.err << "\n" << process_->log_text();
    return ran.out;
  }
  std::vector<std::string> names(const std::string& relative) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(at(relative)))
      out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Runs the processors until the service holds `expected` (new files are created a moment
  // after their last close).
  void settle_into(const std::vector<std::string>& expected) {
    for (int i = 0; i < 100; ++i) {
      ASSERT_NO_FATAL_FAILURE(run_processors_until_idle(false));
      std::vector<std::string> tree = service_tree();
      std::sort(tree.begin(), tree.end());
      std::vector<std::string> sorted = expected;
      std::sort(sorted.begin(), sorted.end());
      if (tree == sorted) return;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_THAT(service_tree(), UnorderedElementsAreArray(expected)) << process_->log_text();
  }

  std::size_t requests_naming(const std::string& text) const {
    std::size_t count = 0;
    for (const auto& r : fake_.requests())
      if (r.path.find(text) != std::string::npos || r.raw_query.find(text) != std::string::npos ||
          r.body.find(text) != std::string::npos)
        ++count;
    return count;
  }

  // The mutation jobs of the main application, by type, sorted ("" when there are none).
  std::string jobs() {
    return kestro::testing::value(
        db_.connection(),
        "SELECT coalesce(group_concat(mutation_type, ','), '') FROM "
        "(SELECT mutation_type FROM mutation_jobs ORDER BY mutation_type)");
  }
  // How many uploads of a file of this name the service received.
  std::size_t uploads_of(const std::string& name) const {
    return fake_.account().read([&](const AccountData& d) {
      return static_cast<std::size_t>(std::count_if(d.uploads.begin(), d.uploads.end(),
                                                    [&](const auto& u) { return u.name == name; }));
    });
  }
  // The service's node of this name: its identifier ("" when there is none).
  std::string service_id(const std::string& name) const {
    return fake_.account().read([&](const AccountData& d) {
      for (const FakeNode& n : d.nodes)
        if (n.name == name) return n.id;
      return std::string();
    });
  }
  // Writes a file through the mount as a program does (open, write, close), checking close().
  void write_through(const std::string& relative, const std::string& contents,
                     int flags = O_WRONLY | O_CREAT | O_TRUNC) {
    const int fd = ::open(at(relative).c_str(), flags | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << relative << ": " << std::strerror(errno);
    ASSERT_EQ(::write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    ASSERT_EQ(::close(fd), 0) << relative << ": " << std::strerror(errno);
  }
  // The main application's sync, and its signal to the extension, as after a change on the
  // service.
  void sync_and_signal() {
    clock_.advance(2s);
    sync::run_sync_cycle(app(), services_);
    call("signal_enumerator",
         arguments({{"container",
                     std::string(platform::fileprovider::kWorkingSetContainerItemIdentifier)}}));
  }
  // Runs the processors, syncs and signals, as the application does, until the service
  // holds `contents` at `name`.
  void settle_contents(const std::string& name, const std::string& contents) {
    for (int i = 0; i < 100 && service_contents(name) != contents; ++i) {
      ASSERT_NO_FATAL_FAILURE(run_processors_until_idle(false));
      if (service_contents(name) == contents) break;
      sync_and_signal();
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(service_contents(name), contents) << name << "\n" << process_->log_text();
  }
};

}  // namespace kestro::extension::testing
