/*
 * Answers each query from the `OsInfo` held since construction, so nothing is read from the system
 * during a call and the answers stay the same for the plugin's life.
 */
#include "platform/shell/plugins/os_plugin.h"

#include <fmt/format.h>

namespace kestro::shell {

Result<json::Value> OsPlugin::call(App&, std::string_view command, const json::Value&,
                                   const CommandScopes&) {
  if (command == "platform") return json::Value(info_.platform);
  if (command == "os_type") return json::Value(info_.os_type);
  if (command == "family") return json::Value(info_.family);
  if (command == "arch") return json::Value(info_.arch);
  if (command == "version") return json::Value(info_.version);
  if (command == "exe_extension") return json::Value(info_.exe_extension);
  // The locale is optional, and an unknown one answers null.
  if (command == "locale") return info_.locale ? json::Value(*info_.locale) : json::Value();
  if (command == "hostname") return json::Value(info_.hostname);
  return fail(fmt::format("Command plugin:os|{} not found", command));
}

}  // namespace kestro::shell
