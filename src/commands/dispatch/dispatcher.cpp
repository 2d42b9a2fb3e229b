#include "commands/dispatch/dispatcher.h"

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "commands/dispatch/command_table.h"
#include "core/log/log.h"

namespace kestro::commands {
namespace {

constexpr const char* kTarget = "kestro_desktop_lib::commands";

void run_command(const CommandSpec& spec, const CommandContext& context,
                 const shell::Invocation& invocation) {
  const shell::Responder& responder = invocation.responder;
  Result<CommandArgs> args = decode_args(spec.name, spec.args, invocation.args);
  if (!args) {
    responder.reject(json::Value(args.error().message()));
    return;
  }
  if (spec.body == nullptr) {
    responder.reject(json::Value(fmt::format("{} is not available", spec.name)));
    return;
  }
  Result<json::Value> answer = [&]() -> Result<json::Value> {
    try {
      return spec.body(context, *args);
    } catch (const std::exception& e) {
      // A body is not meant to throw; the frontend still gets an answer.
      KESTRO_LOG_ERROR(kTarget, "Command failed unexpectedly", log::field("command", spec.name),
                       log::field("error", e.what()));
      return fail(fmt::format("{} failed: {}", spec.name, e.what()));
    }
  }();
  if (answer) {
    responder.resolve(*answer);
  } else {
    responder.reject(json::Value(answer.error().message()));
  }
}

}  // namespace

bool dispatch_command(shell::App& app, shell::Invocation invocation) {
  const CommandSpec* spec = find_command(invocation.command);
  if (spec == nullptr) return false;

  const std::shared_ptr<app::AppHandle> handle = app.state<app::AppHandle>();
  if (!handle) {
    invocation.responder.reject(json::Value(fmt::format(
        "state not managed for parameter `state` of command `{}`: the application state must "
        "be registered before commands are called",
        spec->name)));
    return true;
  }
  CommandContext context{app, *handle};
  if (spec->runs == Runs::kInline) {
    run_command(*spec, context, invocation);
    return true;
  }
  const shell::Responder responder = invocation.responder;
  Status spawned = handle->tasks().spawn(
      fmt::format("command {}", spec->name),
      [spec, context = std::move(context), invocation = std::move(invocation)] {
        run_command(*spec, context, invocation);
      });
  if (!spawned) responder.reject(json::Value(spawned.error().message()));
  return true;
}

}  // namespace kestro::commands
