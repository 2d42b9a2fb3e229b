// The heap's free memory handed back to the system after large work. The allocator keeps
// what a large piece of work used once it is freed (each thread's heap keeps its own), so a
// process that synced 100,000 nodes once with many threads, or built a listing or a change
// enumeration of 100,000 items, would otherwise hold that memory for the rest of its life.
#pragma once

namespace kestro::runtime {

// Any thread; it takes a few milliseconds on a large heap, so it is meant for after large
// work only (a sync of a container, a whole sync cycle, a large answer).
void return_freed_memory();

// From now on every thread allocates from the main thread's heap, which hands its free top back
// as soon as more than 16 MiB of it is free. `return_freed_memory` cannot give back the free
// top of a heap of another thread, and by default the allocator makes a heap for each thread
// that allocates at the same time as another (up to eight per core) and raises the bar with
// every large block it frees (up to 64 MiB), so a thread that once built a large answer kept
// up to that much for good, and every heap kept its own few MiB after ordinary work. Meant for
// the start of the process, before its threads.
void return_freed_memory_as_it_goes();

}  // namespace kestro::runtime
