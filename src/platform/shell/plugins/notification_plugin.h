// The notification plugin ("plugin:notification|<command>"): "notify" (and its alias "show")
// with {"title", "body"} (or the same inside "options") shows a desktop notification through
// the runtime; a missing notification service rejects with its error text. The desktop asks
// no permission, so "is_permission_granted" answers true and "request_permission" and
// "permission_state" answer "granted".
#pragma once

#include "platform/shell/app.h"

namespace kestro::shell {

class NotificationPlugin final : public Plugin {
 public:
  std::string name() const override { return "notification"; }
  Result<json::Value> call(App& app, std::string_view command, const json::Value& args,
                           const CommandScopes& scopes) override;
};

}  // namespace kestro::shell
