// Key presses on the X display, as a user would type them (XTest): the pointer is moved over
// the given window geometry (x, y, width, height) first, since without a window manager the
// keyboard follows the pointer. False when the display or the geometry is missing.
#pragma once

#include <array>
#include <optional>

namespace kestro::lib::testing {

bool press_tab_then_return_over(const std::optional<std::array<int, 4>>& geometry);

}  // namespace kestro::lib::testing
