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
  // How many upload sessions for a file of this name the service has seen.
  std::size_t uploads_of(const std::string& name) const;
  // Waits (as a user would, polling) until `done` holds; false when it still does not after
  // `limit`. The paced queue takes its time: the limits are minutes, not seconds.
  bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit,
                  std::chrono::milliseconds interval = std::chrono::milliseconds(250));

  // The application's standard output so far (its JSON log lines), and the extension's log.
  std::string app_output();
  std::string extension_log() const;

  TempDir home_;
  FakeKestro fake_;
  std::unique_ptr<lib::testing::DesktopProcess> app_;

 private:
  std::vector<std::string> environment() const;
};

}  // namespace kestro::testing
