#include "platform/fileprovider/freed_memory.h"

#include <malloc.h>

namespace kestro::platform::fileprovider {

void return_freed_memory() { ::malloc_trim(0); }

void return_freed_memory_as_it_goes() {
  // A fixed trim threshold also fixes the threshold of blocks mapped on their own (128 KiB).
  ::mallopt(M_TRIM_THRESHOLD, 1 << 20);
  ::mallopt(M_ARENA_MAX, static_cast<int>(kHeapArenas));
}

}  // namespace kestro::platform::fileprovider
