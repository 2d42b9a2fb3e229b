// The user's world for a test: the bundle's real `kestro-desktop`, signed in against the fake
// service's sample account, with the extension its supervisor starts and the folder that
// extension mounts at ~/Library/CloudStorage/Kestro, and the paced upload queue as the
// application runs it. Nothing is drained in the test's process: what the test does in the
// folder reaches the service as it reaches it for a user, and the test asks the service what it
// holds.
//
// Each test has its own HOME, runtime folder and service; the application's folders and
// addresses are those of tests/lib/desktop_process.h (everything on loopback). The test binary
// runs under Xvfb and a session bus of its own (see `kestro_user_world_test`). Without /dev/fuse
// the tests are skipped with a message.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/desktop_process.h"
#include "support/fake_kestro/fake_kestro.h"
#include "support/files/temp_dir.h"
#include "support/programs/run_program.h"

namespace kestro::testing {

class UserWorld : public ::testing::Test {
 protected:
  // The sanitizer build starts slowly under Xvfb; a first sync of the sample account is short.
  static constexpr std::chrono::seconds kStartLimit{90};
  static constexpr std::chrono::seconds kMountLimit{60};

  // The sample account with two of its three organisations' workspaces cut to one folder of
  // a few files each (so that each start's sync is short), and a stored sign-in.
  UserWorld();
  ~UserWorld() override;
  void SetUp() override;
  void TearDown() override;

  // Starts the application; waits until it has restored the sign-in.
  void launch();
  // Starts it and waits until the first mirror is whole and the folder is mounted.
  void launch_mounted();
  // Waits until a live mount of the extension is at the folder (after a start, or after the
  // supervisor started a killed extension again); false when none came within `limit`.
  bool wait_mounted(std::chrono::milliseconds limit = kMountLimit);
  // SIGTERM, and its end within a grace; the mount goes with it.
  void stop_app();
  // SIGKILL of the application alone (its extension ends when it notices).
  void kill_app();
  // The extension's process (0 when none runs), and its SIGKILL; the supervisor starts it again.
  pid_t extension_pid() const;
  void kill_extension();

  std::filesystem::path mount_dir() const;
  std::filesystem::path at(const std::string& relative) const { return mount_dir() / relative; }
  // A folder of the test's own outside the folder, for trees to copy from.
  std::filesystem::path local(const std::string& relative) const {
    return home_ / "local" / relative;
  }

  // A program of the machine (never a shell), bounded in time.
  Ran run(std::vector<std::string> argv, int seconds = 120);
  // The same, expecting status 0; its standard output.
  std::string ok_output(std::vector<std::string> argv);

  // The service's file or folder at a path of names in a workspace or share (its container's
  // identifier, e.g. "ws-design"), or none.
  std::optional<FakeNode> service_node(const std::string& container,
                                       const std::string& relative) const;
  // Its contents ("<none>" when there is no such file).
  std::string service_contents(const std::string& container, const std::string& relative) const;
  // The service's files below a folder (a path of names; "" for the container's root), by
  // their paths below it, with their contents.
  std::map<std::string, std::string> service_files(const std::string& container,
                                                   const std::string& folder) const;
  // How many upload sessions for a file of this name the service has seen, and how many of
  // them were completed (each one a change of the file at the service).
  std::size_t uploads_of(const std::string& name) const;
  std::size_t completed_uploads_of(const std::string& name) const;

  // The mount's write journal, and how many records and buffers it holds: a written file's
  // stay there until the mount has seen the service's version of it.
  std::filesystem::path journal() const;
  std::size_t journal_files() const;

  // What is wrong when `file` is read in the folder and should hold `expected`: "" when its
  // size and bytes are right, else the error, the size or the bytes' length read.
  static std::string misread(const std::filesystem::path& file, const std::string& expected);
  // Reads every one of `files` (a path below the folder, and its bytes) every `every` until
  // `done` holds after a round; false when it still does not after `limit`. Each wrong read
  // goes into `wrong`, with the seconds since the call. (Inodes are not compared: once a file
  // is the service's version again, the mount lets the kernel forget its entry, and the next
  // lookup may give another inode.)
  bool read_back_until(const std::map<std::string, std::string>& files,
                       const std::function<bool()>& done, std::chrono::milliseconds limit,
                       std::vector<std::string>& wrong,
                       std::chrono::milliseconds every = std::chrono::milliseconds(1500));

  // A GIO attribute of a file as the file manager reads it (`gio info -a`), asked in the
  // application's environment: its value as gio prints it, or "" when it is not set.
  std::string gio_attribute(const std::filesystem::path& file, const std::string& attribute);
  // Waits (as a user would, polling) until `done` holds; false when it still does not after
  // `limit`. The paced queue takes its time: the limits are minutes, not seconds.
  bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit,
                  std::chrono::milliseconds interval = std::chrono::milliseconds(250));

  // The application's standard output so far (its JSON log lines), and the extension's log.
  std::string app_output();
  std::string extension_log() const;
  // Copies both whole logs into "failed-test-logs" in the working folder (a failed test's).
  void keep_logs();

  TempDir home_;
  FakeKestro fake_;
  std::unique_ptr<lib::testing::DesktopProcess> app_;

 private:
  std::vector<std::string> environment() const;
};

}  // namespace kestro::testing
