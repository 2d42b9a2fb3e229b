/*
 * Takes in what the extension reports through its observer callbacks and forms the JSON that the
 * socket answers with. Each observer reads the items into properties first and only then enters
 * its Answer, where add gathers parts and finish or fail ends the wait that result() is blocked
 * in. Once that wait has ended, further parts and endings are dropped. The JSON functions build on
 * one another, with item_to_json as the common form of an item.
 */
#include "platform/fileprovider/extension_host_answers.h"

#include "platform/fileprovider/item.h"
#include "platform/fileprovider/item_json.h"

namespace kestro::platform::fileprovider {

void append_properties(std::vector<ItemProperties>& out, const std::vector<objc::Id>& items) {
  for (const objc::Id& item : items) {
    if (item) out.push_back(read_item_properties(item.get()));
  }
}

// The properties are read before add takes the answer's lock, and the receiver runs inside it, so
// batches reach the receiver one at a time and none reaches it once result() has given up. A batch
// whose items were all null still counts in batches.
void ItemsObserver::did_enumerate_items(std::vector<objc::Id> items) {
  std::vector<ItemProperties> batch;
  batch.reserve(items.size());
  append_properties(batch, items);
  items.clear();  // the extension's items go before the receiver keeps their properties
  answer_.add([&](ListingEnd& end) {
    ++end.batches;
    receiver_(std::move(batch));
  });
}

void ItemsObserver::finish_enumerating_up_to_page(std::optional<Page> next_page) {
  answer_.finish([&](ListingEnd& end) { end.next_page = std::move(next_page); });
}

// Batches handed over earlier stay with the receiver; result() itself then gives only the error.
void ItemsObserver::finish_enumerating_with_error(ProviderError error) {
  answer_.fail(std::move(error));
}

void ChangesObserver::did_update_items(std::vector<objc::Id> items) {
  std::vector<ItemProperties> batch;
  batch.reserve(items.size());
  append_properties(batch, items);
  items.clear();  // the extension's items go before the receiver keeps their properties
  answer_.add([&](ItemChanges& changes) {
    if (receiver_ != nullptr) {
      (*receiver_)(std::move(batch));
      return;
    }
    // Without a receiver the batches accumulate: two calls with 3 and 2 items leave 5 in updated.
    for (ItemProperties& item : batch) changes.updated.push_back(std::move(item));
  });
}

void ChangesObserver::did_delete_items(std::vector<std::string> identifiers) {
  answer_.add([&](ItemChanges& changes) {
    for (std::string& id : identifiers) changes.deleted.push_back(std::move(id));
  });
}

void ChangesObserver::finish_enumerating_changes(SyncAnchor anchor, bool more_coming) {
  answer_.finish([&](ItemChanges& changes) {
    changes.anchor = std::move(anchor);
    changes.more_coming = more_coming;
  });
}

void ChangesObserver::finish_enumerating_with_error(ProviderError error) {
  answer_.fail(std::move(error));
}

json::Value error_to_json(const ProviderError& error) {
  json::Value out = json::Value::object();
  out.add("domain", error.domain);
  out.add("code", error.code);
  out.add("description", error.localized_description);
  return out;
}

json::Value items_to_json(const std::vector<ItemProperties>& items) {
  json::Value out = json::Value::array();
  for (const ItemProperties& item : items) out.push(item_to_json(item));
  return out;
}

json::Value item_answer(const ItemProperties& item) {
  json::Value out = json::Value::object();
  out.add("item", item_to_json(item));
  return out;
}

json::Value changes_to_json(const ItemChanges& changes) {
  json::Value out = json::Value::object();
  json::Value deleted = json::Value::array();
  for (const std::string& id : changes.deleted) deleted.push(id);
  out.add("deleted", std::move(deleted));
  out.add("updated", items_to_json(changes.updated));
  out.add("anchor", to_hex(changes.anchor));
  out.add("more_coming", changes.more_coming);
  return out;
}

// After an error the event keeps its shape: both lists are empty, the anchor is null and both
// counts are 0. Otherwise a list may be shorter than its count: 100 logged ids out of 5000 deleted
// ones give a list of 100 and a deleted_count of 5000.
json::Value signal_event(const SignalReaction& logged, std::uint64_t updated_count,
                         std::uint64_t deleted_count) {
  json::Value event = json::Value::object();
  event.add("container", logged.container);
  event.add("full", logged.full);
  json::Value deleted = json::Value::array();
  json::Value updated = json::Value::array();
  if (!logged.error) {
    for (const std::string& id : logged.changes.deleted) deleted.push(id);
    for (const ItemProperties& item : logged.changes.updated) updated.push(item_to_json(item));
  }
  event.add("deleted", std::move(deleted));
  event.add("updated", std::move(updated));
  if (!logged.error) {
    event.add("anchor", to_hex(logged.changes.anchor));
    event.add("error", nullptr);
  } else {
    event.add("anchor", nullptr);
    event.add("error", error_to_json(*logged.error));
  }
  event.add("deleted_count", logged.error ? std::uint64_t{0} : deleted_count);
  event.add("updated_count", logged.error ? std::uint64_t{0} : updated_count);
  return event;
}

}  // namespace kestro::platform::fileprovider
