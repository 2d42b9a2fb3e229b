// The pixels of resources/icons/32x32.png, decoded when the program is built
// (tools/png_rgba_gen), so that nothing is decoded or read at run time.
#pragma once

#include "config/embedded_data.h"

namespace kestro::config {

const RgbaImageData& embedded_default_window_icon();

}  // namespace kestro::config
