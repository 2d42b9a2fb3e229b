#include "platform/shell/desktop_entries.h"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "path/owner_only.h"

namespace kestro::shell {
namespace {

Result<std::filesystem::path> xdg_dir(const char* variable, const char* fallback, const char* leaf) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') return std::filesystem::path(value) / leaf;
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return fail(fmt::format("Neither {} nor HOME is set", variable));
  return std::filesystem::path(home) / fallback / leaf;
}

Status write_entry(const std::filesystem::path& file, const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return fail(fmt::format("Failed to create {}: {}", file.parent_path().string(), ec.message()));
  return path::write_file_atomically(file, text);
}

}  // namespace

std::string quote_exec_argument(std::string_view path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  // A literal percent sign is written twice in an Exec line.
  std::string escaped;
  for (char c : out) {
    escaped += c;
    if (c == '%') escaped += '%';
  }
  return escaped;
}

Result<std::filesystem::path> autostart_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config", "autostart"); }
Result<std::filesystem::path> applications_dir() {
  return xdg_dir("XDG_DATA_HOME", ".local/share", "applications");
}

Status Autostart::enable() const {
  return write_entry(file_, fmt::format("[Desktop Entry]\nType=Application\nName=Kestro\nExec={}\n"
                                        "X-GNOME-Autostart-enabled=true\nNoDisplay=true\n",
                                        quote_exec_argument(executable_.string())));
}

Status Autostart::disable() const {
  std::error_code ec;
  std::filesystem::remove(file_, ec);
  if (ec) return fail(fmt::format("Failed to remove {}: {}", file_.string(), ec.message()));
  return {};
}

Result<bool> Autostart::is_enabled() const {
  std::error_code ec;
  const bool present = std::filesystem::exists(file_, ec);
  if (ec) return fail(fmt::format("Failed to inspect {}: {}", file_.string(), ec.message()));
  return present;
}

std::string deep_link_entry_text(const std::filesystem::path& executable) {
  return fmt::format("[Desktop Entry]\nType=Application\nName=Kestro\nExec={} %u\n"
                     "MimeType=x-scheme-handler/kestro;\nNoDisplay=true\nTerminal=false\n",
                     quote_exec_argument(executable.string()));
}

Result<bool> ensure_deep_link_entry(const std::filesystem::path& dir,
                                    const std::filesystem::path& executable) {
  const auto file = dir / "kestro-desktop-url-handler.desktop";
  const std::string wanted = deep_link_entry_text(executable);
  std::ifstream in(file, std::ios::binary);
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    if (text.str() == wanted) return false;
  }
  KESTRO_TRY(write_entry(file, wanted));
  return true;
}

}  // namespace kestro::shell
