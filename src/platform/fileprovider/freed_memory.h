// The heap's free memory handed back to the system. The allocator keeps what a large answer
// (a listing or a change enumeration of 100,000 items) used once it is freed, so without this
// the process would hold its largest answer's memory for the rest of its life. Any thread;
// it takes a few milliseconds, so it is meant for after large work only.
#pragma once

#include <cstddef>

namespace kestro::platform::fileprovider {

// Work that handled at least this many bytes (or items, at about 1 KiB each) is large.
inline constexpr std::size_t kLargeAnswerBytes = std::size_t{1} << 20;
inline constexpr std::size_t kLargeListingItems = 1'000;

void return_freed_memory();

// From now on every thread's heap hands its free top back as soon as more than 16 MiB of it is
// free. `return_freed_memory` cannot give back the free top of a heap other than the main
// thread's, and by default the allocator raises the bar with every large block it frees (up
// to 64 MiB), so a thread that once built a large answer kept up to that much for good. Meant
// for the start of the process, before its threads.
void return_freed_memory_as_it_goes();

}  // namespace kestro::platform::fileprovider
