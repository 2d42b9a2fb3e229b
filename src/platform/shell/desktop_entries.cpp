/*
 * Writes the desktop entry files that start the program at login and make it the handler of its
 * URL scheme, in the folders the XDG variables or HOME give. Both entry texts pass the executable
 * through `quote_exec_argument`, and both files are written by `write_entry`. Existing text is
 * compared with the wanted text first, except in `Autostart::enable`, which writes regardless.
 * Registering the handler also sets the default application and, when needed, refreshes the
 * desktop database.
 */
#include "platform/shell/desktop_entries.h"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/log/log.h"
#include "path/owner_only.h"
#include "platform/shell/mime_defaults.h"

namespace kestro::shell {
namespace {

constexpr std::string_view kShellTarget = "kestro_desktop_lib::platform::shell";

Result<std::filesystem::path> xdg_dir(const char* variable, const char* fallback,
                                      const char* leaf) {
  const char* value = std::getenv(variable);
  // A relative value is treated as if the variable were unset. With XDG_CONFIG_HOME unset and
  // HOME=/home/me, the autostart folder is /home/me/.config/autostart.
  if (value != nullptr && value[0] == '/') return std::filesystem::path(value) / leaf;
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/')
    return fail(fmt::format("Neither {} nor HOME is set", variable));
  return std::filesystem::path(home) / fallback / leaf;
}

Status write_entry(const std::filesystem::path& file, const std::string& text) {
  std::error_code ec;
  // The folder may not exist yet on a fresh account; one that already exists is not an error.
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec)
    return fail(fmt::format("Failed to create {}: {}", file.parent_path().string(), ec.message()));
  return path::write_file_atomically(file, text);
}

}  // namespace

// Works in two passes whose order matters, since the second must also double the backslashes added
// by the first. The path `/opt/a $b/5%` has a space and a dollar sign, so it first becomes
// `"/opt/a \$b/5%"` and then `"/opt/a \\$b/5%%"`. One backslash in a quoted path ends up as four.
std::string quote_exec_argument(std::string_view path) {
  // The characters that make an Exec argument need quotes.
  constexpr std::string_view kReserved = " \t\n\r\"'\\><~|&;$*?#()`";
  std::string argument;
  // An empty path is quoted too, so that it remains an argument, `""`, instead of vanishing.
  if (!path.empty() && path.find_first_of(kReserved) == std::string_view::npos) {
    argument = std::string(path);
  } else {
    argument = "\"";
    for (char c : path) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') argument += '\\';
      argument += c;
    }
    argument += '"';
  }
  // Then the escapes of every string value of the file (so a backslash of the quoting is
  // written twice), and a literal percent sign is written twice.
  std::string out;
  for (char c : argument) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '%':
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Result<std::filesystem::path> autostart_dir() {
  return xdg_dir("XDG_CONFIG_HOME", ".config", "autostart");
}
Result<std::filesystem::path> applications_dir() {
  return xdg_dir("XDG_DATA_HOME", ".local/share", "applications");
}
Result<std::filesystem::path> mimeapps_list_path() {
  return xdg_dir("XDG_CONFIG_HOME", ".config", "mimeapps.list");
}

namespace {

std::string autostart_entry_text(const std::filesystem::path& executable) {
  return fmt::format(
      "[Desktop Entry]\nType=Application\nName=Kestro\nExec={}\n"
      "X-GNOME-Autostart-enabled=true\nNoDisplay=true\n",
      quote_exec_argument(executable.string()));
}

// The file's text, or nothing when it cannot be read (missing).
std::optional<std::string> read_text(const std::filesystem::path& file) {
  // Binary mode keeps the bytes as they are, which the exact comparisons with the wanted text rely
  // on.
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

}  // namespace

Status Autostart::enable() const { return write_entry(file_, autostart_entry_text(executable_)); }

Result<bool> Autostart::keep_current() const {
  const std::optional<std::string> present = read_text(file_);
  const std::string wanted = autostart_entry_text(executable_);
  // A missing file is left missing, so a disabled autostart is not switched back on. An entry
  // whose text differs, for example because the executable has moved, is rewritten, and only then
  // is the answer true.
  if (!present || *present == wanted) return false;
  KESTRO_TRY(write_entry(file_, wanted));
  return true;
}

Status Autostart::disable() const {
  std::error_code ec;
  // Removing a file that does not exist sets no error, so disabling twice succeeds.
  std::filesystem::remove(file_, ec);
  if (ec) return fail(fmt::format("Failed to remove {}: {}", file_.string(), ec.message()));
  return {};
}

Result<bool> Autostart::is_enabled() const {
  std::error_code ec;
  // Presence alone decides; the entry's contents are not read.
  const bool present = std::filesystem::exists(file_, ec);
  if (ec) return fail(fmt::format("Failed to inspect {}: {}", file_.string(), ec.message()));
  return present;
}

std::string deep_link_entry_text(const std::filesystem::path& executable) {
  // The `%u` stands outside the quoted argument because it is a field code, replaced by the opened
  // URL; passed through the quoting it would become a literal `%%u`.
  return fmt::format(
      "[Desktop Entry]\nType=Application\nName=Kestro\nExec={} %u\n"
      "MimeType=x-scheme-handler/kestro;\nNoDisplay=true\nTerminal=false\n",
      quote_exec_argument(executable.string()));
}

Result<bool> ensure_deep_link_entry(const std::filesystem::path& dir,
                                    const std::filesystem::path& executable) {
  const auto file = dir / kDeepLinkEntryName;
  const std::string wanted = deep_link_entry_text(executable);
  // A missing file reads as an empty optional, which never equals the wanted text, so unlike
  // `keep_current` this creates the entry.
  if (read_text(file) == wanted) return false;
  KESTRO_TRY(write_entry(file, wanted));
  return true;
}

Status register_deep_link_handler(const DeepLinkHandlerPlaces& places,
                                  const std::filesystem::path& executable,
                                  platform::process::ProcessRunner& runner) {
  KESTRO_ASSIGN_OR_RETURN(const bool written,
                          ensure_deep_link_entry(places.applications, executable));
  // Done on every call, even when the entry was already current, because the default is kept in a
  // separate file that can change independently. A failure here ends the registration, unlike one
  // in the refresh below.
  if (auto set = set_default_application(places.mimeapps, kDeepLinkMimeType, kDeepLinkEntryName);
      !set) {
    return fail(std::move(set).error());
  }
  std::error_code ec;
  // With the entry unchanged and a cache present there is nothing to refresh, which spares
  // starting a process. If the check itself fails, `exists` returns false and the refresh runs.
  if (!written && std::filesystem::exists(places.applications / "mimeinfo.cache", ec)) return {};
  // The cache of the folder's types, for the programs that read it rather than the defaults.
  // The tool is not on every system; without it the defaults above serve.
  auto refreshed = runner.run({"update-desktop-database", places.applications.string()});
  if (!refreshed) {
    KESTRO_LOG_DEBUG(kShellTarget, "Desktop entry cache not refreshed",
                     log::field("error", refreshed.error()));
  } else if (*refreshed != 0) {
    KESTRO_LOG_WARN(kShellTarget, "Desktop entry cache refresh failed",
                    log::field("status", *refreshed));
  }
  return {};
}

}  // namespace kestro::shell
