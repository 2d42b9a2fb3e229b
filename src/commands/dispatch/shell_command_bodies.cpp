/*
 * Adapts the bodies supplied by the application to the signature the command table needs. Each
 * function fetches the slots from the shell's state, fails with "<command> is not available" when
 * the state or its slot is missing, and otherwise turns the slot's result into JSON.
 */
#include "commands/dispatch/shell_command_bodies.h"

#include <memory>

#include "commands/interface/shell_commands.h"
#include "core/json/json.h"

namespace kestro::commands {
namespace {

// Looked up anew for each call, and null when nothing was registered. The caller's shared pointer
// keeps the slots alive while the body runs.
std::shared_ptr<ShellCommandBodies> bodies(const CommandContext& context) {
  return context.shell.state<ShellCommandBodies>();
}

}  // namespace

Result<json::Value> check_for_update_command(const CommandContext& context,
                                             const CommandArgs& /*args*/) {
  const auto slots = bodies(context);
  if (!slots || !slots->check_for_update) return fail("check_for_update is not available");
  KESTRO_ASSIGN_OR_RETURN(std::optional<UpdateInfo> update, slots->check_for_update(context));
  return json::to_value(update);
}

Result<json::Value> get_update_check_state_command(const CommandContext& context,
                                                   const CommandArgs& /*args*/) {
  const auto slots = bodies(context);
  if (!slots || !slots->update_check_state) {
    return fail("get_update_check_state is not available");
  }
  // This slot's result is converted directly, with no error to pass on, so a missing slot is the
  // only failure reported here.
  return json::to_value(slots->update_check_state(context));
}

Result<json::Value> install_update_command(const CommandContext& context,
                                           const CommandArgs& /*args*/) {
  const auto slots = bodies(context);
  if (!slots || !slots->install_update) return fail("install_update is not available");
  KESTRO_TRY(slots->install_update(context));
  return json::Value(nullptr);
}

Result<json::Value> submit_error_report_command(const CommandContext& context,
                                                const CommandArgs& args) {
  const auto slots = bodies(context);
  if (!slots || !slots->submit_error_report) return fail("submit_error_report is not available");
  // Index 0 is the description, the only entry of the row's argument list.
  KESTRO_TRY(slots->submit_error_report(context, args.text(0)));
  return json::Value(nullptr);
}

}  // namespace kestro::commands
