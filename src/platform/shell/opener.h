// The opener: hands a URL or a folder to the desktop's handler with "xdg-open", started from
// an argument vector (never a shell). A URL is opened only when it matches an entry of the
// allow list of its scope ("mailto:*", "https://*" …: a trailing "*" matches any rest) and no
// entry of the deny list; otherwise it is refused with "Not allowed to open url <url>".
//
// `open_url` and `reveal` wait for the handler on the calling thread. The `…_in_background`
// forms never wait: the handler runs on a detached thread of its own, which calls `done` with
// the outcome once the handler ended (`done` is called at once, on the calling thread, for a
// refused URL or when no thread can be had). That thread is not joined: a handler that stays
// (a browser kept in the foreground) keeps it until the handler or the process ends.
#pragma once

#include <filesystem>
#include <functional>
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
  using Done = std::function<void(Status)>;

  explicit Opener(std::shared_ptr<platform::process::ProcessRunner> runner)
      : runner_(std::move(runner)) {}
  Status open_url(std::string_view url, const std::vector<std::string>& allow,
                  const std::vector<std::string>& deny = {}) const;
  // Opens the folder that holds `path` (the folder itself when it is one).
  Status reveal(const std::filesystem::path& path) const;

  void open_url_in_background(std::string_view url, const std::vector<std::string>& allow,
                              const std::vector<std::string>& deny, Done done) const;
  void reveal_in_background(const std::filesystem::path& path, Done done) const;

 private:
  void run_in_background(std::vector<std::string> argv, Done done) const;
  std::shared_ptr<platform::process::ProcessRunner> runner_;
};

}  // namespace kestro::shell
