// The frontend's command dispatcher: the shell's invoke handler.
//
//   AppBuilder(runtime, package).invoke_handler(commands::dispatch_command) ...
//   app.manage(std::make_shared<app::AppHandle>(handle));           // before the window shows
//   app.manage(std::make_shared<commands::ShellCommandBodies>(...)); // update, error report
//
// `dispatch_command` answers false for a name that is not one of the 35 (the shell then
// rejects the call with "Command <name> not found") and true otherwise; the call is then
// answered exactly once, by an argument error, by the missing application state, or by the
// body. Inline commands run to completion on the calling thread (the main thread); task
// commands run on a detached task of the application handle (counted in `tasks()`), which
// decodes the arguments, runs the body and answers; nothing cancels them.
//
// A body's value resolves the call with its JSON form ("nothing" as null); a body's error
// rejects it with its message as a JSON string. The dispatcher keeps no state.
#pragma once

#include "platform/shell/app.h"

namespace kestro::commands {

bool dispatch_command(shell::App& app, shell::Invocation invocation);

}  // namespace kestro::commands
