#include "platform/shell/plugins/opener_plugin.h"

#include <fmt/format.h>

#include "config/capability_scopes.h"

namespace kestro::shell {

Result<json::Value> OpenerPlugin::call(App& app, std::string_view command, const json::Value& args,
                                       const CommandScopes& scopes) {
  const std::string key = fmt::format("plugin:opener|{}", command);
  if (command == "open_url") {
    const json::Value* url = args.find("url");
    if (url == nullptr || !url->is_string()) return fail(fmt::format("{}: missing \"url\"", key));
    if (const json::Value* with = args.find("with"); with != nullptr && !with->is_null()) {
      return fail(fmt::format("{}: opening with a chosen program is not offered", key));
    }
    KESTRO_TRY(config::check_opener_url(config::CommandAccess{key, scopes.allow, scopes.deny},
                                        url->as_string()));
    KESTRO_TRY(app.runtime().open_url(url->as_string()));
    return json::Value();
  }
  if (command == "reveal_item_in_dir") {
    const json::Value* path = args.find("path");
    if (path == nullptr || !path->is_string())
      return fail(fmt::format("{}: missing \"path\"", key));
    const std::filesystem::path target(path->as_string());
    if (!target.is_absolute()) return fail(fmt::format("{}: the path must be absolute", key));
    KESTRO_TRY(app.runtime().reveal_path(target));
    return json::Value();
  }
  return fail(fmt::format("Command {} not found", key));
}

}  // namespace kestro::shell
