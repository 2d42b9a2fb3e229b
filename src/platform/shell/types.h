// Plain records of the desktop shell: window settings, menu and tray descriptions, the events
// the runtimes report, and the package information.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestro::shell {

struct PackageInfo {
  std::string name;        // "kestro-desktop"
  std::string version;     // "0.3.3"
  std::string identifier;  // "kestro.desktop"
};

struct WindowConfig {
  std::string label = "main";
  std::string title;
  std::string url = "index.html";  // a path of the embedded assets
  int width = 800;
  int height = 600;
  bool visible = false;
};

// A window icon or tray icon: PNG bytes.
struct Icon {
  std::vector<std::uint8_t> png;
};

// One entry of a menu: an item with an id and a text, or a separator.
struct MenuEntry {
  bool separator = false;
  std::string id;
  std::string text;
  bool enabled = true;
};

enum class MouseButton { kLeft, kRight, kMiddle };
enum class ButtonState { kUp, kDown };

struct TrayIconEvent {
  enum class Kind { kClick, kDoubleClick, kEnter, kMove, kLeave };
  Kind kind = Kind::kClick;
  MouseButton button = MouseButton::kLeft;
  ButtonState state = ButtonState::kUp;
};

struct MenuEvent {
  std::string id;
};

enum class WindowEventKind { kCloseRequested, kFocused, kUnfocused, kDestroyed };

}  // namespace kestro::shell
