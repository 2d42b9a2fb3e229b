/*
 * Splits a key such as "plugin:store|get" into "store" and "get", asks the capability table about
 * that pair for the calling window and origin, and returns the granted scopes or the table's
 * error. The gate shares ownership of the table, so it can outlive its creator.
 */
#include "platform/shell/capability_gate.h"

#include <string>

namespace kestro::shell {

CommandGate capability_gate(std::shared_ptr<const config::CapabilityTable> table) {
  return [table = std::move(table)](std::string_view key, std::string_view window,
                                    bool local_origin) -> Result<CommandScopes> {
    constexpr std::string_view kPrefix = "plugin:";
    const auto bar = key.find('|');
    // A key lacking the prefix or the bar is refused without consulting the table.
    if (!key.starts_with(kPrefix) || bar == std::string_view::npos) {
      return fail(config::not_allowed_by_acl(key));
    }
    const config::CallSite site{
        window, window,
        local_origin ? config::ContentOrigin::kLocal : config::ContentOrigin::kRemote};
    KESTRO_ASSIGN_OR_RETURN(auto access,
                            table->authorize(key.substr(kPrefix.size(), bar - kPrefix.size()),
                                             key.substr(bar + 1), site));
    return CommandScopes{std::move(access.allow), std::move(access.deny)};
  };
}

}  // namespace kestro::shell
