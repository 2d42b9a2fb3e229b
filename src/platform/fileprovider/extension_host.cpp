// The typed calls of the host (extension_host.h): each sends the extension or its enumerator the
// protocol's message and waits for its answer (extension_host_answers.h).
#include "platform/fileprovider/extension_host.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "platform/fileprovider/extension_host_answers.h"
#include "platform/fileprovider/item.h"
#include "platform/fileprovider/operations.h"
#include "platform/fileprovider/provider_errors.h"
#include "platform/objc/class_description.h"

namespace kestro::platform::fileprovider {

namespace {

// --- the item templates the system hands to creation and modification ---

struct TemplateValues {
  // Empty in the template of a creation, since the new item has no identifier yet.
  std::string identifier;
  // Empty in the template of a modification that does not give a parent.
  std::string parent;
  std::string filename;
};

// The look-up's answer is dereferenced unchecked: NSObject must be in the registry before a
// template is released.
const objc::Class& nsobject() { return *objc::Runtime::shared().find_class("NSObject"); }

// Declared ahead because the definitions go round in a circle: the accessors need the offset, the
// offset needs the class, and the class is registered with the accessors.
std::size_t template_record_offset();

// The ivar's storage holds the bytes of a pointer to the heap record, so the pointer is copied out
// of it. The template object keeps ownership; the result is good only while the object lives.
TemplateValues* template_values(objc::Object* self) {
  TemplateValues* values = nullptr;
  std::memcpy(&values, self->ivar_storage(template_record_offset()), sizeof values);
  return values;
}
std::string template_identifier(objc::Object* self) { return template_values(self)->identifier; }
std::string template_parent(objc::Object* self) { return template_values(self)->parent; }
std::string template_filename(objc::Object* self) { return template_values(self)->filename; }
// The record goes first, while the ivar holding its address can still be read. The superclass's
// dealloc comes last because it ends the object itself.
void template_dealloc(objc::Object* self) {
  delete template_values(self);
  objc::send_super<void>(nsobject(), self, "dealloc");
}

// The class is registered on the first call. A function's static is initialised once even when
// several threads arrive together, so the name is not registered twice from here.
const objc::Class& template_class() {
  static const objc::Class* cls = [] {
    static constexpr std::array steps = {
        objc::method("itemIdentifier", "@@:"), objc::method("parentItemIdentifier", "@@:"),
        objc::method("filename", "@@:"), objc::method("dealloc", "v@:")};
    // One pointer is all the object stores. The strings stay in a heap record, where `new` and
    // `delete` run their constructors and destructors; raw ivar storage would not.
    static constexpr std::array ivars = {
        objc::IvarDescription{"values", "^v", sizeof(void*), alignof(void*)}};
    // Each method in `steps` finds its function by name in the lambda below, which answers null
    // for a name it does not know. A new method therefore needs both an entry in `steps` and a
    // branch here, spelled alike.
    auto made = objc::register_described_class({"KestroHostItemTemplate", "NSObject", steps, ivars},
                                               [](std::string_view s) -> objc::Imp {
                                                 if (s == "itemIdentifier")
                                                   return objc::to_imp(&template_identifier);
                                                 if (s == "parentItemIdentifier")
                                                   return objc::to_imp(&template_parent);
                                                 if (s == "filename")
                                                   return objc::to_imp(&template_filename);
                                                 if (s == "dealloc")
                                                   return objc::to_imp(&template_dealloc);
                                                 return nullptr;
                                               });
    // There is no error to hand back from here, and without the class no creation or modification
    // can be sent, so the process ends.
    if (!made) {
      std::fprintf(stderr, "cannot register the host's item template class\n");
      std::abort();
    }
    return *made;
  }();
  return *cls;
}

// Asking for the offset registers the class if that has not happened yet; afterwards the cached
// number is used.
std::size_t template_record_offset() {
  static const std::size_t offset = *template_class().ivar_offset("values");
  return offset;
}

// Moves the values into a heap record and stores its address in the new object. `adopt` takes over
// the reference that `alloc` gave, so the caller's `Id` owns the template, and `template_dealloc`
// deletes the record with it.
objc::Id new_template(TemplateValues values) {
  objc::Object* object = objc::Object::alloc(template_class());
  auto* owned = new TemplateValues(std::move(values));
  std::memcpy(object->ivar_storage(template_record_offset()), &owned, sizeof owned);
  return objc::Id::adopt(object);
}

// The properties of the item the extension answered, or its error.
HostAnswer<ItemProperties> answered_item(tl::expected<objc::Id, ProviderError> item) {
  // Three outcomes are told apart: the extension's or the wait's error is passed on, a null item
  // without an error becomes an error of the host, and only a real item is read.
  if (!item) return tl::unexpected(item.error());
  if (!*item) return tl::unexpected(host_error("the extension answered neither item nor error"));
  return read_item_properties(item->get());
}

// The completion handler of a creation or modification, answering the changed item.
ItemChangeHandler item_change_handler(const std::shared_ptr<Answer<objc::Id>>& answer) {
  // The extension's middle two values are not used. The handler shares ownership of the answer, so
  // an answer that comes after the caller stopped waiting still has a place to go.
  return [answer](objc::Id item, std::uint64_t, bool, std::optional<ProviderError> error) {
    answer->record(std::move(item), std::move(error));
  };
}

// Waits for the anchor an enumerator's completion handler answers.
tl::expected<SyncAnchor, ProviderError> ask_current_anchor(const objc::Id& enumerator,
                                                           std::chrono::milliseconds timeout) {
  const auto answer = std::make_shared<Answer<SyncAnchor>>();
  const AnchorHandler handler = [answer](SyncAnchor anchor) {
    answer->record(std::move(anchor), std::nullopt);
  };
  // The handler is passed by its address and lives on this frame. An extension that answers later
  // has to keep a copy; the copy's captured pointer keeps the `Answer` alive.
  objc::send<void>(enumerator.get(), "currentSyncAnchorWithCompletionHandler:", &handler);
  return answer->wait(timeout, "anchor request");
}

}  // namespace

Result<std::unique_ptr<ExtensionHost>> ExtensionHost::start(const Domain& domain,
                                                            std::string_view principal_class) {
  const objc::Class* cls = objc::Runtime::shared().find_class(principal_class);
  if (cls == nullptr)
    return fail(fmt::format("the principal class {} is not registered", principal_class));
  objc::Object* allocated = objc::Object::alloc(*cls);
  // By Objective-C's convention an initialiser may answer another object than the allocated one,
  // or null. So its result is what is checked and adopted, not `allocated`.
  objc::Object* initialised = objc::send<objc::Object*>(allocated, "initWithDomain:", &domain);
  if (initialised == nullptr)
    return fail(fmt::format("{} refused initWithDomain:", principal_class));
  return std::unique_ptr<ExtensionHost>(
      new ExtensionHost(domain, std::string(principal_class), objc::Id::adopt(initialised)));
}

ExtensionHost::ExtensionHost(Domain domain, std::string principal, objc::Id extension)
    : domain_(std::move(domain)),
      principal_(std::move(principal)),
      extension_(std::move(extension)) {}

ExtensionHost::~ExtensionHost() {
  if (extension_) objc::send<void>(extension_.get(), "invalidate");
}

HostAnswer<ItemProperties> ExtensionHost::item(const std::string& identifier) {
  const Request request;
  const auto answer = std::make_shared<Answer<objc::Id>>();
  const ItemHandler handler = [answer](objc::Id item, std::optional<ProviderError> error) {
    answer->record(std::move(item), std::move(error));
  };
  // The progress answered here is dropped: a look-up that runs past `finish_timeout` is no longer
  // waited for, but it is not cancelled.
  objc::send<Progress>(extension_.get(),
                       "itemForIdentifier:request:completionHandler:", &identifier, &request,
                       &handler);
  return answered_item(answer->wait(finish_timeout, "item lookup"));
}

HostAnswer<FetchedContents> ExtensionHost::fetch_contents(
    const std::string& identifier, const runtime::CancellationToken& cancel) {
  // An empty `std::function` tests false, so no watcher is set up for the fetch.
  return fetch_contents_following(identifier, cancel, {});
}

HostAnswer<FetchedContents> ExtensionHost::fetch_contents_following(
    const std::string& identifier, const runtime::CancellationToken& cancel,
    const ContentsProgress& progress) {
  const Request request;
  using Fetched = std::pair<std::optional<std::filesystem::path>, objc::Id>;
  // Path and item arrive in one call of the handler and are recorded as one value, so the waiter
  // cannot see one without the other.
  const auto answer = std::make_shared<Answer<Fetched>>();
  const FetchHandler handler = [answer](std::optional<std::filesystem::path> file, objc::Id item,
                                        std::optional<ProviderError> error) {
    answer->record({std::move(file), std::move(item)}, std::move(error));
  };
  // The null version names no particular version of the contents. The progress is kept, unlike
  // that of the other calls, because cancelling and watching both go through it; it may be null,
  // hence the checks below.
  const Progress progress_state = objc::send<Progress>(
      extension_.get(),
      "fetchContentsForItemWithIdentifier:version:request:completionHandler:", &identifier,
      static_cast<const ItemVersion*>(nullptr), &request, &handler);
  // Answered at once when `cancel` comes first, and the extension's fetch is cancelled.
  const runtime::CancelRegistration registration = cancel.on_cancel([answer, progress_state] {
    // The progress is cancelled before the answer is recorded. Recording it here ends the wait
    // without depending on how soon the extension reacts. Both captures are shared copies, so the
    // callback needs nothing from this frame.
    if (progress_state) progress_state->cancelled.cancel();
    answer->record({}, ProviderError{"the fetch was cancelled", std::string(kCocoaErrorDomain),
                                     kUserCancelled});
  });
  if (progress && progress_state) {
    // The item read once: every report of one fetch is of the same item.
    progress_state->watch_contents(
        [&progress, known = std::optional<ItemProperties>()](
            const objc::Id& item, const std::filesystem::path& file, std::uint64_t bytes) mutable {
          // Without an item there is no version to tie the bytes to, so the report is skipped;
          // `known` stays unset until a report brings one.
          if (!item) return;
          if (!known) known = read_item_properties(item.get());
          progress(ContentsSoFar{file, *known, bytes});
        });
  }
  auto fetched = answer->wait(fetch_timeout, "content fetch");
  // No report reaches `progress` once this returns.
  if (progress && progress_state) progress_state->watch_contents({});
  // Checked only now that the watcher is gone; an early return above that step would leave it
  // holding a dangling reference.
  if (!fetched) return tl::unexpected(fetched.error());
  const auto& [file, item] = *fetched;
  if (!file || !item)
    return tl::unexpected(host_error("the extension answered neither file nor error"));
  return FetchedContents{*file, read_item_properties(item.get()), std::nullopt};
}

HostAnswer<FetchedContents> ExtensionHost::fetch_contents_start(
    const std::string& identifier, std::uint64_t length, const runtime::CancellationToken& cancel) {
  // An extension without partial fetches: the whole contents.
  if (!extension_.get()->cls().responds_to(kPartialFetchSelector))
    return ExtensionCalls::fetch_contents_start(identifier, length, cancel);
  const Request request;
  struct Fetched {
    std::optional<std::filesystem::path> file;
    objc::Id item;
    // The range the extension says it delivered, which may differ from the one asked for; the
    // checks after the wait go by this one.
    ByteRange retrieved;
  };
  const auto answer = std::make_shared<Answer<Fetched>>();
  const PartialFetchHandler handler = [answer](std::optional<std::filesystem::path> file,
                                               objc::Id item, ByteRange retrieved, std::uint64_t,
                                               std::optional<ProviderError> error) {
    answer->record({std::move(file), std::move(item), retrieved}, std::move(error));
  };
  const ByteRange wanted{0, length};
  const Progress progress =
      objc::send<Progress>(extension_.get(), kPartialFetchSelector, &identifier,
                           static_cast<const ItemVersion*>(nullptr), &request, &wanted,
                           std::uint64_t{0}, std::uint64_t{0}, &handler);
  const runtime::CancelRegistration registration = cancel.on_cancel([answer, progress] {
    if (progress) progress->cancelled.cancel();
    answer->record({}, ProviderError{"the fetch was cancelled", std::string(kCocoaErrorDomain),
                                     kUserCancelled});
  });
  auto fetched = answer->wait(fetch_timeout, "partial content fetch");
  if (!fetched) return tl::unexpected(fetched.error());
  if (!fetched->file || !fetched->item)
    return tl::unexpected(host_error("the extension answered neither file nor error"));
  FetchedContents out{*fetched->file, read_item_properties(fetched->item.get()), std::nullopt};
  // Whether this range is the whole file is judged by the item's own size. A missing or negative
  // size counts as 0, and then a range starting at 0 is taken as the whole contents.
  const ByteRange& got = fetched->retrieved;
  // A range from the start that falls short of the contents' end: only their first bytes.
  const auto size =
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, out.item.document_size.value_or(0)));
  // With 4096 bytes asked of a 10000-byte file, a range of 4096 sets `start_only` to 4096, while a
  // range of 10000 leaves it unset: the file is whole.
  if (got.location == 0 && got.length < size) out.start_only = got.length;
  // A short range is accepted only when the file itself is that short. Asked for 4096 bytes, 1000
  // of a 1000-byte file pass, but 2000 of a 10000-byte file are refused. A range that does not
  // start at 0 is refused whatever its length.
  if (got.location != 0 || (got.length < length && got.length < size)) {
    if (out.start_only) {
      // Only a file marked `start_only` is removed; one refused for its location is left in place.
      // A failed removal does not change the answer.
      std::error_code ignored;
      std::filesystem::remove(out.path, ignored);  // the fetch's own file: no one else reads it
    }
    return tl::unexpected(host_error("the extension answered another range than asked for"));
  }
  return out;
}

HostAnswer<ItemProperties> ExtensionHost::create_item(
    const std::string& parent, const std::string& filename,
    const std::optional<std::filesystem::path>& contents) {
  // The extension reads parent and file name from this template, so it is held here until the wait
  // ends.
  objc::Id item_template = new_template({"", parent, filename});
  const Request system_request;
  const auto answer = std::make_shared<Answer<objc::Id>>();
  const ItemChangeHandler handler = item_change_handler(answer);
  // The contents go as a pointer into the caller's optional, null for a folder. Like the request
  // and the handler, that pointer is good only while this call runs.
  objc::send<Progress>(
      extension_.get(),
      "createItemBasedOnTemplate:fields:contents:options:request:completionHandler:",
      item_template.get(), std::uint64_t{0}, contents ? &*contents : nullptr, std::uint64_t{0},
      &system_request, &handler);
  return answered_item(answer->wait(finish_timeout, "creation"));
}

HostAnswer<ItemProperties> ExtensionHost::modify_item(const ItemModification& modification) {
  std::uint64_t fields = 0;
  // Bits given by the caller are sent as they are, 0 included, and are not compared with the
  // members. Otherwise a rename with a move, for example, yields `kFieldFilename |
  // kFieldParentItemIdentifier`.
  if (modification.fields) {
    fields = *modification.fields;
  } else {
    if (modification.contents) fields |= kFieldContents;
    if (modification.filename) fields |= kFieldFilename;
    if (modification.parent) fields |= kFieldParentItemIdentifier;
  }
  // A member that was not given reads as an empty string in the template. Only the changed fields
  // sent along tell "not changed" from "changed to empty".
  objc::Id item = new_template({modification.identifier, modification.parent.value_or(""),
                                modification.filename.value_or("")});
  const std::optional<std::filesystem::path>& contents = modification.contents;
  const Request system_request;
  const auto answer = std::make_shared<Answer<objc::Id>>();
  const ItemChangeHandler handler = item_change_handler(answer);
  objc::send<Progress>(
      extension_.get(),
      "modifyItem:baseVersion:changedFields:contents:options:request:completionHandler:",
      item.get(), static_cast<const ItemVersion*>(nullptr), fields, contents ? &*contents : nullptr,
      std::uint64_t{0}, &system_request, &handler);
  return answered_item(answer->wait(finish_timeout, "modification"));
}

HostAnswer<std::vector<ItemProperties>> ExtensionHost::children_named(const std::string& container,
                                                                      const std::string& filename) {
  // An extension without the look-up: its listing, filtered.
  if (!extension_.get()->cls().responds_to(kChildLookupSelector))
    return ExtensionCalls::children_named(container, filename);
  const Request request;
  const auto answer = std::make_shared<Answer<std::vector<objc::Id>>>();
  const ItemsHandler handler = [answer](std::vector<objc::Id> items,
                                        std::optional<ProviderError> error) {
    answer->record(std::move(items), std::move(error));
  };
  // The file name goes before the container, the reverse of this function's parameters. Both are
  // pointers to strings, so swapping them would still compile.
  objc::send<Progress>(extension_.get(), kChildLookupSelector, &filename, &container, &request,
                       &handler);
  auto items = answer->wait(finish_timeout, "child look-up");
  if (!items) return tl::unexpected(items.error());
  std::vector<ItemProperties> found;
  append_properties(found, *items);
  return found;
}

HostAnswer<void> ExtensionHost::delete_item(const std::string& identifier) {
  const Request request;
  // A deletion answers no value, but `Answer` needs a type to hold; success is a record without an
  // error.
  const auto answer = std::make_shared<Answer<std::monostate>>();
  const ErrorHandler handler = [answer](std::optional<ProviderError> error) {
    answer->record({}, std::move(error));
  };
  objc::send<Progress>(
      extension_.get(),
      "deleteItemWithIdentifier:baseVersion:options:request:completionHandler:", &identifier,
      static_cast<const ItemVersion*>(nullptr), std::uint64_t{0}, &request, &handler);
  auto answered = answer->wait(finish_timeout, "deletion");
  if (!answered) return tl::unexpected(answered.error());
  return {};
}

// The extension answers this message directly and not through a handler, so none of the host's
// time limits applies. The callers here send the enumerator `invalidate` when they are done with
// it.
tl::expected<objc::Id, ProviderError> ExtensionHost::enumerator_for(const std::string& container) {
  const Request request;
  ProviderError error;
  objc::Object* enumerator = objc::send<objc::Object*>(
      extension_.get(), "enumeratorForContainerItemIdentifier:request:error:", &container, &request,
      &error);
  // Null means failure, and the reason is what the extension wrote through the `error` pointer.
  if (enumerator == nullptr) return tl::unexpected(std::move(error));
  return objc::Id::adopt(enumerator);
}

HostAnswer<ItemListing> ExtensionHost::enumerate_items(const std::string& container,
                                                       const std::optional<Page>& page) {
  ItemListing listing;
  const ItemBatchReceiver receiver = [&](std::vector<ItemProperties> batch) {
    // The first batch is taken over whole, which spares moving item by item when a page comes as a
    // single batch.
    if (listing.items.empty()) {
      listing.items = std::move(batch);
    } else {
      listing.items.insert(listing.items.end(), std::make_move_iterator(batch.begin()),
                           std::make_move_iterator(batch.end()));
    }
  };
  auto end = enumerate_items_in_batches(container, page, receiver);
  // Batches collected before an error are dropped with `listing`; a caller gets a full page or
  // none.
  if (!end) return tl::unexpected(end.error());
  listing.batches = end->batches;
  listing.next_page = std::move(end->next_page);
  return listing;
}

HostAnswer<ListingEnd> ExtensionHost::enumerate_items_in_batches(
    const std::string& container, const std::optional<Page>& page,
    const ItemBatchReceiver& receiver) {
  auto enumerator = enumerator_for(container);
  if (!enumerator) return tl::unexpected(enumerator.error());
  ItemsObserver observer(receiver);
  // Without a page the enumeration starts at a default `Page`. It is a named local because the
  // message takes its address.
  const Page start = page.value_or(Page{});
  objc::send<void>(enumerator->get(), "enumerateItemsForObserver:startingAtPage:",
                   static_cast<EnumerationObserver*>(&observer), &start);
  HostAnswer<ListingEnd> answer = observer.result(finish_timeout);
  // A failed anchor request does not fail the listing: the items have been handed over already,
  // and the container keeps whatever anchor was remembered before.
  if (answer) {
    // The system asks for the anchor after a full enumeration, to ask for changes from it.
    if (auto anchor = ask_current_anchor(*enumerator, finish_timeout))
      remember_anchor(container, *anchor);
  }
  // Sent last because the anchor request above still uses the same enumerator, and sent on failure
  // as well.
  objc::send<void>(enumerator->get(), "invalidate");
  return answer;
}

HostAnswer<ItemChanges> ExtensionHost::enumerate_changes(const std::string& container,
                                                         const SyncAnchor& anchor) {
  // A null receiver keeps the updated items in the answer instead of handing them on in batches.
  return enumerate_changes(container, anchor, nullptr);
}

HostAnswer<ItemChanges> ExtensionHost::enumerate_changes_in_batches(
    const std::string& container, const SyncAnchor& anchor, const ItemBatchReceiver& receiver) {
  return enumerate_changes(container, anchor, &receiver);
}

HostAnswer<ItemChanges> ExtensionHost::enumerate_changes(const std::string& container,
                                                         const SyncAnchor& anchor,
                                                         const ItemBatchReceiver* receiver) {
  auto enumerator = enumerator_for(container);
  if (!enumerator) return tl::unexpected(enumerator.error());
  ChangesObserver observer(receiver);
  objc::send<void>(enumerator->get(), "enumerateChangesForObserver:fromSyncAnchor:",
                   static_cast<ChangeObserver*>(&observer), &anchor);
  auto result = observer.result(finish_timeout);
  objc::send<void>(enumerator->get(), "invalidate");
  // The anchor moves on only after a success. After a failure the next signal starts from the old
  // anchor and may see changes again, but does not skip them. With `more_coming` set, the next
  // enumeration carries on from here.
  if (result) remember_anchor(container, result->anchor);
  return result;
}

HostAnswer<SyncAnchor> ExtensionHost::current_anchor(const std::string& container) {
  auto enumerator = enumerator_for(container);
  if (!enumerator) return tl::unexpected(enumerator.error());
  // The anchor is answered but not remembered: remembering it would make the next signal skip the
  // changes between the stored anchor and this one.
  auto anchor = ask_current_anchor(*enumerator, finish_timeout);
  objc::send<void>(enumerator->get(), "invalidate");
  return anchor;
}

// Enumerates the changes since the remembered anchor, passing updates to the listeners as they
// arrive, falls back to a full listing when the anchor has expired, then logs the reaction and
// sends the last part.
json::Value ExtensionHost::signal(const std::string& container) {
  std::vector<SignalListener> listeners;
  {
    std::lock_guard lock(mutex_);
    // Listeners are called on this copy, outside the lock: one that enumerates or adds a listener
    // takes `mutex_` again, which would deadlock if it were held. A listener added meanwhile is
    // first told of the next signal.
    listeners = listeners_;
  }
  SignalReaction part;
  part.container = container;
  part.started = std::chrono::steady_clock::now();
  part.last = false;
  // What the log keeps of it: the first items of each list, and the counts.
  SignalReaction logged;
  logged.container = container;
  std::uint64_t updated_count = 0;
  // Used by both the change enumeration and the full listing. The log's copies are made before the
  // batch is moved into `part`, which leaves it empty. The count covers every item, the log only
  // the first `kLoggedItemsPerList`.
  const ItemBatchReceiver hand_on = [&](std::vector<ItemProperties> batch) {
    updated_count += batch.size();
    for (std::size_t i = 0; i < batch.size() && logged.changes.updated.size() < kLoggedItemsPerList;
         ++i)
      logged.changes.updated.push_back(batch[i]);
    part.changes.updated = std::move(batch);
    for (const SignalListener& listener : listeners) listener(part);
    // Frees the batch before the next one comes, and keeps its items out of the last part when the
    // enumeration fails and `part.changes` is not replaced.
    part.changes.updated = {};
  };
  HostAnswer<ItemChanges> changes =
      enumerate_changes_in_batches(container, remembered_anchor(container), hand_on);
  // Only an expired anchor leads to the full listing. Any other error goes to the listeners in the
  // last part.
  if (!changes && changes.error().domain == kFileProviderErrorDomain &&
      changes.error().code == kSyncAnchorExpired) {
    // Set before the listing starts, so that its batches already reach the listeners marked as
    // full.
    part.full = true;
    HostAnswer<ListingEnd> listed = enumerate_items_in_batches(container, std::nullopt, hand_on);
    if (listed) {
      ItemChanges all;
      // The listing has just asked for the current anchor and remembered it, so it is read back
      // from there. `deleted` stays empty: a listing names no removed items, and a listener has to
      // infer them from `full`.
      all.anchor = remembered_anchor(container);
      changes = std::move(all);
    } else {
      changes = tl::unexpected(listed.error());
    }
  }
  part.last = true;
  if (changes)
    part.changes = std::move(*changes);
  else
    part.error = changes.error();
  // Copied only now, because whether the listing was full and whether it failed are settled by the
  // enumerations above.
  logged.full = part.full;
  logged.error = part.error;
  logged.changes.anchor = part.changes.anchor;
  for (std::size_t i = 0; i < part.changes.deleted.size() && i < kLoggedItemsPerList; ++i)
    logged.changes.deleted.push_back(part.changes.deleted[i]);
  // The true counts go along with the shortened lists, so the event can tell how many items there
  // were.
  json::Value event = signal_event(logged, updated_count, part.changes.deleted.size());
  signal_log_.append(event);
  // The last part goes out after the event is in the log, so a listener that reacts to it finds
  // the event there.
  for (const SignalListener& listener : listeners) listener(part);
  return event;
}

void ExtensionHost::add_signal_listener(SignalListener listener) {
  std::lock_guard lock(mutex_);
  listeners_.push_back(std::move(listener));
}

void ExtensionHost::remember_anchor(const std::string& container, const SyncAnchor& anchor) {
  std::lock_guard lock(mutex_);
  anchors_.remember(container, anchor);
}

// Answers a copy, so the caller can use the anchor through a long enumeration without holding the
// lock.
SyncAnchor ExtensionHost::remembered_anchor(const std::string& container) {
  std::lock_guard lock(mutex_);
  return anchors_.find(container);
}

}  // namespace kestro::platform::fileprovider
