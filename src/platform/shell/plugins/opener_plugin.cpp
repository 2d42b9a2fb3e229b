/*
 * Checks the page's requests to open a URL or reveal a path and hands accepted ones to the runtime
 * with a callback that answers later. The commands are served in `call_async` because the outcome
 * is known only after the method has returned; refusals are answered at once.
 */
#include "platform/shell/plugins/opener_plugin.h"

#include <fmt/format.h>

#include "config/capability_scopes.h"

namespace kestro::shell {
namespace {

// The page's answer once the handler ended: null, or the failure's text.
OpenDone answer_with(const Responder& responder) {
  // The responder is captured by copy, since the callback can run after the call has returned and
  // on another thread.
  return [responder](Status status) {
    if (status) {
      responder.resolve(json::Value());
    } else {
      responder.reject(json::Value(status.error().message()));
    }
  };
}

}  // namespace

Result<json::Value> OpenerPlugin::call(App&, std::string_view command, const json::Value&,
                                       const CommandScopes&) {
  return fail(fmt::format("Command plugin:opener|{} not found", command));
}

bool OpenerPlugin::call_async(App& app, std::string_view command, const json::Value& args,
                              const CommandScopes& scopes, const Responder& responder) {
  const std::string key = fmt::format("plugin:opener|{}", command);
  // Refusing still returns true: the command was recognised and has its answer.
  const auto refuse = [&](std::string text) {
    responder.reject(json::Value(std::move(text)));
    return true;
  };
  if (command == "open_url") {
    const json::Value* url = args.find("url");
    if (url == nullptr || !url->is_string()) return refuse(fmt::format("{}: missing \"url\"", key));
    // A null "with" counts as absent.
    if (const json::Value* with = args.find("with"); with != nullptr && !with->is_null()) {
      return refuse(fmt::format("{}: opening with a chosen program is not offered", key));
    }
    // `key` names the command whose scope is checked, here "plugin:opener|open_url".
    if (Status allowed = config::check_opener_url(
            config::CommandAccess{key, scopes.allow, scopes.deny}, url->as_string());
        !allowed) {
      return refuse(allowed.error().message());
    }
    app.runtime().open_url(url->as_string(), answer_with(responder));
    return true;
  }
  if (command == "reveal_item_in_dir") {
    const json::Value* path = args.find("path");
    if (path == nullptr || !path->is_string())
      return refuse(fmt::format("{}: missing \"path\"", key));
    const std::filesystem::path target(path->as_string());
    // A relative path would depend on the program's working directory.
    if (!target.is_absolute()) return refuse(fmt::format("{}: the path must be absolute", key));
    app.runtime().reveal_path(target, answer_with(responder));
    return true;
  }
  // Unknown commands are left unanswered here.
  return false;
}

}  // namespace kestro::shell
