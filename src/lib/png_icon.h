// The tray's icon as PNG bytes, made from the configuration's raw RGBA pixels (an 8-bit RGBA
// PNG, zlib-compressed). Pure function; any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace kestro::lib {

// Empty when the pixel count does not match the size.
std::vector<std::uint8_t> encode_rgba_png(std::uint32_t width, std::uint32_t height,
                                          const std::vector<std::uint8_t>& rgba);

}  // namespace kestro::lib
