// What the X display shows, for tests that look at other programs' windows under Xvfb (the
// file manager): a top-level window found by its class, the pixels of a part of the screen,
// and a small PNG of them.
//
// Every function opens the display named by DISPLAY for its own call and answers none when
// there is no display. Any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace kestro::testing {

struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct ScreenImage {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb;  // rows of width * 3 bytes
};

// The first mapped top-level window larger than 1 x 1 whose WM_CLASS class is `window_class`
// ("org.gnome.Nautilus"), in screen coordinates.
std::optional<ScreenRect> find_window(std::string_view window_class);

std::optional<ScreenImage> capture_screen(const ScreenRect& rect);

// How many pixels are within `tolerance` of the colour in each channel.
std::size_t count_pixels(const ScreenImage& image, unsigned char red, unsigned char green,
                         unsigned char blue, int tolerance = 8);

// A PNG at the highest compression; false when it cannot be written.
bool save_png(const ScreenImage& image, const std::filesystem::path& file);

}  // namespace kestro::testing
