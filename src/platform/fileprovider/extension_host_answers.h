// The extension's answers to the host (extension_host.h), and the JSON forms the socket answers
// them in.
//
// `Answer<T>` is one answer the extension gives to one call: from any thread, possibly in
// parts (a listing's batches) and possibly late. The call waits for it up to its time limit;
// once it stopped waiting, every later part or answer is dropped. Where the extension may
// answer after the call has returned (a completion handler it keeps), the answer is shared
// with the handler, so that a late answer writes into it, never into a finished call's stack.
//
// Private to the host's files.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/value.h"
#include "platform/fileprovider/domain.h"
#include "platform/fileprovider/enumeration.h"
#include "platform/fileprovider/extension_calls.h"
#include "platform/objc/runtime.h"

namespace kestro::platform::fileprovider {

// An error of the host itself (`kHostErrorDomain`), not one the extension answered.
inline ProviderError host_error(std::string description, std::int64_t code = 1) {
  return ProviderError{std::move(description), std::string(kHostErrorDomain), code};
}

template <class T>
class Answer {
 public:
  // Adds a part to the answer (`part` is called with the value so far, under the answer's
  // lock), unless the call has stopped waiting.
  template <class Part>
  void add(Part&& part) {
    std::lock_guard lock(mutex_);
    if (closed_) return;  // too late: the call has failed already
    std::forward<Part>(part)(value_);
  }
  // The extension's answer: the value as `complete` leaves it, or `error`; wakes the waiting
  // call. Only the first answer counts (a cancelled call may still be answered by the
  // extension).
  template <class Complete>
  void finish(Complete&& complete, std::optional<ProviderError> error = std::nullopt) {
    {
      std::lock_guard lock(mutex_);
      if (finished_ || closed_) return;
      finished_ = true;
      std::forward<Complete>(complete)(value_);
      error_ = std::move(error);
    }
    changed_.notify_all();
  }
  void record(T value, std::optional<ProviderError> error) {
    finish([&value](T& kept) { kept = std::move(value); }, std::move(error));
  }
  void fail(ProviderError error) {
    finish([](T&) {}, std::move(error));
  }

  // The answered value; the extension's error as it is, or "the {what} did not finish" when no
  // answer came within `timeout`. Called once: the answer is closed from then on.
  tl::expected<T, ProviderError> wait(std::chrono::milliseconds timeout, std::string_view what) {
    std::unique_lock lock(mutex_);
    const bool finished = changed_.wait_for(lock, timeout, [&] { return finished_; });
    closed_ = true;
    if (!finished) return tl::unexpected(host_error(fmt::format("the {} did not finish", what)));
    if (error_) return tl::unexpected(*error_);
    return std::move(value_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool finished_ = false;
  bool closed_ = false;
  T value_{};
  std::optional<ProviderError> error_;
};

// The properties of the extension's items (null ones are skipped), added to `out`.
void append_properties(std::vector<ItemProperties>& out, const std::vector<objc::Id>& items);

// Hands each batch the extension reports to the receiver as it comes, made into properties.
class ItemsObserver final : public EnumerationObserver {
 public:
  explicit ItemsObserver(const ItemBatchReceiver& receiver) : receiver_(receiver) {}

  void did_enumerate_items(std::vector<objc::Id> items) override;
  void finish_enumerating_up_to_page(std::optional<Page> next_page) override;
  void finish_enumerating_with_error(ProviderError error) override;

  HostAnswer<ListingEnd> result(std::chrono::milliseconds timeout) {
    return answer_.wait(timeout, "enumeration");
  }

 private:
  const ItemBatchReceiver& receiver_;
  Answer<ListingEnd> answer_;
};

// Collects a change enumeration; with a receiver, the updated items go to it batch by batch as
// they come instead of into the answer.
class ChangesObserver final : public ChangeObserver {
 public:
  explicit ChangesObserver(const ItemBatchReceiver* receiver) : receiver_(receiver) {}

  void did_update_items(std::vector<objc::Id> items) override;
  void did_delete_items(std::vector<std::string> identifiers) override;
  void finish_enumerating_changes(SyncAnchor anchor, bool more_coming) override;
  void finish_enumerating_with_error(ProviderError error) override;

  HostAnswer<ItemChanges> result(std::chrono::milliseconds timeout) {
    return answer_.wait(timeout, "change enumeration");
  }

 private:
  const ItemBatchReceiver* receiver_;
  Answer<ItemChanges> answer_;
};

// --- the JSON forms of the answers ---

json::Value error_to_json(const ProviderError& error);
json::Value items_to_json(const std::vector<ItemProperties>& items);
json::Value item_answer(const ItemProperties& item);  // {"item"}
json::Value changes_to_json(const ItemChanges& changes);
// A signal's reaction as an event. `logged` holds the lists as far as they are logged; their
// full lengths are "deleted_count" and "updated_count".
json::Value signal_event(const SignalReaction& logged, std::uint64_t updated_count,
                         std::uint64_t deleted_count);

}  // namespace kestro::platform::fileprovider
