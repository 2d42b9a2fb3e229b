// The opener plugin ("plugin:opener|<command>"):
//   open_url {"url"}             → opens the URL with the desktop's handler, when the call's
//                                  scope allows it (mail, telephone and web addresses for the
//                                  program's page); anything else is refused with
//                                  "url not allowed on the configured scope: <url>"
//   reveal_item_in_dir {"path"}  → opens the folder holding an absolute path
// Choosing the program to open with ("with") is not offered and is refused. The handler runs
// off the main loop; the page's call is answered (null, or the handler's failure) once it
// ended.
#pragma once

#include "platform/shell/app.h"

namespace kestro::shell {

class OpenerPlugin final : public Plugin {
 public:
  std::string name() const override { return "opener"; }
  Result<json::Value> call(App& app, std::string_view command, const json::Value& args,
                           const CommandScopes& scopes) override;
  bool call_async(App& app, std::string_view command, const json::Value& args,
                  const CommandScopes& scopes, const Responder& responder) override;
};

}  // namespace kestro::shell
