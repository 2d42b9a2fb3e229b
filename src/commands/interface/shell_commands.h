// The bodies of the commands that the application assembly owns (the update check, its last
// outcome and the install, the user's error report). The assembly fills them and hands them to the
// shell as managed state before the window is shown:
//
//   app.manage(std::make_shared<commands::ShellCommandBodies>(bodies));
//
// A slot left empty (or no record managed) rejects its command with
// "<command> is not available". The functions run on command tasks, possibly several at once.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "commands/interface/command_context.h"
#include "commands/updater/update_check_state.h"
#include "commands/updater/update_info.h"
#include "core/error/error.h"

namespace kestro::commands {

struct ShellCommandBodies {
  // An available update, or none.
  std::function<Result<std::optional<UpdateInfo>>(const CommandContext&)> check_for_update;
  std::function<Status(const CommandContext&)> install_update;
  // The outcome of the last update check that ended, or none before the first.
  std::function<std::optional<UpdateCheckState>(const CommandContext&)> update_check_state;
  std::function<Status(const CommandContext&, const std::string& description)> submit_error_report;
};

}  // namespace kestro::commands
