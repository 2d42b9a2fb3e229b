/*
 * Carries one frontend call from its name to its answer. dispatch_command finds the table row and
 * the application handle, then calls run_command directly or from a spawned task; run_command
 * decodes, runs the body and answers through the invocation's responder. Each path that returns
 * true must answer once, and the path that returns false must not answer.
 */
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

void run_command(const CommandSpec& entry, const CommandContext& context,
                 const shell::Invocation& invocation) {
  const shell::Responder& responder = invocation.responder;
  // Decoding precedes the check for a missing body, so bad arguments are reported first even for a
  // command that has none.
  Result<CommandArgs> args = decode_args(entry.name, entry.args, invocation.args);
  if (!args) {
    responder.reject(json::Value(args.error().message()));
    return;
  }
  if (entry.body == nullptr) {
    responder.reject(json::Value(fmt::format("{} is not available", entry.name)));
    return;
  }
  // Calling the lambda at once folds a returned error and a thrown exception into one Result. The
  // responder is used outside the try block, so an exception raised while answering cannot lead to
  // a second answer.
  Result<json::Value> answer = [&]() -> Result<json::Value> {
    try {
      return entry.body(context, *args);
    } catch (const std::exception& e) {
      // A body is not meant to throw; the frontend still gets an answer.
      KESTRO_LOG_ERROR(kTarget, "Command failed unexpectedly", log::field("command", entry.name),
                       log::field("error", e.what()));
      return fail(fmt::format("{} failed: {}", entry.name, e.what()));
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
  const CommandSpec* entry = find_command(invocation.command);
  if (entry == nullptr) return false;

  const std::shared_ptr<app::AppHandle> handle = app.state<app::AppHandle>();
  if (!handle) {
    invocation.responder.reject(json::Value(fmt::format(
        "state not managed for parameter `state` of command `{}`: the application state must "
        "be registered before commands are called",
        entry->name)));
    return true;
  }
  CommandContext context{app, *handle};
  if (entry->runs == Runs::kInline) {
    run_command(*entry, context, invocation);
    return true;
  }
  // Copied before the invocation is moved into the task, because a failed spawn must still be
  // answered from here.
  const shell::Responder responder = invocation.responder;
  Status spawned = handle->tasks().spawn(
      fmt::format("command {}", entry->name),
      [entry, context = std::move(context), invocation = std::move(invocation)] {
        run_command(*entry, context, invocation);
      });
  if (!spawned) responder.reject(json::Value(spawned.error().message()));
  return true;
}

}  // namespace kestro::commands
