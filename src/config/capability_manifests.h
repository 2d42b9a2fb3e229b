// The shell's permission manifests: for each core group and plugin, an allowing and a
// denying permission per command ("allow-fetch-cancel", "deny-fetch-cancel") and its
// "default" set. Internal to the capability table; built afresh on each call.
#pragma once

#include <vector>

#include "config/capability_table.h"

namespace kestro::config {

std::vector<PermissionManifest> shell_permission_manifests();

// The group or plugin a manifest's commands are keyed under: "core:window" → "window",
// "store" → "store".
std::string_view manifest_group(std::string_view manifest);

}  // namespace kestro::config
