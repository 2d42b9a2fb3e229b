// When the extension's work is large enough to hand the heap's free memory back after it
// (runtime::return_freed_memory).
#pragma once

#include <cstddef>

#include "core/runtime/freed_memory.h"

namespace kestro::platform::fileprovider {

// Work that handled at least this many bytes (or items, at about 1 KiB each) is large.
inline constexpr std::size_t kLargeAnswerBytes = std::size_t{1} << 20;
inline constexpr std::size_t kLargeListingItems = 1'000;

}  // namespace kestro::platform::fileprovider
