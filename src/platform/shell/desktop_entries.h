// The desktop entries the shell keeps for the program: the XDG autostart entry (launch at
// login) and the entry that registers the program as the handler of "kestro:" links.
//
// Both name the program by its absolute path, quoted the way desktop entries quote Exec
// arguments. The deep-link entry is rewritten only when it is missing or names another
// program. Files are written by atomic replace.
//
// `register_deep_link_handler` makes the program the handler of "kestro:" links the way the
// desktop finds one: the entry in the applications folder, the entry as the default for
// "x-scheme-handler/kestro" and first among its added handlers in the user's "mimeapps.list"
// (mime_defaults.h: the user's other defaults and groups stay), and, when the entry was written or
// the folder has no "mimeinfo.cache", `update-desktop-database <applications folder>` through the
// runner (an argument vector; a system without the tool skips it, DEBUG "Desktop entry cache not
// refreshed"; a failing run is only logged, WARN "Desktop entry cache refresh failed").
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error/error.h"
#include "platform/process/process_runner.h"

namespace kestro::shell {

inline constexpr std::string_view kDeepLinkEntryName = "kestro-desktop-url-handler.desktop";
inline constexpr std::string_view kDeepLinkMimeType = "x-scheme-handler/kestro";

// `path` as one Exec argument: as it is when it holds none of the characters the format
// reserves (so that launchers that only split the line at spaces, such as xdg-open without a
// desktop environment, run it too), else in double quotes with the quoting's escapes; then
// with the escapes of a string value (a backslash written twice) and a percent sign doubled.
std::string quote_exec_argument(std::string_view path);

// "$XDG_CONFIG_HOME/autostart", else "$HOME/.config/autostart".
Result<std::filesystem::path> autostart_dir();
// "$XDG_DATA_HOME/applications", else "$HOME/.local/share/applications".
Result<std::filesystem::path> applications_dir();
// "$XDG_CONFIG_HOME/mimeapps.list", else "$HOME/.config/mimeapps.list".
Result<std::filesystem::path> mimeapps_list_path();

class Autostart {
 public:
  Autostart(std::filesystem::path dir, std::filesystem::path executable)
      : file_(std::move(dir) / "kestro-desktop.desktop"), executable_(std::move(executable)) {}
  Status enable() const;
  Status disable() const;
  Result<bool> is_enabled() const;
  // Rewrites an entry that names another program (an earlier build, a moved checkout) so that
  // it starts this one; a missing entry (launch at login off) stays missing. Answers whether it
  // wrote.
  Result<bool> keep_current() const;
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  std::filesystem::path executable_;
};

// The text of the deep-link handler entry for `executable`.
std::string deep_link_entry_text(const std::filesystem::path& executable);
// Writes "kestro-desktop-url-handler.desktop" into `dir` when it is missing or differs;
// answers whether it wrote.
Result<bool> ensure_deep_link_entry(const std::filesystem::path& dir,
                                    const std::filesystem::path& executable);

struct DeepLinkHandlerPlaces {
  std::filesystem::path applications;  // applications_dir()
  std::filesystem::path mimeapps;      // mimeapps_list_path()
};

// See the file comment. Fails when the entry or the default cannot be written.
Status register_deep_link_handler(const DeepLinkHandlerPlaces& places,
                                  const std::filesystem::path& executable,
                                  platform::process::ProcessRunner& runner);

}  // namespace kestro::shell
