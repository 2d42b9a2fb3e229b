// The classes of the File Provider UI framework and AppKit that an action extension builds on,
// registered in the run-time class registry (platform/objc) as the frameworks' images would
// register them when loaded:
//   - "NSView", a plain view (no size, content or subviews);
//   - "NSExtensionContext", the context of one extension request; its `completeRequest` marks
//     the request completed;
//   - "FPUIActionExtensionViewController", the action view controller base class, with
//     `loadView` and `prepareForActionWithIdentifier:itemIdentifiers:` (both do nothing here;
//     subclasses override them), `view`, `setView:` and `extensionContext`.
//
// Message types: `prepareForActionWithIdentifier:itemIdentifiers:` takes
// `const std::string*` (the action) and `const std::vector<std::string>*` (the items);
// `setView:` takes an `Object*` and retains it; `view` and `extensionContext` answer a
// borrowed `Object*` (null when there is none).
//
// `load_framework_classes` is idempotent and safe from any thread. The request functions are
// the extension main loop's side (action_extension_main.h).
#pragma once

#include <string_view>

#include "platform/objc/runtime.h"

namespace kestro::platform::fileprovider_ui {

inline constexpr std::string_view kViewClassName = "NSView";
inline constexpr std::string_view kExtensionContextClassName = "NSExtensionContext";
inline constexpr std::string_view kActionViewControllerClassName =
    "FPUIActionExtensionViewController";

void load_framework_classes();

// `[cls new]`: a new instance of the registered class `class_name`, sent `init`; an empty
// reference when no such class is registered.
objc::Id new_instance(std::string_view class_name);

// A new extension context; `completions(context)` counts its `completeRequest` messages.
objc::Id new_extension_context();
int completions(objc::Object* context);

// Gives `controller` (an FPUIActionExtensionViewController) its extension context.
void set_extension_context(objc::Object* controller, objc::Object* context);

}  // namespace kestro::platform::fileprovider_ui
