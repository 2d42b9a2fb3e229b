// One entry of the command table: the name the frontend invokes, the frontend arguments, the
// kind of answer, the value type (for the type descriptions), where the body runs, and the
// body.
//
// A body answers a JSON value (written in the wire form of its type; JSON null for nothing)
// or an error whose message is the text the call is rejected with. A plain-value command's
// body never fails. Constant data; any thread.
#pragma once

#include <span>
#include <string_view>

#include "commands/interface/command_args.h"
#include "commands/interface/command_context.h"
#include "commands/interface/type_expr.h"
#include "core/error/error.h"
#include "core/json/value.h"

namespace kestro::commands {

// Inline: on the thread that delivered the call (the main thread). Task: on a task of the
// application's own, so the main thread never waits for the network.
enum class Runs { kInline, kTask };
enum class AnswerKind { kPlain, kValueOrError };

using CommandBody = Result<json::Value> (*)(const CommandContext&, const CommandArgs&);

struct CommandSpec {
  std::string_view name;
  std::span<const ArgSpec> args;
  AnswerKind answer = AnswerKind::kValueOrError;
  TypeExpr value;  // the success value's type
  Runs runs = Runs::kInline;
  CommandBody body = nullptr;
};

}  // namespace kestro::commands
