// The opener plugin ("plugin:opener|<command>"):
//   open_url {"url"}             → opens the URL with the desktop's handler, when the call's
//                                  scope allows it (mail, telephone and web addresses for the
//                                  program's page); anything else is refused with
//                                  "url not allowed on the configured scope: <url>"
//   reveal_item_in_dir {"path"}  → opens the folder holding an absolute path
// Choosing the program to open with ("with") is not offered and is refused.
#pragma once

#include "platform/shell/app.h"

namespace kestro::shell {

class OpenerPlugin final : public Plugin {
 public:
  std::string name() const override { return "opener"; }
  Result<json::Value> call(App& app, std::string_view command, const json::Value& args,
                           const CommandScopes& scopes) override;
};

}  // namespace kestro::shell
