// The system's side of enumeration: the observers an enumerator reports to, pages and sync
// anchors, and the selectors (with their C++ types) of the enumerator, enumerating and
// replicated-extension protocols that the host sends.
//
// Selectors and the types of their implementations (receiver first):
//   enumerator (NSFileProviderEnumerator)
//     invalidate                                        void (Object*)
//     enumerateItemsForObserver:startingAtPage:         void (Object*, EnumerationObserver*, const
//     Page*) enumerateChangesForObserver:fromSyncAnchor:       void (Object*, ChangeObserver*,
//     const SyncAnchor*) currentSyncAnchorWithCompletionHandler:           void (Object*, const
//     AnchorHandler*)
//   extension (NSFileProviderReplicatedExtension, NSFileProviderEnumerating)
//     initWithDomain:                                   Object* (Object*, const Domain*)
//     invalidate                                        void (Object*)
//     enumeratorForContainerItemIdentifier:request:error:
//         Object* (Object*, const std::string*, const Request*, ProviderError* /* may be null */)
//         answers a new reference the caller owns, or null with the error set
//     itemForIdentifier:request:completionHandler:
//         Progress (Object*, const std::string*, const Request*, const ItemHandler*)
//
// An observer is used by one enumeration at a time; the host's observers are safe to call
// from any thread. Items handed to an observer are strong references.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/cancellation_token.h"
#include "platform/fileprovider/domain.h"
#include "platform/objc/runtime.h"

namespace kestro::platform::fileprovider {

using Page = std::vector<std::uint8_t>;
using SyncAnchor = std::vector<std::uint8_t>;

// The request that accompanies a call (the system's NSFileProviderRequest); nothing in it is
// read by this extension.
struct Request {};

// NSProgress: a handle the caller may keep; it carries no progress of its own. The system
// cancels it when the request it answers went away; an operation that can stop early (a
// content fetch) watches `cancelled`.
struct ProgressState {
  runtime::CancellationToken cancelled;
};
using Progress = std::shared_ptr<ProgressState>;
inline Progress new_progress() { return std::make_shared<ProgressState>(); }

class EnumerationObserver {
 public:
  virtual ~EnumerationObserver() = default;
  virtual void did_enumerate_items(std::vector<objc::Id> items) = 0;
  // `next_page` none: the enumeration is complete.
  virtual void finish_enumerating_up_to_page(std::optional<Page> next_page) = 0;
  virtual void finish_enumerating_with_error(ProviderError error) = 0;
};

class ChangeObserver {
 public:
  virtual ~ChangeObserver() = default;
  virtual void did_update_items(std::vector<objc::Id> items) = 0;
  virtual void did_delete_items(std::vector<std::string> identifiers) = 0;
  virtual void finish_enumerating_changes(SyncAnchor anchor, bool more_coming) = 0;
  virtual void finish_enumerating_with_error(ProviderError error) = 0;
};

using AnchorHandler = std::function<void(SyncAnchor)>;
// The item (null when none) and the error (set when there is no item).
using ItemHandler = std::function<void(objc::Id, std::optional<ProviderError>)>;

}  // namespace kestro::platform::fileprovider
