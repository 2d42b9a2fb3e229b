/*
 * Chooses the socket folder, makes it and checks it, and builds a domain's socket path in it.
 * Building a path does not touch the disk, so the folder has to be prepared separately.
 */
#include "platform/fileprovider/socket_dir.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace kestro::platform::fileprovider {

namespace fs = std::filesystem;

fs::path default_socket_dir() {
  if (const char* dir = std::getenv("KESTRO_FILEPROVIDER_SOCKET_DIR"); dir != nullptr && *dir)
    return dir;
  // A relative or empty value counts as unset.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/')
    return fs::path(runtime) / "kestro-fileprovider";
  return fs::path(fmt::format("/tmp/kestro-fileprovider-{}", ::geteuid()));
}

Status prepare_socket_dir(const fs::path& dir) {
  std::error_code error;
  // The error is not looked at here: if the parent is missing, the `mkdir` below fails and reports
  // it.
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), error);
  // An existing folder is no failure yet; the checks below decide on it.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(
        fmt::format("cannot create socket folder {}: {}", dir.string(), std::strerror(errno)));
  struct stat info {};
  // `lstat` looks at a symbolic link itself, where `stat` would follow it and let it pass as a
  // folder.
  if (::lstat(dir.c_str(), &info) != 0)
    return fail(
        fmt::format("cannot inspect socket folder {}: {}", dir.string(), std::strerror(errno)));
  // Mode 0750 gives 0750 & 077 = 050 and is refused.
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
    return fail(fmt::format("socket folder {} must be a folder owned by this user with mode 0700",
                            dir.string()));
  return ok();
}

Result<fs::path> host_socket_path(const fs::path& dir, std::string_view domain_identifier) {
  // The explicit length 2 keeps the NUL in the search set.
  if (domain_identifier.empty() || domain_identifier == "." || domain_identifier == ".." ||
      domain_identifier.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
    return fail("the domain identifier cannot name a socket");
  fs::path path = dir / (std::string(domain_identifier) + ".sock");
  // `>=` leaves room for the ending NUL: with Linux's 108-byte `sun_path`, 107 characters is the
  // longest path accepted.
  if (path.native().size() >= sizeof(sockaddr_un{}.sun_path))
    return fail(fmt::format("socket path {} is too long", path.string()));
  return path;
}

}  // namespace kestro::platform::fileprovider
