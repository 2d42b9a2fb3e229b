/*
 * Every request passes through two steps: a command builder that checks the URL or path and yields
 * an argument vector, then a run of that vector whose exit status becomes the outcome. The waiting
 * and background forms share both steps and differ only in the thread that does the second.
 */
#include "platform/shell/opener.h"

#include <fmt/format.h>

#include <system_error>
#include <thread>

namespace kestro::shell {
namespace {

Result<std::vector<std::string>> url_command(std::string_view url,
                                             const std::vector<std::string>& allow,
                                             const std::vector<std::string>& deny) {
  // Starts refused; any allow match turns it on, then any deny match turns it off, so deny wins
  // and an empty allow list refuses everything. With allow "mailto:*" and deny "mailto:a*",
  // "mailto:bob" passes and "mailto:ann" does not.
  bool allowed = false;
  for (const auto& pattern : allow) allowed = allowed || url_matches_pattern(url, pattern);
  for (const auto& pattern : deny) allowed = allowed && !url_matches_pattern(url, pattern);
  // A URL that starts with "-" would be read as an option; no allowed scheme does.
  if (!allowed || url.starts_with('-')) return fail(fmt::format("Not allowed to open url {}", url));
  return std::vector<std::string>{"xdg-open", std::string(url)};
}

Result<std::vector<std::string>> reveal_command(const std::filesystem::path& path) {
  if (!path.is_absolute())
    return fail(fmt::format("Cannot reveal a relative path: {}", path.string()));
  std::error_code ec;
  // With the error code given, a missing or unreadable path counts as no directory instead of
  // throwing, so its parent is opened: "/tmp/a.txt" gives "/tmp".
  const auto folder = std::filesystem::is_directory(path, ec) ? path : path.parent_path();
  return std::vector<std::string>{"xdg-open", folder.string()};
}

Status run_handler(platform::process::ProcessRunner& runner, const std::vector<std::string>& argv) {
  KESTRO_ASSIGN_OR_RETURN(const int status, runner.run(argv));
  if (status != 0) return fail(fmt::format("xdg-open ended with status {}", status));
  return {};
}

}  // namespace

bool url_matches_pattern(std::string_view url, std::string_view pattern) {
  // Only a final "*" is special; elsewhere it is compared literally. A lone "*" leaves an empty
  // prefix and matches every URL.
  if (pattern.ends_with('*')) return url.starts_with(pattern.substr(0, pattern.size() - 1));
  return url == pattern;
}

Status Opener::open_url(std::string_view url, const std::vector<std::string>& allow,
                        const std::vector<std::string>& deny) const {
  KESTRO_ASSIGN_OR_RETURN(const std::vector<std::string> argv, url_command(url, allow, deny));
  return run_handler(*runner_, argv);
}

Status Opener::reveal(const std::filesystem::path& path) const {
  KESTRO_ASSIGN_OR_RETURN(const std::vector<std::string> argv, reveal_command(path));
  return run_handler(*runner_, argv);
}

void Opener::open_url_in_background(std::string_view url, const std::vector<std::string>& allow,
                                    const std::vector<std::string>& deny, Done done) const {
  auto argv = url_command(url, allow, deny);
  if (!argv) return done(fail(std::move(argv).error()));
  run_in_background(std::move(*argv), std::move(done));
}

void Opener::reveal_in_background(const std::filesystem::path& path, Done done) const {
  auto argv = reveal_command(path);
  if (!argv) return done(fail(std::move(argv).error()));
  run_in_background(std::move(*argv), std::move(done));
}

void Opener::run_in_background(std::vector<std::string> argv, Done done) const {
  try {
    // The thread holds its own share of the runner, so this object may be destroyed meanwhile.
    // `argv` and `done` are copied, not moved, because the handler below still needs them when the
    // thread cannot start.
    std::thread([runner = runner_, argv, done] { done(run_handler(*runner, argv)); }).detach();
  } catch (const std::system_error& e) {
    done(fail(fmt::format("Failed to start {}: {}", argv.front(), e.what())));
  }
}

}  // namespace kestro::shell
