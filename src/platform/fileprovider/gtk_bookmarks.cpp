/*
 * Finds the GTK bookmarks file, builds file URIs for folders and removes a folder's bookmark.
 * Removal reads the file into lines, decodes each line's URI to a path and compares that with the
 * normalized folder, so differences in escaping or a label after the URI do not hide a match.
 * Lines that don't match are written back with their text unchanged, and the file is rewritten
 * only if a line was dropped.
 */
#include "platform/fileprovider/gtk_bookmarks.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "path/owner_only.h"

namespace kestro::platform::fileprovider {

namespace fs = std::filesystem;

namespace {

// The slash is let through as well, so that file_uri keeps the path's separators.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The local path a bookmark line names, or nothing for another kind of line.
std::optional<std::string> bookmarked_path(std::string_view line) {
  constexpr std::string_view kScheme = "file://";
  const std::string_view uri = line.substr(0, line.find(' '));
  if (!uri.starts_with(kScheme)) return std::nullopt;
  std::string path;
  for (std::size_t i = kScheme.size(); i < uri.size(); ++i) {
    // Decodes a full escape: "%20" gives 2 * 16 + 0 = 32, a space. A stray or cut-off percent sign
    // is kept as it stands.
    if (uri[i] == '%' && i + 2 < uri.size() && hex_value(uri[i + 1]) >= 0 &&
        hex_value(uri[i + 2]) >= 0) {
      path += static_cast<char>(hex_value(uri[i + 1]) * 16 + hex_value(uri[i + 2]));
      i += 2;
    } else {
      path += uri[i];
    }
  }
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Works on the text alone, without resolving links: "/a/./b/" becomes "/a/b", while the root keeps
// its slash.
std::string normal_path(const fs::path& folder) {
  std::string path = folder.lexically_normal().string();
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

struct Contents {
  std::vector<std::string> lines;
  mode_t mode = 0600;
};

Result<Contents> read_bookmarks(const fs::path& file) {
  Contents out;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // A missing file reads as no lines with mode 0600, so removing from it succeeds without
    // creating it.
    if (errno == ENOENT) return out;
    if (errno == ELOOP)
      return fail(fmt::format("{} is a symbolic link; it is left alone", file.string()));
    return fail(fmt::format("cannot read {}: {}", file.string(), std::strerror(errno)));
  }
  struct stat info {};
  if (::fstat(fd, &info) == 0) out.mode = info.st_mode & 0777;
  std::string text;
  char chunk[4096];
  while (true) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved because close may overwrite errno before the message is built.
      const int saved = errno;
      ::close(fd);
      return fail(fmt::format("cannot read {}: {}", file.string(), std::strerror(saved)));
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // A last line without a newline still counts; "a\nb" gives two lines, and so does "a\nb\n".
    if (end == std::string::npos) {
      out.lines.push_back(text.substr(start));
      break;
    }
    out.lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

Status write_bookmarks(const fs::path& file, const Contents& contents) {
  std::error_code ec;
  if (!fs::exists(file.parent_path(), ec)) {
    fs::create_directories(file.parent_path(), ec);
    if (ec)
      return fail(fmt::format("cannot create {}: {}", file.parent_path().string(), ec.message()));
    // Reached only for a folder created just now; an existing one keeps its permissions.
    fs::permissions(file.parent_path(), fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  std::string text;
  for (const std::string& line : contents.lines) text += line + "\n";
  return path::write_file_atomically(file, text, contents.mode);
}

Status check_folder(const fs::path& folder) {
  if (!folder.is_absolute())
    return fail(fmt::format("{} is not an absolute path", folder.string()));
  return ok();
}

}  // namespace

fs::path gtk_bookmarks_file(const fs::path& home, const char* xdg_config_home) {
  // A relative value is ignored in favour of ".config" under home.
  const fs::path config = xdg_config_home != nullptr && *xdg_config_home == '/'
                              ? fs::path(xdg_config_home)
                              : home / ".config";
  return config / "gtk-3.0" / "bookmarks";
}

std::string file_uri(const fs::path& folder) {
  std::string uri = "file://";
  for (const char c : normal_path(folder)) {
    // Where char is signed, a byte such as 0xC3 would be negative and format wrongly; unsigned, it
    // gives "%C3".
    const auto byte = static_cast<unsigned char>(c);
    if (unreserved(byte)) {
      uri += c;
    } else {
      uri += fmt::format("%{:02X}", byte);
    }
  }
  return uri;
}

Status remove_bookmark(const fs::path& file, const fs::path& folder) {
  KESTRO_TRY(check_folder(folder));
  KESTRO_ASSIGN_OR_RETURN(Contents contents, read_bookmarks(file));
  const std::string path = normal_path(folder);
  std::vector<std::string> kept;
  for (std::string& line : contents.lines) {
    // Lines that aren't file URIs decode to nothing, which never equals a path, so they are kept.
    // Duplicates of the folder all go.
    if (bookmarked_path(line) != path) kept.push_back(std::move(line));
  }
  // Moving strings out leaves the element count as it was, so equal sizes mean that nothing
  // matched.
  if (kept.size() == contents.lines.size()) return ok();
  contents.lines = std::move(kept);
  return write_bookmarks(file, contents);
}

}  // namespace kestro::platform::fileprovider
