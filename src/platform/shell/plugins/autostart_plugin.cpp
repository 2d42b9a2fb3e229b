/*
 * Maps the page's commands onto the held `Autostart`: turning the entry on or off answers null,
 * the query answers a boolean, and a failed operation ends the call with its own error instead.
 */
#include "platform/shell/plugins/autostart_plugin.h"

#include <fmt/format.h>

namespace kestro::shell {

Result<json::Value> AutostartPlugin::call(App&, std::string_view command, const json::Value&,
                                          const CommandScopes&) {
  if (command == "enable") {
    KESTRO_TRY(autostart_.enable());
    return json::Value();
  }
  if (command == "disable") {
    KESTRO_TRY(autostart_.disable());
    return json::Value();
  }
  if (command == "is_enabled") {
    KESTRO_ASSIGN_OR_RETURN(const bool enabled, autostart_.is_enabled());
    return json::Value(enabled);
  }
  return fail(fmt::format("Command plugin:autostart|{} not found", command));
}

}  // namespace kestro::shell
