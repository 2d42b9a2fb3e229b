// The File Provider UI extension: the action view controller `KestroActionViewController`,
// which completes every custom action at once with an empty view, and the process entry that
// registers it and hands the process to the extension main loop.
//
// Everything runs on the main thread; the registration is guarded by a once-flag, so a
// second call does nothing. A missing superclass or a refused class pair stops the process.
#pragma once

#include <string_view>

#include "platform/objc/runtime.h"

namespace kestro::fileprovider_ui {

inline constexpr std::string_view kLogPrefix = "[KestroUI] ";
inline constexpr std::string_view kActionViewControllerClassName = "KestroActionViewController";

// Writes "[KestroUI] " and the message to the console log.
void ui_extension_log(std::string_view message);

void register_action_view_controller_class();
// The registered class, or null before the registration.
const objc::Class* action_view_controller_class();

// Answers the process's exit status.
int ui_extension_main();

}  // namespace kestro::fileprovider_ui
