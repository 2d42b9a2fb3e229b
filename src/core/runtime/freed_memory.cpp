#include "core/runtime/freed_memory.h"

#include <malloc.h>

namespace kestro::runtime {

void return_freed_memory() { ::malloc_trim(0); }

}  // namespace kestro::runtime
