/*
 * Holds the tables that describe three run-time classes: the extension, its enumerator and its
 * item. They are constant data without implementations; registering a class takes its description
 * together with a lookup that has to know each method selector listed here. The enumerator and the
 * item share one ivar layout, while the extension declares none.
 */
#include "platform/objc/extension_classes.h"

#include <array>

namespace kestro::objc {

namespace {

// An encoding gives the return type, then `@:` for the receiver and the selector, then one entry
// per colon in the name. For `createItemBasedOnTemplate:...`, "@@:@Q@Q@@?" is an object result and
// six arguments: object, integer, object, integer, object and block (`@?`). The implementation's
// C++ signature must agree, because the caller passes arguments by it.
constexpr std::array kExtensionSteps = {
    protocol("NSObject"),
    protocol("NSFileProviderEnumerating"),
    method("enumeratorForContainerItemIdentifier:request:error:", "@@:@@^@"),
    protocol("NSFileProviderReplicatedExtension"),
    method("initWithDomain:", "@@:@"),
    method("invalidate", "v@:"),
    method("itemForIdentifier:request:completionHandler:", "@@:@@@?"),
    method("fetchContentsForItemWithIdentifier:version:request:completionHandler:", "@@:@@@@?"),
    method("createItemBasedOnTemplate:fields:contents:options:request:completionHandler:",
           "@@:@Q@Q@@?"),
    method("modifyItem:baseVersion:changedFields:contents:options:request:completionHandler:",
           "@@:@@Q@Q@@?"),
    method("deleteItemWithIdentifier:baseVersion:options:request:completionHandler:", "@@:@@Q@@?"),
    protocol("NSFileProviderCustomAction"),
    method("performActionWithIdentifier:onItemsWithIdentifiers:completionHandler:", "@@:@@@?"),
    protocol("KestroChildLookup"),
    method("itemsNamed:inContainerItemIdentifier:request:completionHandler:", "@@:@@@@?"),
    // Reads of a file's first bytes without its whole download.
    protocol("NSFileProviderPartialContentFetching"),
    method("fetchPartialContentsForItemWithIdentifier:version:request:minimalRange:aligningTo:"
           "options:completionHandler:",
           "@@:@@@^{_NSRange=QQ}QQ@?"),
};

// These methods return nothing (`v`); results go to the observer or the completion block passed
// in. `dealloc` is listed here and for items, the two classes that carry the record ivars.
constexpr std::array kEnumeratorSteps = {
    protocol("NSObject"),
    protocol("NSFileProviderEnumerator"),
    method("dealloc", "v@:"),
    method("invalidate", "v@:"),
    method("enumerateItemsForObserver:startingAtPage:", "v@:@@"),
    method("enumerateChangesForObserver:fromSyncAnchor:", "v@:@@"),
    method("currentSyncAnchorWithCompletionHandler:", "v@:@?"),
};

// `capabilities` and `fileSystemFlags` answer plain 64-bit integers (`Q`), whereas `documentSize`
// and `childItemCount` answer objects, so their implementations cannot return a bare number.
constexpr std::array kItemSteps = {
    protocol("NSObject"),
    method("dealloc", "v@:"),
    protocol("NSFileProviderItem"),
    method("itemIdentifier", "@@:"),
    method("parentItemIdentifier", "@@:"),
    method("filename", "@@:"),
    method("documentSize", "@@:"),
    method("capabilities", "Q@:"),
    method("fileSystemFlags", "Q@:"),
    method("contentType", "@@:"),
    method("childItemCount", "@@:"),
    method("itemVersion", "@@:"),
    method("contentModificationDate", "@@:"),
    protocol("NSFileProviderItemDecorating"),
    method("decorations", "@@:"),
};

// The record pointer is registered with the size of one pointer, whatever its encoding says.
constexpr std::array kRecordIvars = {
    IvarDescription{kRecordIvar, "[8Q]", 8, 8},
    IvarDescription{kDropFlagIvar, "C", 1, 1},
};

}  // namespace

// The descriptions only refer to the arrays above, which live as long as the program, so they can
// be used at any time after start-up.
const ClassDescription kExtensionClass{kExtensionClassName, "NSObject", kExtensionSteps, {}};
const ClassDescription kEnumeratorClass{kEnumeratorClassName, "NSObject", kEnumeratorSteps,
                                        kRecordIvars};
const ClassDescription kItemClass{kItemClassName, "NSObject", kItemSteps, kRecordIvars};

}  // namespace kestro::objc
