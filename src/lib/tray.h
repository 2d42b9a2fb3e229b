// The tray icon, its menu ("Show", a separator, "Quit") and the main window's show-and-focus
// step.
//
// A left click on the icon (reported on release) and the menu's "Show" bring the window
// "main" forward; "Quit" ends the application: every timer is cancelled and the registry
// emptied, the application's shutdown token is cancelled, and the shell is asked to end its
// loop with status 0 (`run` then waits a few seconds for the background tasks). The menu
// opens on the platform's secondary click (the menu-on-left-click setting is off).
//
// Log target "kestro_desktop_lib". Threads: the main thread (the shell calls the handlers
// there). Failure: `build_tray` answers the shell's error for a menu or tray that cannot be
// made, and an error when the application has no default window icon.
#pragma once

#include <string_view>

#include "core/error/error.h"
#include "platform/shell/app.h"

namespace kestro::lib {

inline constexpr std::string_view kLibTarget = "kestro_desktop_lib";
inline constexpr std::string_view kMainWindow = "main";

Result<shell::MenuEntry> make_tray_menu_item(std::string_view id, std::string_view text);
Status build_tray(shell::App& app);

void on_tray_icon_event(shell::App& app, const shell::TrayIconEvent& event);
void on_tray_menu_event(shell::App& app, const shell::MenuEvent& event);

// Shows the window "main" and then gives it the focus (also when showing failed); each failure
// is logged at ERROR with its text and the field `error`. No window: nothing happens.
void show_main_window(const shell::App& app, std::string_view show_failed,
                      std::string_view focus_failed);

// The orderly end: timers cancelled, the shutdown token cancelled, the loop asked to end with 0.
void quit_application(const shell::App& app);

}  // namespace kestro::lib
