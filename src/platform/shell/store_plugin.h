// The key-value store plugin the page calls ("plugin:store|<command>"). Every call names its
// store file in "path"; the file must be one the call's scope allows ("settings.json"), else
// the call is refused with the ACL text. Commands: load (opens it, null), get (the value or
// null), has, set ("value"), delete, clear, keys, values, entries, length, save, reload.
#pragma once

#include <memory>

#include "platform/shell/app.h"
#include "platform/shell/store/key_value_store.h"

namespace kestro::shell {

class StorePlugin final : public Plugin {
 public:
  explicit StorePlugin(std::shared_ptr<StoreRegistry> stores) : stores_(std::move(stores)) {}
  std::string name() const override { return "store"; }
  Result<json::Value> call(App& app, std::string_view command, const json::Value& args,
                           const CommandScopes& scopes) override;

 private:
  std::shared_ptr<StoreRegistry> stores_;
};

}  // namespace kestro::shell
