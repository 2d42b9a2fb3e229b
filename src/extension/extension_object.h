// `KestroFileProviderExtension`, the principal class the system creates for the domain: its
// life (`initWithDomain:`, `invalidate`), enumerator creation, item lookup, and the operations
// lasting operations (content fetch, creation, modification, deletion: each on a detached
// thread of its own, which answers the handler exactly once, also after a crash) and the
// custom action (done before the method returns). The object holds nothing: every method
// works on the process-wide state (state.h), so any number of objects behave alike.
//
// Selectors and their C++ types: platform/fileprovider/enumeration.h and operations.h.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "platform/fileprovider/domain.h"
#include "platform/objc/runtime.h"

namespace kestro::extension {

// The implementation of a selector of the principal class, or null.
objc::Imp extension_implementation(std::string_view selector);

}  // namespace kestro::extension
