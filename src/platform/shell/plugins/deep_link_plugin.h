// The deep-link plugin ("plugin:deep-link|get_current") and the links of the program's own
// launch.
//
// A link is an argument after the program whose scheme is one of the configured schemes
// ("kestro"), compared without letter case. When the program is started with links (a link
// opened while it was not running), `init` posts their emission as "deep-link://new-url" (a
// JSON list of the URLs), so it happens once the loop runs, after the setup hook registered
// its listener. A link opened while the program runs arrives as the argument vector of a
// second launch, which goes to the second-instance handler alone: emitting it here as well
// would hand the same sign-in callback to two handlers, and the second would report a failure.
// "get_current" answers the launch's links, or null when there were none.
#pragma once

#include <string>
#include <vector>

#include "platform/shell/app.h"

namespace kestro::shell {

class DeepLinkPlugin final : public Plugin {
 public:
  explicit DeepLinkPlugin(std::vector<std::string> argv,
                          std::vector<std::string> schemes = {"kestro"});
  std::string name() const override { return "deep-link"; }
  Status init(App& app) override;
  Result<json::Value> call(App& app, std::string_view command, const json::Value& args,
                           const CommandScopes& scopes) override;

  // The links among `argv[1..]`.
  static std::vector<std::string> links_in(const std::vector<std::string>& argv,
                                           const std::vector<std::string>& schemes);
  const std::vector<std::string>& current() const { return links_; }

 private:
  std::vector<std::string> links_;
};

}  // namespace kestro::shell
