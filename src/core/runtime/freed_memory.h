// The heap's free memory handed back to the system after large work. The allocator keeps
// what a large piece of work used once it is freed (each thread's heap keeps its own), so a
// process that synced 100,000 nodes once with many threads would otherwise hold that memory
// for the rest of its life. Any thread; it takes a few milliseconds on a large heap, so it is
// meant for after large work only (a sync of a container, a whole sync cycle).
#pragma once

namespace kestro::runtime {

void return_freed_memory();

}  // namespace kestro::runtime
