// The launch-at-login plugin ("plugin:autostart|enable", "disable", "is_enabled") over the
// XDG autostart entry of desktop_entries.h.
#pragma once

#include "platform/shell/app.h"
#include "platform/shell/desktop_entries.h"

namespace kestro::shell {

class AutostartPlugin final : public Plugin {
 public:
  explicit AutostartPlugin(Autostart autostart) : autostart_(std::move(autostart)) {}
  std::string name() const override { return "autostart"; }
  Result<json::Value> call(App& app, std::string_view command, const json::Value& args,
                           const CommandScopes& scopes) override;
  const Autostart& autostart() const { return autostart_; }

 private:
  Autostart autostart_;
};

}  // namespace kestro::shell
