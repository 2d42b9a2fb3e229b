/*
 * Reads windows and pixels from an X display and turns them into plain values that need no display
 * afterwards. A rectangle from `find_window` can go to `capture_screen`, whose packed RGB image
 * then serves `count_pixels` and `save_png`. The two functions that talk to the X server each open
 * their own connection, so no state is shared between calls.
 */
#include "support/x_screen/x_screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <bit>
#include <cstdlib>
#include <memory>
#include <string>

namespace kestro::testing {
namespace {

// `unique_ptr` skips its deleter for a null pointer, so `XCloseDisplay` never sees a failed open.
struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayHandle = std::unique_ptr<Display, DisplayCloser>;

DisplayHandle open_display() { return DisplayHandle(XOpenDisplay(nullptr)); }

// Xlib allocates both strings of the hint, and each must be freed separately, also when the class
// does not match.
bool has_class(Display* display, Window window, std::string_view window_class) {
  XClassHint hint{};
  if (XGetClassHint(display, window, &hint) == 0) return false;
  const bool found = hint.res_class != nullptr && window_class == hint.res_class;
  if (hint.res_name != nullptr) XFree(hint.res_name);
  if (hint.res_class != nullptr) XFree(hint.res_class);
  return found;
}

}  // namespace

std::optional<ScreenRect> find_window(std::string_view window_class) {
  DisplayHandle display = open_display();
  if (!display) return std::nullopt;
  Window root = DefaultRootWindow(display.get());
  Window root_out = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  // Lists the root's direct children from the bottom of the stacking order to the top, so of
  // several matching windows the lowest one is found.
  if (XQueryTree(display.get(), root, &root_out, &parent, &children, &count) == 0) {
    return std::nullopt;
  }
  std::optional<ScreenRect> found;
  // A match ends the loop through its condition rather than a return, so the list of children is
  // still freed below.
  for (unsigned int i = 0; i < count && !found; ++i) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display.get(), children[i], &attributes) == 0) continue;
    if (attributes.map_state != IsViewable || attributes.width <= 1 || attributes.height <= 1) {
      continue;
    }
    if (!has_class(display.get(), children[i], window_class)) continue;
    // The position is relative to the parent, which is the root window here, so it is already in
    // screen coordinates.
    found = ScreenRect{attributes.x, attributes.y, attributes.width, attributes.height};
  }
  if (children != nullptr) XFree(children);
  return found;
}

std::optional<ScreenImage> capture_screen(const ScreenRect& rect) {
  DisplayHandle display = open_display();
  if (!display || rect.width <= 0 || rect.height <= 0) return std::nullopt;
  XImage* image = XGetImage(display.get(), DefaultRootWindow(display.get()), rect.x, rect.y,
                            static_cast<unsigned>(rect.width), static_cast<unsigned>(rect.height),
                            AllPlanes, ZPixmap);
  if (image == nullptr) return std::nullopt;
  ScreenImage out;
  out.width = rect.width;
  out.height = rect.height;
  // The cast makes the whole product `size_t`: 1920 x 1080 x 3 reserves 6220800 bytes.
  out.rgb.reserve(static_cast<std::size_t>(rect.width) * rect.height * 3);
  for (int y = 0; y < rect.height; ++y) {
    for (int x = 0; x < rect.width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      // The image's masks say where each channel lies, so the output is red, green, blue whatever
      // the order within a pixel. With pixel 0x336699 and green mask 0x00FF00, the masked value
      // 0x006600 shifted by 8 gives 0x66.
      for (const unsigned long mask : {image->red_mask, image->green_mask, image->blue_mask}) {
        out.rgb.push_back(static_cast<unsigned char>((pixel & mask) >> std::countr_zero(mask)));
      }
    }
  }
  // Frees the pixel data together with the structure.
  XDestroyImage(image);
  return out;
}

std::size_t count_pixels(const ScreenImage& image, unsigned char red, unsigned char green,
                         unsigned char blue, int tolerance) {
  std::size_t count = 0;
  // The bound leaves out an incomplete last triple, and an empty image counts 0.
  for (std::size_t i = 0; i + 2 < image.rgb.size(); i += 3) {
    // The bytes are promoted to int, so the difference may be negative before `abs`. The tolerance
    // is inclusive: 200 with 8 accepts 192 to 208.
    if (std::abs(image.rgb[i] - red) <= tolerance &&
        std::abs(image.rgb[i + 1] - green) <= tolerance &&
        std::abs(image.rgb[i + 2] - blue) <= tolerance) {
      ++count;
    }
  }
  return count;
}

bool save_png(const ScreenImage& image, const std::filesystem::path& file) {
  if (image.width <= 0 || image.height <= 0) return false;
  std::error_code ignored;  // a missing folder shows as the save's failure below
  std::filesystem::create_directories(file.parent_path(), ignored);
  // The pixbuf borrows the image's bytes without copying or freeing them, so `image` must live
  // until the unref below. Rows are packed, hence the stride of width * 3, and `rgb` must hold
  // height such rows.
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_data(image.rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, image.width,
                               image.height, image.width * 3, nullptr, nullptr);
  if (pixbuf == nullptr) return false;
  GError* error = nullptr;
  const gboolean saved =
      gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, "compression", "9", nullptr);
  if (error != nullptr) g_error_free(error);
  g_object_unref(pixbuf);
  return saved != FALSE;
}

}  // namespace kestro::testing
