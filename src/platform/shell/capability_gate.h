// The shell's command gate backed by the application's capability table: a plugin call is
// carried out only when the table grants its key to the calling window and origin; the
// grant's scopes go to the plugin.
#pragma once

#include <memory>

#include "config/capability_table.h"
#include "platform/shell/app.h"

namespace kestro::shell {

CommandGate capability_gate(std::shared_ptr<const config::CapabilityTable> table);

}  // namespace kestro::shell
