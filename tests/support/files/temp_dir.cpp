/*
 * Creates and clears away temporary folders, and redirects the home variables of the process for a
 * while. `ScopedHome` records each earlier value before it overwrites it, and `restore` plays the
 * records back, both from the destructor and from a constructor that fails halfway. Creation
 * reports failures by throwing, while the cleanup in `~TempDir` uses error codes because a
 * destructor must not throw.
 */
#include "support/files/temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace kestro::testing {

namespace {

std::runtime_error failure(const std::string& what, int error) {
  return std::runtime_error(what + ": " + std::system_category().message(error));
}

}  // namespace

TempDir::TempDir() {
  // `mkdtemp` replaces the X characters in place, so it gets a writable copy with its own
  // terminating zero.
  std::string pattern = (std::filesystem::temp_directory_path() / "kestro-test-XXXXXX").string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) throw failure("cannot create a temporary folder", errno);
  path_ = buffer.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have left read-only folders behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The iterator enters a folder only on the increment after this body, so the folder is
    // readable by then. Links are left out because `permissions` follows them and would change a
    // target that may lie outside the temporary folder.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);  // best effort: a leftover folder is no test failure
}

std::filesystem::path TempDir::write_file(std::string_view relative,
                                          std::string_view contents) const {
  std::filesystem::path target = path_ / relative;
  std::filesystem::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  if (!out) throw std::runtime_error("cannot write " + target.string());
  return target;
}

std::string TempDir::read_file(std::string_view relative) const {
  std::filesystem::path source = path_ / relative;
  std::ifstream in(source, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + source.string());
  std::ostringstream text;
  // For an empty file this sets the fail bit of `text`, which is not checked: the result is then
  // simply an empty string.
  text << in.rdbuf();
  return text.str();
}

ScopedHome::ScopedHome(const std::filesystem::path& home) {
  const std::pair<const char*, std::filesystem::path> settings[] = {
      {"HOME", home},
      {"XDG_CONFIG_HOME", home / ".config"},
      {"XDG_DATA_HOME", home / ".local" / "share"},
      {"XDG_CACHE_HOME", home / ".cache"},
      {"XDG_STATE_HOME", home / ".local" / "state"},
      {"XDG_RUNTIME_DIR", home / ".runtime"},
  };
  try {
    for (const auto& [name, folder] : settings) {
      std::filesystem::create_directories(folder);
      const char* previous = std::getenv(name);
      // Recorded before `setenv`, so a failure there is covered by `restore` as well. The value is
      // copied into a string because the pointer from `getenv` may not survive the change.
      saved_.emplace_back(name, previous ? std::optional<std::string>(previous) : std::nullopt);
      if (setenv(name, folder.c_str(), 1) != 0) {
        throw failure(std::string("cannot set ") + name, errno);
      }
    }
  } catch (...) {
    restore();  // the destructor does not run for a half-built object
    throw;
  }
  // The runtime folder must belong to the user alone.
  ::chmod((home / ".runtime").c_str(), 0700);
}

ScopedHome::~ScopedHome() { restore(); }

void ScopedHome::restore() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    // An absent value means the variable was not set at all. That differs from an empty one, which
    // is set again as empty.
    if (it->second) {
      setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      unsetenv(it->first.c_str());
    }
  }
  // With the records gone, a further call changes nothing.
  saved_.clear();
}

}  // namespace kestro::testing
