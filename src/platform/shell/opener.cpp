#include "platform/shell/opener.h"

#include <fmt/format.h>

namespace kestro::shell {

bool url_matches_pattern(std::string_view url, std::string_view pattern) {
  if (pattern.ends_with('*')) return url.starts_with(pattern.substr(0, pattern.size() - 1));
  return url == pattern;
}

Status Opener::open_url(std::string_view url, const std::vector<std::string>& allow,
                        const std::vector<std::string>& deny) const {
  bool allowed = false;
  for (const auto& pattern : allow) allowed = allowed || url_matches_pattern(url, pattern);
  for (const auto& pattern : deny) allowed = allowed && !url_matches_pattern(url, pattern);
  // A URL that starts with "-" would be read as an option; no allowed scheme does.
  if (!allowed || url.starts_with('-')) return fail(fmt::format("Not allowed to open url {}", url));
  return run({"xdg-open", std::string(url)});
}

Status Opener::reveal(const std::filesystem::path& path) const {
  if (!path.is_absolute()) return fail(fmt::format("Cannot reveal a relative path: {}", path.string()));
  std::error_code ec;
  const auto folder = std::filesystem::is_directory(path, ec) ? path : path.parent_path();
  return run({"xdg-open", folder.string()});
}

Status Opener::run(std::vector<std::string> argv) const {
  KESTRO_ASSIGN_OR_RETURN(const int status, runner_->run(argv));
  if (status != 0) return fail(fmt::format("xdg-open ended with status {}", status));
  return {};
}

}  // namespace kestro::shell
