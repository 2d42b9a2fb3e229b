// The dialog plugin ("plugin:dialog|<command>"), shown by the runtime (GTK dialogs in the
// program, recorded by the mock):
//   message {"title"?, "message"}       → null, once the user closed it
//   ask, confirm {"title"?, "message"}  → true for OK, false for Cancel
//   open {"directory": true, "title"?}  → the chosen folder's path, or null when cancelled
// Picking files ("open" without "directory") and "save" are not offered on this build and
// reject with a text saying so.
#pragma once

#include "platform/shell/app.h"

namespace kestro::shell {

class DialogPlugin final : public Plugin {
 public:
  std::string name() const override { return "dialog"; }
  Result<json::Value> call(App& app, std::string_view command, const json::Value& args,
                           const CommandScopes& scopes) override;
};

}  // namespace kestro::shell
