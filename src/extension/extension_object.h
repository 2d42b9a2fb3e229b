// `KestroFileProviderExtension`, the principal class the system creates for the domain: its
// life (`initWithDomain:`, `invalidate`), enumerator creation, item lookup, and the operations
// not served yet, which answer the unsupported error. The object holds nothing: every method
// works on the process-wide state (state.h), so any number of objects behave alike.
//
// Selectors and their C++ types: platform/fileprovider/enumeration.h. The long operations
// (fetch, create, modify, delete, the custom action) take
//   Progress (Object*, const OperationHandler*)
// here and answer "This operation is not supported." through the handler.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "platform/fileprovider/domain.h"
#include "platform/objc/runtime.h"

namespace kestro::extension {

using OperationHandler = std::function<void(std::optional<platform::fileprovider::ProviderError>)>;

// The implementation of a selector of the principal class, or null.
objc::Imp extension_implementation(std::string_view selector);

}  // namespace kestro::extension
