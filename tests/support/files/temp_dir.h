// Temporary folders for tests.
//
// `TempDir` creates a fresh folder with a unique name under the system's temporary folder
// ($TMPDIR or /tmp) and removes it, with everything inside, when it goes away. Folders of
// parallel test processes never collide.
//
// `ScopedHome` points HOME and the XDG base folders (XDG_CONFIG_HOME, XDG_DATA_HOME,
// XDG_CACHE_HOME, XDG_STATE_HOME, XDG_RUNTIME_DIR) at folders inside a given folder for its
// lifetime, and restores the earlier values (or their absence) afterwards. The environment is
// process-wide: use it from the test's own thread, while no other thread reads it.
//
// `TempHome` is both: a temporary folder that is HOME while it lives.
//
// Failures to create a folder throw std::runtime_error (the test fails with its message);
// removal is best effort.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestro::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view relative) const { return path_ / relative; }

  // Writes `contents` to the file at `relative` (creating its folders); returns its path.
  std::filesystem::path write_file(std::string_view relative, std::string_view contents) const;
  // The whole contents of the file at `relative` (throws when it cannot be read).
  std::string read_file(std::string_view relative) const;

 private:
  std::filesystem::path path_;
};

class ScopedHome {
 public:
  explicit ScopedHome(const std::filesystem::path& home);
  ~ScopedHome();
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

 private:
  void restore();

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class TempHome {
 public:
  TempHome() : home_(dir_.path()) {}

  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path operator/(std::string_view relative) const { return dir_ / relative; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;  // declared first: created before HOME points at it, removed after restoring
  ScopedHome home_;
};

}  // namespace kestro::testing
