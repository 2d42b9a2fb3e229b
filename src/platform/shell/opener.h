// The opener: hands a URL or a folder to the desktop's handler with "xdg-open", started from
// an argument vector (never a shell). A URL is opened only when it matches an entry of the
// allow list of its scope ("mailto:*", "https://*" …: a trailing "*" matches any rest) and no
// entry of the deny list; otherwise it is refused with "Not allowed to open url <url>".
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.h"
#include "platform/process/process_runner.h"

namespace kestro::shell {

bool url_matches_pattern(std::string_view url, std::string_view pattern);

class Opener {
 public:
  explicit Opener(std::shared_ptr<platform::process::ProcessRunner> runner) : runner_(std::move(runner)) {}
  Status open_url(std::string_view url, const std::vector<std::string>& allow,
                  const std::vector<std::string>& deny = {}) const;
  // Opens the folder that holds `path` (the folder itself when it is one).
  Status reveal(const std::filesystem::path& path) const;

 private:
  Status run(std::vector<std::string> argv) const;
  std::shared_ptr<platform::process::ProcessRunner> runner_;
};

}  // namespace kestro::shell
