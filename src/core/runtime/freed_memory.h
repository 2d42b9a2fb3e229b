// The heap's free memory handed back to the system after large work. The allocator keeps
// what a large piece of work used once it is freed (each thread's heap keeps its own), so a
// process that synced 100,000 nodes once with many threads, or built a listing or a change
// enumeration of 100,000 items, would otherwise hold that memory for the rest of its life.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/error/error.h"
#include "core/runtime/cancellation_token.h"
#include "core/runtime/thread.h"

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

// The allocator settings, as the GLIBC_TUNABLES of a child process, that keep the heap of a
// process with many short threads small; `inherited` (the parent's GLIBC_TUNABLES, or null)
// comes after them, so that a setting the user made still wins. They can only be given at the
// start of a process, hence to the child. Without them every thread kept a cache of up to seven
// freed blocks of each small size, and ended threads' stacks were kept for new threads, all of
// it resident and out of the reach of `return_freed_memory`: about 0.6 MiB of a process of 20
// after half an hour of use.
std::string small_heap_tunables(const char* inherited);

// Hands the heap's free memory back once the process has done some work (more than a
// millisecond of CPU) and then gone quiet for a tenth of `every`, and at least every `every`
// while the work goes on. The free top goes back by itself above 16 MiB, but freed blocks below
// live memory, and a top below that bar, stay resident: after a few minutes of ordinary work
// (listings, reads, writes) that was 4-6 MiB of a process of 20. An idle process is checked
// less often the longer it stays quiet, down to once every `every` (so work that begins after
// a quiet while is trimmed up to `every` later). The thread ends when the returner goes.
class FreedMemoryReturner {
 public:
  [[nodiscard]] static Result<std::unique_ptr<FreedMemoryReturner>> start(
      std::chrono::milliseconds every);
  FreedMemoryReturner(const FreedMemoryReturner&) = delete;
  FreedMemoryReturner& operator=(const FreedMemoryReturner&) = delete;
  ~FreedMemoryReturner();

 private:
  FreedMemoryReturner() = default;
  CancellationToken stop_;
  Thread thread_;
};

}  // namespace kestro::runtime
