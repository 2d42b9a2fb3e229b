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
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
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

// NSProgress: a handle the caller may keep. The system cancels it when the request it answers
// went away; an operation that can stop early (a content fetch) watches `cancelled`.
//
// A content fetch also tells what it has so far, as NSProgress's fileURL and completed unit
// count do: the item being fetched, the file being written and how many of the contents'
// bytes it holds from the start, written in order (no hole below them). The file is the
// fetch's own while it runs (it may be renamed or removed at its end; an open descriptor of it
// keeps its bytes). The caller's watcher gets the last report at once and every later one, on
// the fetch's thread; reports may come before the caller watches and after it stopped.
struct ProgressState {
  using ContentsWatcher = std::function<void(
      const objc::Id& item, const std::filesystem::path& file, std::uint64_t bytes)>;

  runtime::CancellationToken cancelled;

  void report_contents(objc::Id item, std::filesystem::path file, std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    last_ = Report{std::move(item), std::move(file), bytes};
    if (watcher_) watcher_(last_->item, last_->file, last_->bytes);
  }
  // Replaces the watcher (none stops watching); a report under way ends first.
  void watch_contents(ContentsWatcher watcher) {
    std::lock_guard lock(mutex_);
    watcher_ = std::move(watcher);
    if (watcher_ && last_) watcher_(last_->item, last_->file, last_->bytes);
  }

 private:
  struct Report {
    objc::Id item;
    std::filesystem::path file;
    std::uint64_t bytes = 0;
  };
  std::mutex mutex_;
  std::optional<Report> last_;
  ContentsWatcher watcher_;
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
