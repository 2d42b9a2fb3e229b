// What the shell reports of the machine: the OS information the page reads ("linux" on this
// build) and the OS plugin answers.
//
// The version is VERSION_ID of os-release ("/etc/os-release", else "/usr/lib/os-release"),
// else its VERSION, else "unknown"; the architecture is uname's machine ("x86_64", "aarch64");
// the locale is the BCP 47 form of LC_ALL, LC_MESSAGES or LANG ("en_US.UTF-8" → "en-US"), or
// none. Pure reads; any thread.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.h"

namespace kestro::shell {

struct OsInfo {
  std::string platform = "linux";
  std::string os_type = "linux";
  std::string family = "unix";
  std::string arch;
  std::string version;
  std::string exe_extension;
  std::optional<std::string> locale;
  std::string hostname;
};

// The KEY=value lines of an os-release text, values unquoted.
std::map<std::string, std::string> parse_os_release(std::string_view text);
// The locale of an environment value ("de_CH.UTF-8@euro" → "de-CH"); none for "C"/"POSIX"/"".
std::optional<std::string> bcp47_locale(std::string_view posix_locale);

OsInfo read_os_info(const std::filesystem::path& os_release = {});

// {platform, os_type, family, arch, version, exe_extension, locale} (the hostname stays out:
// the page is not granted it).
json::Value os_info_json(const OsInfo& info);

}  // namespace kestro::shell
