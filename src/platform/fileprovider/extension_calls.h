// The system's side of the domain as typed calls: what a front of the system (the host's
// socket, the mount of the domain's tree) asks the extension, answered with plain values.
// `ExtensionHost` (extension_host.h) implements it by sending the extension the protocol's
// messages; a front never talks to the extension object itself.
//
// Every call answers the extension's `ProviderError`, or one of the host's own
// (`kHostErrorDomain`) when the extension did not answer within the host's time limits.
// Calls may come from several threads at once. A signal listener is called on the thread that
// delivered the signal, after the signal's change enumeration; it must not block for long.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "core/runtime/cancellation_token.h"
#include "platform/fileprovider/domain.h"
#include "platform/fileprovider/enumeration.h"
#include "platform/fileprovider/item.h"

namespace kestro::platform::fileprovider {

inline constexpr std::string_view kHostErrorDomain = "KestroFileProviderHostErrorDomain";

template <class T>
using HostAnswer = tl::expected<T, ProviderError>;

struct ItemListing {
  std::vector<ItemProperties> items;
  std::uint64_t batches = 0;
  std::optional<Page> next_page;  // none: the enumeration is complete
};

// What a listing in batches answers once its items went to the receiver.
struct ListingEnd {
  std::uint64_t batches = 0;
  std::optional<Page> next_page;  // none: the enumeration is complete
};

// Receives one batch of a listing's items, in the listing's order.
using ItemBatchReceiver = std::function<void(std::vector<ItemProperties> batch)>;

struct ItemChanges {
  std::vector<std::string> deleted;
  std::vector<ItemProperties> updated;
  SyncAnchor anchor;
  bool more_coming = false;
};

struct FetchedContents {
  std::filesystem::path path;  // the extension's local copy of the contents
  ItemProperties item;
  // None: the file holds the whole contents. Else it holds only the contents' first bytes, this
  // many (the answer of `fetch_contents_start`); its reader removes it once done with it.
  std::optional<std::uint64_t> start_only;
};

// What a fetch of the whole contents has so far: the file holds their first `bytes` bytes at
// their own offsets (no hole below them), of the item's version. The file is the fetch's own
// and may be renamed or removed once the fetch ends; an open descriptor keeps its bytes.
struct ContentsSoFar {
  std::filesystem::path file;
  ItemProperties item;
  std::uint64_t bytes = 0;
};
using ContentsProgress = std::function<void(const ContentsSoFar&)>;

struct ItemModification {
  std::string identifier;
  std::optional<std::string> filename;
  std::optional<std::string> parent;
  std::optional<std::filesystem::path> contents;
  // NSFileProviderItemFields; none: the bits of the members given.
  std::optional<std::uint64_t> fields;
};

// What a signal of a container led to: its changes since the last anchor (or, when the anchor
// had expired, its full listing as updates), or the error of that enumeration.
//
// Listeners get it in parts, as the extension reports them, so that a signal of a huge
// container never holds all its items at once: each part before the last carries one batch of
// updated items; the last carries the deleted identifiers, the anchor or the error (and no
// updated items). The updates come before the deletions, as the enumeration reports them. A
// failed enumeration may have handed on some updates before its error.
struct SignalReaction {
  std::string container;
  // Whether the updates are the container's whole listing (the anchor had expired); known for
  // certain on the last part.
  bool full = false;
  ItemChanges changes;
  std::optional<ProviderError> error;
  bool last = true;
  // When the signal's enumeration began: a listener's state refreshed since then is current.
  std::chrono::steady_clock::time_point started{};
};

using SignalListener = std::function<void(const SignalReaction&)>;

class ExtensionCalls {
 public:
  virtual ~ExtensionCalls() = default;

  virtual HostAnswer<ItemProperties> item(const std::string& identifier) = 0;
  virtual HostAnswer<ItemListing> enumerate_items(const std::string& container,
                                                  const std::optional<Page>& page) = 0;
  // The same page handed to `receiver` batch by batch, each as the extension hands it over,
  // so that a caller that keeps less than the items (a frame of records, a mount's listing)
  // never holds them all. On an error the batches received before it are not the page: the
  // caller drops them. The receiver runs on the thread the extension reports from, one batch
  // at a time. This one hands over `enumerate_items`' answer as one batch.
  virtual HostAnswer<ListingEnd> enumerate_items_in_batches(const std::string& container,
                                                            const std::optional<Page>& page,
                                                            const ItemBatchReceiver& receiver);
  // The items of `container` named `filename` as its listing shows them (usually one; none when
  // there is no such child). This one lists the container and filters; the host asks the
  // extension's own look-up instead when it has one (one indexed query).
  virtual HostAnswer<std::vector<ItemProperties>> children_named(const std::string& container,
                                                                 const std::string& filename);
  // When `cancel` is cancelled (no reader waits for the contents any more) the fetch's progress
  // is cancelled, as the system cancels a fetch whose request went away: the extension stops
  // its download, and the call answers NSCocoaErrorDomain 3072 (NSUserCancelledError) at once.
  // Too little free space for the contents fails before any download with NSCocoaErrorDomain
  // 640 (NSFileWriteOutOfSpaceError).
  virtual HostAnswer<FetchedContents> fetch_contents(const std::string& identifier,
                                                     const runtime::CancellationToken& cancel) = 0;
  HostAnswer<FetchedContents> fetch_contents(const std::string& identifier) {
    return fetch_contents(identifier, runtime::CancellationToken());
  }
  // `fetch_contents`, `progress` told what has arrived as it arrives (on the fetch's thread,
  // with growing counts, before the answer; never once it returned). This one tells nothing.
  virtual HostAnswer<FetchedContents> fetch_contents_following(
      const std::string& identifier, const runtime::CancellationToken& cancel,
      const ContentsProgress& progress) {
    (void)progress;
    return fetch_contents(identifier, cancel);
  }
  // At least the first `length` bytes of the contents (all of them when there are fewer), in
  // one small transfer where the extension can fetch part of a file; cancelled as
  // `fetch_contents`. This one fetches the whole contents.
  virtual HostAnswer<FetchedContents> fetch_contents_start(
      const std::string& identifier, std::uint64_t length,
      const runtime::CancellationToken& cancel) {
    (void)length;
    return fetch_contents(identifier, cancel);
  }
  // `contents` none: a folder.
  virtual HostAnswer<ItemProperties> create_item(
      const std::string& parent, const std::string& filename,
      const std::optional<std::filesystem::path>& contents) = 0;
  virtual HostAnswer<ItemProperties> modify_item(const ItemModification& modification) = 0;
  virtual HostAnswer<void> delete_item(const std::string& identifier) = 0;
  // Listeners stay for the host's life.
  virtual void add_signal_listener(SignalListener listener) = 0;
};

}  // namespace kestro::platform::fileprovider
