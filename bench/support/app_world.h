// The real application's world, as a user's session starts it: the fake service on 127.0.0.1
// holding one organisation ("Bench") with one joined workspace ("w1", folder "Files") whose tree
// has `nodes` nodes of the realistic shape (support/fake_tree.h) and, beside them at its root,
// "big.bin" of `file_size` patterned bytes; the real `kestro-desktop` started with a HOME, a
// runtime folder and an Xvfb of its own and a stored sign-in; the world is ready once the
// application has restored the sign-in, its first sync cycle is done, its supervisor has
// started the extension and reported the folder mounted under HOME, and both processes have
// gone quiet (no more than two clock ticks of processor time each over a second): READY.
// `error()` says why it did not get there.
//
// The destructor ends the application (SIGTERM, which stops its extension and unmounts the
// folder), then the service, the X server and the home. When KESTRO_BENCH_APP_LOG names a
// file, the application's log (its standard output, what of it was not forgotten) is appended
// there first.
//
// The pieces are also what other benchmarks of the application use: `install_account_routes`
// (every route the application calls), `store_sign_in` and `application_environment`.
//
// Use from the benchmark's thread; the fake service serves on its own threads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_kestro/fake_kestro.h"
#include "support/fake_tree.h"
#include "support/files/temp_dir.h"
#include "support/xvfb.h"

namespace kestro::lib::testing {
class DesktopProcess;
}

namespace kestro::bench {

inline constexpr const char* kAppToken = "bench-access";
inline constexpr const char* kAppWorkspace = "w1";
inline constexpr const char* kAppBigFile = "big";  // the node's identifier

// Every route of the fake service the application calls.
void install_account_routes(testing::FakeKestro& fake);

// A sign-in of user "user-1" with `token`, valid for four hours, in the application's store
// under `home`, as an earlier run leaves it. False when it could not be written.
bool store_sign_in(const std::filesystem::path& home, const std::string& token);

// The environment of an application started by a user's session: HOME, the runtime folder
// ("run", made owner-only) and the XDG folders under `home`, "bin" there first on PATH, the
// service's addresses at `service`, every other address refused at once, and `display`.
std::vector<std::string> application_environment(const std::filesystem::path& home,
                                                 const std::string& service,
                                                 const std::string& display);

// User plus system time, in seconds, of `pid` alone (its threads, not its children); 0 when
// it is gone.
double process_cpu_seconds(pid_t pid);

class AppWorld {
 public:
  // `more` adds nodes of the benchmark's own to the account before the application starts.
  AppWorld(const std::filesystem::path& program, std::size_t nodes, std::size_t file_size,
           const std::function<void(testing::FakeAccount&)>& more = {});
  ~AppWorld();
  AppWorld(const AppWorld&) = delete;
  AppWorld& operator=(const AppWorld&) = delete;

  const std::string& error() const { return error_; }
  // The X display the application shows on (":<n>").
  const std::string& display() const { return x_.display(); }
  testing::FakeKestro& fake() { return fake_; }
  lib::testing::DesktopProcess& app() { return *app_; }
  pid_t app_pid() const;
  pid_t extension_pid() const { return extension_; }
  const FakeTreeSize& tree() const { return tree_; }
  const std::filesystem::path& home() const { return home_.path(); }
  // The mounted root, and the workspace's folder in it.
  std::filesystem::path mount() const;
  std::filesystem::path workspace_folder() const;
  // The extension's temporary folder, where it keeps the downloaded copies.
  std::filesystem::path extension_temporary() const;
  // The time from the application's start to READY, and the resident memory of the extension
  // and of the application then.
  double seconds_to_ready() const { return seconds_to_ready_; }
  std::uint64_t extension_ready_bytes() const { return extension_ready_bytes_; }
  std::uint64_t app_ready_bytes() const { return app_ready_bytes_; }

  // Waits until the extension and the application have each used no more than two clock
  // ticks of processor time over `quiet`, for at most `limit`.
  bool wait_until_quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) const;

 private:
  std::string start(const std::filesystem::path& program);

  Xvfb x_;
  testing::FakeKestro fake_;
  testing::TempDir home_;
  FakeTreeSize tree_;
  std::unique_ptr<lib::testing::DesktopProcess> app_;
  pid_t extension_ = 0;
  double seconds_to_ready_ = 0;
  std::uint64_t extension_ready_bytes_ = 0;
  std::uint64_t app_ready_bytes_ = 0;
  std::string error_;
};

}  // namespace kestro::bench
