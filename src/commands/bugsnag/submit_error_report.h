// The command "submit_error_report": the user's description of a problem, sent at once to the
// error-reporting service with a snapshot of the application's state and the recent log lines
// (bugsnag/user_report.h). Nothing is stored; a report whose sending failed is lost.
//
// Errors (the frontend receives the text): the log folder cannot be resolved (the resolver's
// text; logged at ERROR "Failed to resolve app log directory for error report"); the sending
// failed: "Failed to send Bugsnag report" or "Bugsnag API returned <status>: <body>", without
// their causes (logged at ERROR "Failed to submit user error report to Bugsnag"). Success logs
// INFO "User error report submitted to Bugsnag". Target `kestro_desktop_lib::commands::bugsnag`.
//
// Its place in the command table is the `submit_error_report` slot of the shell-supplied
// bodies (commands/interface/shell_commands.h), which the application assembly fills with this
// function. Runs on a command task; no lock is held while it waits for the network.
#pragma once

#include <string>

#include "commands/interface/command_context.h"
#include "core/error/error.h"

namespace kestro::commands {

Status submit_error_report(const CommandContext& context, const std::string& description);

}  // namespace kestro::commands
