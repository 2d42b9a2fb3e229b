#include "platform/fileprovider/freed_memory.h"

#include <malloc.h>

namespace kestro::platform::fileprovider {

void return_freed_memory() { ::malloc_trim(0); }

}  // namespace kestro::platform::fileprovider
