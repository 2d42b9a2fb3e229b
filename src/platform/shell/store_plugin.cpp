/*
 * Carries out the page's store commands. Each call names its store by "path", is checked against
 * the command's scopes, and only then opens the store through the shared registry and runs the
 * command on it. Changes stay in memory until "save".
 */
#include "platform/shell/store_plugin.h"

#include <fmt/format.h>

#include "config/capability_scopes.h"

namespace kestro::shell {

Result<json::Value> StorePlugin::call(App&, std::string_view command, const json::Value& args,
                                      const CommandScopes& scopes) {
  const std::string key_name = fmt::format("plugin:store|{}", command);
  const json::Value* path = args.find("path");
  if (path == nullptr || !path->is_string())
    return fail(fmt::format("{}: missing \"path\"", key_name));
  // Has to come before the opening, so that a path outside the scopes never reaches the registry
  // or the disk.
  KESTRO_TRY(config::check_store_path(config::CommandAccess{key_name, scopes.allow, scopes.deny},
                                      path->as_string()));
  KESTRO_ASSIGN_OR_RETURN(auto store, stores_->open(path->as_string()));
  const json::Value* key = args.find("key");
  // Called only by the commands that use a key, so "keys" or "save" work without one.
  const auto need_key = [&]() -> Result<std::string> {
    if (key == nullptr || !key->is_string())
      return fail(fmt::format("{}: missing \"key\"", key_name));
    return key->as_string();
  };
  if (command == "load" || command == "reload") return json::Value();
  if (command == "get") {
    KESTRO_ASSIGN_OR_RETURN(const std::string k, need_key());
    // A missing key answers a default value, not an error; "has" tells the two cases apart.
    return store->get(k).value_or(json::Value());
  }
  if (command == "has") {
    KESTRO_ASSIGN_OR_RETURN(const std::string k, need_key());
    return json::Value(store->get(k).has_value());
  }
  if (command == "set") {
    KESTRO_ASSIGN_OR_RETURN(const std::string k, need_key());
    const json::Value* value = args.find("value");
    // Without "value" a default one is stored, so the key exists afterwards and "has" answers
    // true.
    store->set(k, value != nullptr ? *value : json::Value());
    return json::Value();
  }
  if (command == "delete") {
    KESTRO_ASSIGN_OR_RETURN(const std::string k, need_key());
    return json::Value(store->erase(k));
  }
  if (command == "clear" || command == "reset") {
    // keys() returns a copy, so erasing during the walk is fine. Going key by key lets listeners
    // hear of each removal.
    for (const std::string& k : store->keys()) store->erase(k);
    return json::Value();
  }
  if (command == "keys" || command == "values" || command == "entries" || command == "length") {
    json::Value out = json::Value::array();
    const auto keys = store->keys();
    if (command == "length") return json::Value(static_cast<std::uint64_t>(keys.size()));
    for (const std::string& k : keys) {
      if (command == "keys") {
        out.push(k);
      } else if (command == "values") {
        out.push(store->get(k).value_or(json::Value()));
      } else {
        json::Value pair = json::Value::array();
        pair.push(k);
        // Each value is fetched under its own lock; a key erased by another thread since keys()
        // was read appears with a default value.
        pair.push(store->get(k).value_or(json::Value()));
        out.push(std::move(pair));
      }
    }
    return out;
  }
  if (command == "save") {
    KESTRO_TRY(store->save());
    return json::Value();
  }
  return fail(fmt::format("Command {} not found", key_name));
}

}  // namespace kestro::shell
