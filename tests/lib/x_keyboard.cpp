#include "lib/x_keyboard.h"

// X11's headers define macros (Status, True, None...) that clash with the project's names;
// they stay in this file.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace kestro::lib::testing {

bool press_tab_then_return_over(const std::optional<std::array<int, 4>>& geometry) {
  if (!geometry) return false;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  const auto [x, y, width, height] = *geometry;
  XTestFakeMotionEvent(display, -1, x + width / 2, y + height / 2, CurrentTime);
  for (KeySym key : {KeySym{XK_Tab}, KeySym{XK_Return}}) {
    const KeyCode code = XKeysymToKeycode(display, key);
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
  }
  XFlush(display);
  XCloseDisplay(display);
  return true;
}

}  // namespace kestro::lib::testing
