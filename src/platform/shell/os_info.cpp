/*
 * Gathers the machine's facts from uname, os-release, the environment and the host name into one
 * struct, then renders part of it as JSON. A source that cannot be read does not fail the whole:
 * its field stays empty or, for the version, becomes "unknown".
 */
#include "platform/shell/os_info.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kestro::shell {
namespace {

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return std::string(s);
}

// A value as the os-release format writes it: bare, or in double or single quotes with
// backslash escapes inside double quotes.
std::string unquote(std::string_view v) {
  // The length check keeps a lone quote character from being taken as both the opening and the
  // closing one.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    const char quote = v.front();
    v = v.substr(1, v.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      // Skips the backslash and keeps the character after it, so a\"b inside double quotes becomes
      // a"b. A backslash at the very end has nothing to escape and is kept.
      if (quote == '"' && v[i] == '\\' && i + 1 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  return std::string(v);
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::map<std::string, std::string> parse_os_release(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t eq = line.find('=');
    // Lines without "=" or with nothing before it are skipped. For a repeated key the last line
    // wins.
    if (eq == std::string::npos || eq == 0) continue;
    out.insert_or_assign(line.substr(0, eq), unquote(std::string_view(line).substr(eq + 1)));
  }
  return out;
}

std::optional<std::string> bcp47_locale(std::string_view posix) {
  // Encoding and modifier are cut before the test for "C", so "C.UTF-8" also gives no locale.
  const std::size_t cut = posix.find_first_of(".@");
  if (cut != std::string_view::npos) posix = posix.substr(0, cut);
  if (posix.empty() || posix == "C" || posix == "POSIX") return std::nullopt;
  std::string out(posix);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

OsInfo read_os_info(const std::filesystem::path& os_release) {
  OsInfo info;
  utsname names{};
  if (::uname(&names) == 0) info.arch = names.machine;
  std::optional<std::string> text;
  // A path given by the caller is the only one tried; the system files are not a fallback for it.
  if (!os_release.empty()) {
    text = read_file(os_release);
  } else {
    text = read_file("/etc/os-release");
    if (!text) text = read_file("/usr/lib/os-release");
  }
  const auto fields = parse_os_release(text.value_or(""));
  // An empty VERSION_ID counts as missing, so VERSION gets its turn.
  if (const auto it = fields.find("VERSION_ID"); it != fields.end() && !it->second.empty()) {
    info.version = it->second;
  } else if (const auto v = fields.find("VERSION"); v != fields.end() && !v->second.empty()) {
    info.version = v->second;
  } else {
    info.version = "unknown";
  }
  // The first variable that is set and not empty decides, even when it yields no locale: LC_ALL=C
  // with LANG=en_US.UTF-8 gives none.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') {
      info.locale = bcp47_locale(value);
      break;
    }
  }
  char host[256] = {};
  // One byte less than the buffer is offered, so the zeroed last byte ends the string even if the
  // name fills the rest.
  if (::gethostname(host, sizeof(host) - 1) == 0) info.hostname = host;
  return info;
}

json::Value os_info_json(const OsInfo& info) {
  json::Value out = json::Value::object();
  out.add("platform", info.platform);
  out.add("os_type", info.os_type);
  out.add("family", info.family);
  out.add("arch", info.arch);
  out.add("version", info.version);
  out.add("exe_extension", info.exe_extension);
  out.add("locale", info.locale ? json::Value(*info.locale) : json::Value());
  return out;
}

}  // namespace kestro::shell
