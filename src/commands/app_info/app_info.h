// The settings page's small commands: the saved log level and changing it, the log folder, the
// web application's address, an organisation's settings page and the running version.
//
// `set_log_level` takes only "trace", "debug", "info", "warn" or "error" as written; it applies
// the level to the running file filter first and then saves {"level": name} under "log_level"
// of "settings.json" (a failed save leaves the new level in force). `get_log_level` answers the
// saved name as saved, or "info" when nothing is saved.
//
// `get_org_settings_url` answers "https://<domain>.<web domain>/settings/organization". A
// domain that is not made of DNS labels (letters, digits and "-" between dots) is
// percent-encoded, so that no text from the service can move the address off the host part.
//
// All of them run on the main thread and talk to no service.
#pragma once

#include <string>
#include <string_view>

#include "commands/interface/command_spec.h"

namespace kestro::commands {

inline constexpr std::string_view kDefaultLogLevel = "info";

// The address of the organisation's settings page in the web application.
std::string org_settings_url(std::string_view domain);

Result<json::Value> get_log_level_command(const CommandContext& context, const CommandArgs&);
Result<json::Value> set_log_level_command(const CommandContext& context, const CommandArgs& args);
Result<json::Value> get_log_directory_command(const CommandContext& context, const CommandArgs&);
Result<json::Value> get_home_url_command(const CommandContext& context, const CommandArgs&);
Result<json::Value> get_org_settings_url_command(const CommandContext& context,
                                                 const CommandArgs& args);
Result<json::Value> get_current_version_command(const CommandContext& context, const CommandArgs&);

}  // namespace kestro::commands
