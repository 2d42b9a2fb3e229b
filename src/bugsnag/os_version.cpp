/*
 * Picks the system version out of KEY=value lines. The whole file is scanned before choosing, so
 * VERSION_ID wins over VERSION wherever it stands, and a later line replaces an earlier one with
 * the same key.
 */
#include "bugsnag/os_version.h"

#include <fstream>
#include <optional>
#include <string_view>

namespace kestro::bugsnag {
namespace {

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const std::size_t start = text.find_first_not_of(kSpace);
  // Without this return, blank text would reach substr with npos, which throws.
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(kSpace) - start + 1);
}

std::string_view unquote(std::string_view text) {
  // The size test keeps a lone quote from counting as both ends.
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') &&
      text.back() == text.front())
    return text.substr(1, text.size() - 2);
  return text;
}

}  // namespace

std::string get_os_version(const std::filesystem::path& os_release) {
  std::ifstream in(os_release);
  std::optional<std::string> version_id;
  std::optional<std::string> version;
  for (std::string line; std::getline(in, line);) {
    const std::string_view text = trim(line);
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = text.substr(0, equals);
    // Trimmed outside and then inside the quotes: VERSION_ID=" 12 " gives 12.
    const std::string value(trim(unquote(trim(text.substr(equals + 1)))));
    // An empty VERSION_ID is passed over, so VERSION can still be used.
    if (value.empty()) continue;
    if (key == "VERSION_ID")
      version_id = value;
    else if (key == "VERSION")
      version = value;
  }
  if (version_id) return *version_id;
  if (version) return *version;
  return kUnknownOsVersion;
}

}  // namespace kestro::bugsnag
