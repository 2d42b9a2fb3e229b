#include "extension/extension_object.h"

#include <fmt/format.h>

#include "extension/classes.h"
#include "extension/errors.h"
#include "extension/identifiers.h"
#include "extension/items.h"
#include "extension/log.h"
#include "extension/state.h"
#include "platform/fileprovider/enumeration.h"

namespace kestro::extension {

namespace fp = platform::fileprovider;
using objc::Object;

namespace {

const objc::Class& nsobject() { return *objc::Runtime::shared().find_class("NSObject"); }

Object* init_with_domain(Object* self, const fp::Domain* domain) {
  extension_log("initWithDomain called");
  auto initialised = init_shared_state(*domain);
  if (initialised) {
    const ExtensionState* state = ensure_initialized();
    extension_log(fmt::format(
        "Shared state initialized, group path: {}",
        state != nullptr ? fmt::format("Some(\"{}\")", state->container.string()) : "None"));
  } else {
    extension_log(
        fmt::format("Failed to initialize shared state: {}", initialised.error().message()));
  }
  Object* out = objc::send_super<Object*>(nsobject(), self, "init");
  if (out == nullptr) {
    std::fprintf(stderr, "NSObject init returned nil\n");
    std::abort();
  }
  return out;
}

void invalidate(Object*) { extension_log("invalidate called"); }

Object* enumerator_for(Object*, const std::string* container, const fp::Request*,
                       fp::ProviderError* error) {
  extension_log(fmt::format("enumeratorForContainer: {}", *container));
  const bool system_container = *container == fp::kRootContainerItemIdentifier ||
                                *container == fp::kWorkingSetContainerItemIdentifier ||
                                *container == fp::kTrashContainerItemIdentifier;
  if (!system_container &&
      parse_item_identifier(*container).kind == ParsedIdentifier::Kind::Unknown) {
    extension_log(fmt::format("unsupported container: {}", *container));
    if (error != nullptr) *error = unsupported_error(kUnsupportedMessage);
    return nullptr;
  }
  objc::Id enumerator = new_enumerator(*container);
  Object* out = enumerator.get();
  out->retain();  // the caller owns the answer
  return out;
}

fp::Progress item_for(Object*, const std::string* identifier, const fp::Request*,
                      const fp::ItemHandler* handler) {
  extension_log(fmt::format("itemForIdentifier: {}", *identifier));
  objc::Id item = item_for_identifier(*identifier);
  if (item) (*handler)(std::move(item), std::nullopt);
  else (*handler)(objc::Id(), no_such_item_error());
  return fp::new_progress();
}

fp::Progress not_served_yet(Object*, const OperationHandler* handler) {
  if (handler != nullptr && *handler) (*handler)(unsupported_error(kUnsupportedMessage));
  return fp::new_progress();
}

}  // namespace

objc::Imp extension_implementation(std::string_view selector) {
  if (selector == "initWithDomain:") return objc::to_imp(&init_with_domain);
  if (selector == "invalidate") return objc::to_imp(&invalidate);
  if (selector == "enumeratorForContainerItemIdentifier:request:error:")
    return objc::to_imp(&enumerator_for);
  if (selector == "itemForIdentifier:request:completionHandler:") return objc::to_imp(&item_for);
  if (selector == "fetchContentsForItemWithIdentifier:version:request:completionHandler:" ||
      selector == "createItemBasedOnTemplate:fields:contents:options:request:completionHandler:" ||
      selector == "modifyItem:baseVersion:changedFields:contents:options:request:completionHandler:" ||
      selector == "deleteItemWithIdentifier:baseVersion:options:request:completionHandler:" ||
      selector == "performActionWithIdentifier:onItemsWithIdentifiers:completionHandler:")
    return objc::to_imp(&not_served_yet);
  return nullptr;
}

}  // namespace kestro::extension
