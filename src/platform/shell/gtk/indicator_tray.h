// The tray icon and its menu as an Ayatana AppIndicator (the StatusNotifierItem protocol).
//
// The protocol has no click event for the icon: a click opens the menu. So the program's window
// is reached through the menu: the menu's first enabled item is also the indicator's
// secondary-activate target (a middle click on the icon chooses it), and for the program that
// item is "Show". Without a tray host (no StatusNotifierWatcher on the session bus, or no bus)
// the indicator stays unconnected and shows nothing; nothing fails.
//
// The icon's PNG is written into a private folder (0700) under the runtime folder, removed
// with the tray. Main thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/error/error.h"
#include "platform/shell/runtime.h"

namespace kestro::shell::gtk {

class IndicatorTray {
 public:
  using MenuHandler = std::function<void(const std::string& id)>;

  static Result<std::unique_ptr<IndicatorTray>> create(const std::string& app_id,
                                                       const std::string& title,
                                                       const TrayConfig& config,
                                                       MenuHandler on_menu);
  ~IndicatorTray();
  IndicatorTray(const IndicatorTray&) = delete;
  IndicatorTray& operator=(const IndicatorTray&) = delete;

  bool connected() const;
  // Chooses the item `id` as a click in the menu does (for tests); false when there is none.
  bool activate(const std::string& id);

  struct Parts;

 private:
  IndicatorTray() = default;
  std::unique_ptr<Parts> parts_;
  std::filesystem::path icon_dir_;
  MenuHandler on_menu_;
};

}  // namespace kestro::shell::gtk
