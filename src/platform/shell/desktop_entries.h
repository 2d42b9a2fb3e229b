// The desktop entries the shell keeps for the program: the XDG autostart entry (launch at
// login) and the entry that registers the program as the handler of "kestro:" links.
//
// Both name the program by its absolute path, quoted the way desktop entries quote Exec
// arguments. The deep-link entry is rewritten only when it is missing or names another
// program. Files are written by atomic replace.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error/error.h"

namespace kestro::shell {

// `path` quoted as one Exec argument.
std::string quote_exec_argument(std::string_view path);

// "$XDG_CONFIG_HOME/autostart", else "$HOME/.config/autostart".
Result<std::filesystem::path> autostart_dir();
// "$XDG_DATA_HOME/applications", else "$HOME/.local/share/applications".
Result<std::filesystem::path> applications_dir();

class Autostart {
 public:
  Autostart(std::filesystem::path dir, std::filesystem::path executable)
      : file_(std::move(dir) / "kestro-desktop.desktop"), executable_(std::move(executable)) {}
  Status enable() const;
  Status disable() const;
  Result<bool> is_enabled() const;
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

}  // namespace kestro::shell
