#include "core/runtime/freed_memory.h"

#include <malloc.h>

namespace kestro::runtime {

void return_freed_memory() { ::malloc_trim(0); }

void return_freed_memory_as_it_goes() {
  // Below 16 MiB a download gave back and faulted in again the top that each 4 MiB range had
  // used (4 MiB: a first read of 64 MiB took three times as long), and at 1 MiB a listing of
  // 10,000 items through the host did so several times per call and was a third slower.
  ::mallopt(M_TRIM_THRESHOLD, 16 << 20);
  // A fixed trim threshold also fixes the size from which a block is mapped on its own, at
  // 128 KiB: every large vector or answer of a listing would then be mapped, faulted in and
  // unmapped anew, which made that listing half as fast. 32 MiB is where the allocator's own
  // threshold would have ended.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // One heap for all threads: the extension's threads mostly wait on the kernel, the network
  // and the database, and heaps of their own held 3-4 MiB of free memory each after a few
  // minutes of use that nothing could give back (a listing, a read and a download were as
  // fast with one heap).
  ::mallopt(M_ARENA_MAX, 1);
}

}  // namespace kestro::runtime
