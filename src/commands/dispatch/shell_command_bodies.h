// The table's bodies of the commands whose work the application assembly supplies through
// `ShellCommandBodies` (interface/shell_commands.h).
#pragma once

#include "commands/interface/command_spec.h"

namespace kestro::commands {

Result<json::Value> check_for_update_command(const CommandContext& context,
                                             const CommandArgs& args);
Result<json::Value> get_update_check_state_command(const CommandContext& context,
                                                   const CommandArgs& args);
Result<json::Value> install_update_command(const CommandContext& context, const CommandArgs& args);
Result<json::Value> submit_error_report_command(const CommandContext& context,
                                                const CommandArgs& args);

}  // namespace kestro::commands
