/*
 * Builds the tray and carries out what its icon and menu ask for. `build_tray` hands the shell two
 * handlers, which compare the event with the click or entry id they know and pass on to
 * `show_main_window` or `quit_application`. Nothing is kept here between events: the window, the
 * timers and the shutdown token are looked up through the shell's application object each time.
 */
#include "lib/tray.h"

#include <memory>

#include "app/app_handle.h"
#include "core/log/log.h"
#include "state/app_state.h"

namespace kestro::lib {

// The id is what `on_tray_menu_event` later compares, so an entry without one could not be told
// apart when clicked.
Result<shell::MenuEntry> make_tray_menu_item(std::string_view id, std::string_view text) {
  if (id.empty() || text.empty()) return fail("A menu item needs an id and a text");
  return shell::MenuEntry{
      .separator = false, .id = std::string(id), .text = std::string(text), .enabled = true};
}

Status build_tray(shell::App& app) {
  KESTRO_ASSIGN_OR_RETURN(shell::MenuEntry show, make_tray_menu_item("show", "Show"));
  // Filled in by hand, because a separator has neither id nor text and `make_tray_menu_item` would
  // refuse it.
  shell::MenuEntry separator;
  separator.separator = true;
  KESTRO_ASSIGN_OR_RETURN(shell::MenuEntry quit, make_tray_menu_item("quit", "Quit"));
  std::optional<shell::Icon> icon = app.default_window_icon();
  // Everything that can fail is settled before `create_tray`, so an early return leaves no
  // half-made tray behind.
  if (!icon) return fail("The application has no default window icon for the tray");
  shell::Tray tray;
  tray.icon = std::move(*icon);
  tray.menu = {std::move(show), separator, std::move(quit)};
  tray.show_menu_on_left_click = false;
  tray.on_menu_event = on_tray_menu_event;
  tray.on_tray_icon_event = on_tray_icon_event;
  return app.create_tray(std::move(tray));
}

void show_main_window(const shell::App& app, std::string_view show_failed,
                      std::string_view focus_failed) {
  const std::optional<shell::Window> window = app.window(kMainWindow);
  if (!window) return;
  if (Status shown = window->show(); !shown) {
    KESTRO_LOG_ERROR(kLibTarget, show_failed, log::field("error", shown.error()));
  }
  if (Status focused = window->set_focus(); !focused) {
    KESTRO_LOG_ERROR(kLibTarget, focus_failed, log::field("error", focused.error()));
  }
}

void on_tray_icon_event(shell::App& app, const shell::TrayIconEvent& event) {
  // Press and release are separate button states; acting on the release alone keeps one click from
  // raising the window twice.
  if (event.kind != shell::TrayIconEvent::Kind::kClick ||
      event.button != shell::MouseButton::kLeft || event.state != shell::ButtonState::kUp) {
    return;
  }
  KESTRO_LOG_DEBUG(kLibTarget, "Tray icon: Left click");
  show_main_window(app, "Failed to show window from tray click",
                   "Failed to focus window from tray click");
}

// Managed state that was not registered is skipped, so the exit request is made even when set-up
// stopped half-way. Timers and token go first, so that background work is already told to end when
// the loop is asked to stop.
void quit_application(const shell::App& app) {
  if (const auto state = app.state<state::AppState>()) state->stop_all_timers();
  if (const auto handle = app.state<app::AppHandle>()) handle->shutdown_token().cancel();
  app.request_exit(0);
}

void on_tray_menu_event(shell::App& app, const shell::MenuEvent& event) {
  // The ids must match those given in `build_tray`; a renamed entry would fall through to the
  // debug line and do nothing.
  if (event.id == "show") {
    KESTRO_LOG_DEBUG(kLibTarget, "Tray menu: Show clicked");
    show_main_window(app, "Failed to show window from tray", "Failed to focus window from tray");
  } else if (event.id == "quit") {
    KESTRO_LOG_INFO(kLibTarget, "Tray menu: Quit clicked, shutting down");
    quit_application(app);
  } else {
    KESTRO_LOG_DEBUG(kLibTarget, "Unhandled tray menu item", log::field("menu_id", event.id));
  }
}

}  // namespace kestro::lib
