// Where a workspace or share folder lies inside the domain's local folder, and showing a path
// in the desktop's file manager.
//
// `open_local_folder` only computes the path (it opens nothing and checks no existence):
// the domain's folder, the organisation folder (the organisation's name, or its domain when
// the name cannot be read; left out when the workspace has no domain), the workspace's name,
// then the folder names down to the wanted folder; for a share linked to a workspace folder,
// the path goes through that folder, otherwise through the share's parent workspace and its
// title. Every name comes from the service, and each must stay one path component: a name
// that is absolute, "." or "..", or holds "/" or NUL, is refused with
// "Invalid folder name from the service: ..." so the path cannot leave the domain's folder.
//
// Log target "kestro_desktop_lib::commands::files". Threads: inline on the main thread.
#pragma once

#include <string>
#include <string_view>

#include "commands/files/folder_walk.h"  // kFilesTarget
#include "commands/interface/command_spec.h"

namespace kestro::commands {

// Success when `name` can stand as one literal path component.
Status check_path_component(std::string_view name);

Result<json::Value> open_local_folder_command(const CommandContext& context,
                                              const CommandArgs& args);
Result<json::Value> reveal_path_command(const CommandContext& context, const CommandArgs& args);

}  // namespace kestro::commands
