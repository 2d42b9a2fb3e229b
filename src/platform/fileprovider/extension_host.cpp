#include "platform/fileprovider/extension_host.h"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>
#include <variant>

#include "platform/fileprovider/action_ui.h"
#include "platform/fileprovider/freed_memory.h"
#include "platform/fileprovider/item.h"
#include "platform/fileprovider/item_json.h"
#include "platform/fileprovider/item_records.h"
#include "platform/fileprovider/operations.h"
#include "platform/fileprovider/provider_errors.h"
#include "platform/objc/class_description.h"

namespace kestro::platform::fileprovider {

namespace {

using Answer = tl::expected<json::Value, ProviderError>;

ProviderError host_error(std::string description, std::int64_t code = 1) {
  return ProviderError{std::move(description), std::string(kHostErrorDomain), code};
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

// A signal's reaction as an event. `logged` holds the lists as far as they are logged; their full
// lengths are "deleted_count" and "updated_count".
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

void append_properties(std::vector<ItemProperties>& out, const std::vector<objc::Id>& items) {
  for (const objc::Id& item : items) {
    if (item) out.push_back(read_item_properties(item.get()));
  }
}

std::optional<std::string> text_argument(const json::Value& request, std::string_view key) {
  const json::Value* value = request.find(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string();
}

// Waits for one of the finishing messages; the extension may call from any thread.
class Finish {
 public:
  void done() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    changed_.notify_all();
  }
  bool wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return finished_; });
  }
  std::mutex& mutex() { return mutex_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool finished_ = false;
};

// Hands each batch the extension reports to the receiver as it comes, made into properties.
class ItemsObserver final : public EnumerationObserver {
 public:
  explicit ItemsObserver(const ItemBatchReceiver& receiver) : receiver_(receiver) {}

  void did_enumerate_items(std::vector<objc::Id> items) override {
    std::vector<ItemProperties> batch;
    batch.reserve(items.size());
    append_properties(batch, items);
    items.clear();  // the extension's items go before the receiver keeps their properties
    std::lock_guard lock(finish_.mutex());
    if (answered_) return;  // too late: the call has failed already
    ++end_.batches;
    receiver_(std::move(batch));
  }
  void finish_enumerating_up_to_page(std::optional<Page> next_page) override {
    {
      std::lock_guard lock(finish_.mutex());
      end_.next_page = std::move(next_page);
    }
    finish_.done();
  }
  void finish_enumerating_with_error(ProviderError error) override {
    {
      std::lock_guard lock(finish_.mutex());
      error_ = std::move(error);
    }
    finish_.done();
  }

  HostAnswer<ListingEnd> result(std::chrono::milliseconds timeout) {
    const bool finished = finish_.wait(timeout);
    std::lock_guard lock(finish_.mutex());
    answered_ = true;
    if (!finished) return tl::unexpected(host_error("the enumeration did not finish"));
    if (error_) return tl::unexpected(*error_);
    return std::move(end_);
  }

 private:
  const ItemBatchReceiver& receiver_;
  Finish finish_;
  ListingEnd end_;
  std::optional<ProviderError> error_;
  bool answered_ = false;
};

// Compact records of a listing, in pieces of about this size: the frame grows without copies.
constexpr std::size_t kFramePiece = std::size_t{1} << 20;

// Collects a change enumeration; with a receiver, the updated items go to it batch by batch as
// they come instead of into the answer.
class ChangesObserver final : public ChangeObserver {
 public:
  explicit ChangesObserver(const ItemBatchReceiver* receiver) : receiver_(receiver) {}

  void did_update_items(std::vector<objc::Id> items) override {
    std::vector<ItemProperties> batch;
    batch.reserve(items.size());
    append_properties(batch, items);
    items.clear();  // the extension's items go before the receiver keeps their properties
    std::lock_guard lock(finish_.mutex());
    if (answered_) return;  // too late: the call has failed already
    if (receiver_ != nullptr) {
      (*receiver_)(std::move(batch));
      return;
    }
    for (ItemProperties& item : batch) changes_.updated.push_back(std::move(item));
  }
  void did_delete_items(std::vector<std::string> identifiers) override {
    std::lock_guard lock(finish_.mutex());
    for (std::string& id : identifiers) changes_.deleted.push_back(std::move(id));
  }
  void finish_enumerating_changes(SyncAnchor anchor, bool more_coming) override {
    {
      std::lock_guard lock(finish_.mutex());
      changes_.anchor = std::move(anchor);
      changes_.more_coming = more_coming;
    }
    finish_.done();
  }
  void finish_enumerating_with_error(ProviderError error) override {
    {
      std::lock_guard lock(finish_.mutex());
      error_ = std::move(error);
    }
    finish_.done();
  }

  HostAnswer<ItemChanges> result(std::chrono::milliseconds timeout) {
    const bool finished = finish_.wait(timeout);
    std::lock_guard lock(finish_.mutex());
    answered_ = true;
    if (!finished) return tl::unexpected(host_error("the change enumeration did not finish"));
    if (error_) return tl::unexpected(*error_);
    return std::move(changes_);
  }

 private:
  const ItemBatchReceiver* receiver_;
  Finish finish_;
  ItemChanges changes_;
  std::optional<ProviderError> error_;
  bool answered_ = false;
};

// --- the item templates the system hands to creation and modification ---

struct TemplateValues {
  std::string identifier;
  std::string parent;
  std::string filename;
};

const objc::Class& nsobject() { return *objc::Runtime::shared().find_class("NSObject"); }

std::size_t template_record_offset();

TemplateValues* template_values(objc::Object* self) {
  TemplateValues* values = nullptr;
  std::memcpy(&values, self->ivar_storage(template_record_offset()), sizeof values);
  return values;
}
std::string template_identifier(objc::Object* self) { return template_values(self)->identifier; }
std::string template_parent(objc::Object* self) { return template_values(self)->parent; }
std::string template_filename(objc::Object* self) { return template_values(self)->filename; }
void template_dealloc(objc::Object* self) {
  delete template_values(self);
  objc::send_super<void>(nsobject(), self, "dealloc");
}

const objc::Class& template_class() {
  static const objc::Class* cls = [] {
    static constexpr std::array steps = {objc::method("itemIdentifier", "@@:"),
                                         objc::method("parentItemIdentifier", "@@:"),
                                         objc::method("filename", "@@:"),
                                         objc::method("dealloc", "v@:")};
    static constexpr std::array ivars = {
        objc::IvarDescription{"values", "^v", sizeof(void*), alignof(void*)}};
    auto made = objc::register_described_class(
        {"KestroHostItemTemplate", "NSObject", steps, ivars},
        [](std::string_view s) -> objc::Imp {
          if (s == "itemIdentifier") return objc::to_imp(&template_identifier);
          if (s == "parentItemIdentifier") return objc::to_imp(&template_parent);
          if (s == "filename") return objc::to_imp(&template_filename);
          if (s == "dealloc") return objc::to_imp(&template_dealloc);
          return nullptr;
        });
    if (!made) {
      std::fprintf(stderr, "cannot register the host's item template class\n");
      std::abort();
    }
    return *made;
  }();
  return *cls;
}

std::size_t template_record_offset() {
  static const std::size_t offset = *template_class().ivar_offset("values");
  return offset;
}

objc::Id new_template(TemplateValues values) {
  objc::Object* object = objc::Object::alloc(template_class());
  auto* owned = new TemplateValues(std::move(values));
  std::memcpy(object->ivar_storage(template_record_offset()), &owned, sizeof owned);
  return objc::Id::adopt(object);
}

std::optional<std::filesystem::path> path_argument(const json::Value& request, std::string_view key) {
  auto text = text_argument(request, key);
  if (!text || text->empty()) return std::nullopt;
  return std::filesystem::path(*text);
}

// The answers of the lasting operations. Their state is shared with the handler, since an
// extension may answer after the host stopped waiting: it then writes into this state, never
// into a finished call's stack.
template <class Values>
class SharedAnswer {
 public:
  // Records what the extension answered and wakes the waiting call.
  // Only the first answer counts (a cancelled call may still be answered by the extension).
  void record(Values values, std::optional<ProviderError> error) {
    {
      std::lock_guard lock(finish_.mutex());
      if (answered_) return;
      answered_ = true;
      values_ = std::move(values);
      error_ = std::move(error);
    }
    finish_.done();
  }
  // The answered values; the extension's error as it is, or "the {what} did not finish" when
  // no answer came within `timeout`.
  tl::expected<Values, ProviderError> wait(std::chrono::milliseconds timeout,
                                           std::string_view what) {
    if (!finish_.wait(timeout))
      return tl::unexpected(host_error(fmt::format("the {} did not finish", what)));
    std::lock_guard lock(finish_.mutex());
    if (error_) return tl::unexpected(*error_);
    return values_;
  }

 private:
  Finish finish_;
  bool answered_ = false;
  Values values_{};
  std::optional<ProviderError> error_;
};

class ItemChange {
 public:
  ItemChangeHandler handler() const {
    return
        [state = state_](objc::Id item, std::uint64_t, bool, std::optional<ProviderError> error) {
          state->record(std::move(item), std::move(error));
        };
  }
  HostAnswer<ItemProperties> result(std::chrono::milliseconds timeout,
                                    std::string_view what) const {
    auto item = state_->wait(timeout, what);
    if (!item) return tl::unexpected(item.error());
    if (!*item) return tl::unexpected(host_error("the extension answered neither item nor error"));
    return read_item_properties(item->get());
  }

 private:
  std::shared_ptr<SharedAnswer<objc::Id>> state_ = std::make_shared<SharedAnswer<objc::Id>>();
};

class ErrorAnswer {
 public:
  ErrorHandler handler() const {
    return [state = state_](std::optional<ProviderError> error) {
      state->record({}, std::move(error));
    };
  }
  HostAnswer<void> result(std::chrono::milliseconds timeout, std::string_view what) const {
    auto answered = state_->wait(timeout, what);
    if (!answered) return tl::unexpected(answered.error());
    return {};
  }

 private:
  std::shared_ptr<SharedAnswer<std::monostate>> state_ =
      std::make_shared<SharedAnswer<std::monostate>>();
};

class FetchAnswer {
 public:
  FetchHandler handler() const {
    return [state = state_](std::optional<std::filesystem::path> file, objc::Id item,
                            std::optional<ProviderError> error) {
      state->record({std::move(file), std::move(item)}, std::move(error));
    };
  }
  // Answers the cancellation at once when `cancel` comes first, and cancels `progress`.
  HostAnswer<FetchedContents> result(std::chrono::milliseconds timeout,
                                     const runtime::CancellationToken& cancel,
                                     const Progress& progress) const {
    const runtime::CancelRegistration registration = cancel.on_cancel([state = state_, progress] {
      if (progress) progress->cancelled.cancel();
      state->record({}, ProviderError{"the fetch was cancelled", std::string(kCocoaErrorDomain),
                                      kUserCancelled});
    });
    auto fetched = state_->wait(timeout, "content fetch");
    if (!fetched) return tl::unexpected(fetched.error());
    const auto& [file, item] = *fetched;
    if (!file || !item)
      return tl::unexpected(host_error("the extension answered neither file nor error"));
    return FetchedContents{*file, read_item_properties(item.get())};
  }

 private:
  using Fetched = std::pair<std::optional<std::filesystem::path>, objc::Id>;
  std::shared_ptr<SharedAnswer<Fetched>> state_ = std::make_shared<SharedAnswer<Fetched>>();
};

}  // namespace

Result<std::unique_ptr<ExtensionHost>> ExtensionHost::start(const Domain& domain,
                                                            std::string_view principal_class) {
  const objc::Class* cls = objc::Runtime::shared().find_class(principal_class);
  if (cls == nullptr)
    return fail(fmt::format("the principal class {} is not registered", principal_class));
  objc::Object* allocated = objc::Object::alloc(*cls);
  objc::Object* initialised = objc::send<objc::Object*>(allocated, "initWithDomain:", &domain);
  if (initialised == nullptr)
    return fail(fmt::format("{} refused initWithDomain:", principal_class));
  return std::unique_ptr<ExtensionHost>(new ExtensionHost(
      domain, std::string(principal_class), objc::Id::adopt(initialised)));
}

ExtensionHost::ExtensionHost(Domain domain, std::string principal, objc::Id extension)
    : domain_(std::move(domain)), principal_(std::move(principal)),
      extension_(std::move(extension)) {}

ExtensionHost::~ExtensionHost() {
  if (extension_) objc::send<void>(extension_.get(), "invalidate");
}

json::Value ExtensionHost::handle(const json::Value& request) {
  json::Value out = json::Value::object();
  if (const json::Value* id = request.find("id")) out.add("id", *id);
  else out.add("id", nullptr);
  Answer answer = tl::unexpected(host_error("a request is an object with a \"call\" text"));
  if (auto call = text_argument(request, "call")) answer = dispatch(*call, request);
  if (answer) {
    // A frame of the result travels beside the answer's line (host_server.h).
    std::optional<json::Value> frame;
    if (answer->is_object()) {
      json::Object& members = answer->as_object();
      for (auto it = members.begin(); it != members.end(); ++it) {
        if (it->key == "frame") {
          frame = std::move(it->value);
          members.erase(it);
          break;
        }
      }
    }
    out.add("ok", true);
    out.add("result", std::move(*answer));
    if (frame) out.add("frame", std::move(*frame));
  } else {
    out.add("ok", false);
    out.add("error", error_to_json(answer.error()));
  }
  return out;
}

Answer ExtensionHost::dispatch(const std::string& call, const json::Value& request) {
  if (call == "ping") {
    json::Value out = json::Value::object();
    out.add("domain", domain_.identifier);
    out.add("principal_class", principal_);
    out.add("pid", static_cast<std::int64_t>(::getpid()));
    return out;
  }
  if (call == "signal_log") {
    std::uint64_t since = 0;
    if (const json::Value* s = request.find("since"); s != nullptr && s->as_u64())
      since = *s->as_u64();
    return signal_log_.since(since);
  }
  if (call == "prepare_action") return prepare_action(request);
  if (call == "children_named") {
    auto container = text_argument(request, "container");
    auto filename = text_argument(request, "filename");
    if (!container || !filename)
      return tl::unexpected(
          host_error("children_named needs the texts \"container\" and \"filename\""));
    return children_named(*container, *filename).map([](const std::vector<ItemProperties>& items) {
      json::Value out = json::Value::object();
      out.add("items", items_to_json(items));
      return out;
    });
  }
  if (call == "create_item") return create_item_call(request);
  if (call == "modify_item") return modify_item_call(request);
  if (call == "perform_action") return perform_action(request);
  const bool by_item = call == "item" || call == "fetch_contents" || call == "delete_item";
  const char* key = by_item ? "identifier" : "container";
  std::optional<std::string> target = text_argument(request, key);
  if (!target) return tl::unexpected(host_error(fmt::format("{} needs the text \"{}\"", call, key)));
  if (call == "item") return item(*target).map(item_answer);
  if (call == "fetch_contents") {
    return fetch_contents(*target).map([](const FetchedContents& fetched) {
      json::Value out = json::Value::object();
      out.add("path", fetched.path.string());
      out.add("item", item_to_json(fetched.item));
      return out;
    });
  }
  if (call == "delete_item") return delete_item(*target).map([] { return json::Value::object(); });
  if (call == "enumerate_items") {
    std::optional<Page> page;
    if (auto hex = text_argument(request, "page")) {
      page = from_hex(*hex);
      if (!page) return tl::unexpected(host_error("the page is not hexadecimal"));
    }
    const bool records = text_argument(request, "form") == "records";
    // Each batch is written out as it comes (records or JSON items): the listing's
    // properties are never all held at once.
    json::Value frame = json::Value::array();
    std::string piece;
    std::uint64_t count = 0;
    json::Value items = json::Value::array();
    const ItemBatchReceiver receiver = [&](std::vector<ItemProperties> batch) {
      count += batch.size();
      for (const ItemProperties& item : batch) {
        if (!records) {
          items.push(item_to_json(item));
          continue;
        }
        append_item_record(piece, item);
        if (piece.size() >= kFramePiece) frame.push(std::exchange(piece, std::string()));
      }
    };
    auto end = enumerate_items_in_batches(*target, page, receiver);
    if (!end) return tl::unexpected(end.error());
    json::Value out = json::Value::object();
    if (records) {
      out.add("records", count);
    } else {
      out.add("items", std::move(items));
    }
    out.add("batches", end->batches);
    out.add("next_page",
            end->next_page ? json::Value(to_hex(*end->next_page)) : json::Value(nullptr));
    if (records) {
      if (!piece.empty()) frame.push(std::move(piece));
      out.add("frame", std::move(frame));
    }
    return out;
  }
  if (call == "enumerate_changes") {
    SyncAnchor anchor = remembered_anchor(*target);
    if (auto hex = text_argument(request, "anchor")) {
      auto bytes = from_hex(*hex);
      if (!bytes) return tl::unexpected(host_error("the anchor is not hexadecimal"));
      anchor = std::move(*bytes);
    }
    return enumerate_changes(*target, anchor).map(changes_to_json);
  }
  if (call == "current_anchor") {
    auto anchor = current_anchor(*target);
    if (!anchor) return tl::unexpected(anchor.error());
    json::Value out = json::Value::object();
    out.add("anchor", to_hex(*anchor));
    return out;
  }
  if (call == "signal_enumerator") {
    // Answered as logged: the caller learns what the signal did, not every item it listed.
    json::Value event = signal(*target);
    const bool large = event.find("updated_count")->as_u64().value_or(0) +
                           event.find("deleted_count")->as_u64().value_or(0) >=
                       kLargeListingItems;
    if (large) runtime::return_freed_memory();
    return event;
  }
  return tl::unexpected(host_error(fmt::format("unknown call \"{}\"", call)));
}

Answer ExtensionHost::prepare_action(const json::Value& request) {
  const std::optional<std::string> action = text_argument(request, "action");
  const json::Value* items = request.find("items");
  if (!action || items == nullptr || !items->is_array())
    return tl::unexpected(
        host_error("prepare_action needs the text \"action\" and the list \"items\""));
  std::vector<std::string> identifiers;
  for (const json::Value& item : items->as_array()) {
    if (!item.is_string()) return tl::unexpected(host_error("every item identifier is a text"));
    identifiers.push_back(item.as_string());
  }
  auto outcome = run_action_ui(ui_extension, *action, identifiers, finish_timeout);
  if (!outcome) return tl::unexpected(host_error(outcome.error().message()));
  json::Value out = json::Value::object();
  out.add("completed", outcome->completed);
  out.add("completions", outcome->completions);
  return out;
}

HostAnswer<ItemProperties> ExtensionHost::item(const std::string& identifier) {
  const Request request;
  Finish finish;
  objc::Id found;
  std::optional<ProviderError> error;
  const ItemHandler handler = [&](objc::Id item, std::optional<ProviderError> e) {
    {
      std::lock_guard lock(finish.mutex());
      found = std::move(item);
      error = std::move(e);
    }
    finish.done();
  };
  objc::send<Progress>(extension_.get(), "itemForIdentifier:request:completionHandler:",
                       &identifier, &request, &handler);
  if (!finish.wait(finish_timeout)) return tl::unexpected(host_error("the item lookup did not finish"));
  std::lock_guard lock(finish.mutex());
  if (error) return tl::unexpected(*error);
  if (!found) return tl::unexpected(host_error("the extension answered neither item nor error"));
  return read_item_properties(found.get());
}

HostAnswer<FetchedContents> ExtensionHost::fetch_contents(
    const std::string& identifier, const runtime::CancellationToken& cancel) {
  const Request request;
  const FetchAnswer answer;
  const FetchHandler handler = answer.handler();
  const Progress progress = objc::send<Progress>(
      extension_.get(),
      "fetchContentsForItemWithIdentifier:version:request:completionHandler:", &identifier,
      static_cast<const ItemVersion*>(nullptr), &request, &handler);
  return answer.result(fetch_timeout, cancel, progress);
}

Answer ExtensionHost::create_item_call(const json::Value& request) {
  auto parent = text_argument(request, "parent");
  auto filename = text_argument(request, "filename");
  if (!parent || !filename)
    return tl::unexpected(host_error("create_item needs the texts \"parent\" and \"filename\""));
  return create_item(*parent, *filename, path_argument(request, "contents")).map(item_answer);
}

HostAnswer<ItemProperties> ExtensionHost::create_item(
    const std::string& parent, const std::string& filename,
    const std::optional<std::filesystem::path>& contents) {
  objc::Id item_template = new_template({"", parent, filename});
  const Request system_request;
  ItemChange change;
  const ItemChangeHandler handler = change.handler();
  objc::send<Progress>(extension_.get(),
                       "createItemBasedOnTemplate:fields:contents:options:request:completionHandler:",
                       item_template.get(), std::uint64_t{0}, contents ? &*contents : nullptr,
                       std::uint64_t{0}, &system_request, &handler);
  return change.result(finish_timeout, "creation");
}

Answer ExtensionHost::modify_item_call(const json::Value& request) {
  auto identifier = text_argument(request, "identifier");
  if (!identifier) return tl::unexpected(host_error("modify_item needs the text \"identifier\""));
  ItemModification modification;
  modification.identifier = *identifier;
  modification.filename = text_argument(request, "filename");
  modification.parent = text_argument(request, "parent");
  modification.contents = path_argument(request, "contents");
  if (const json::Value* given = request.find("fields"); given != nullptr && given->as_u64())
    modification.fields = *given->as_u64();
  return modify_item(modification).map(item_answer);
}

HostAnswer<ItemProperties> ExtensionHost::modify_item(const ItemModification& modification) {
  std::uint64_t fields = 0;
  if (modification.fields) {
    fields = *modification.fields;
  } else {
    if (modification.contents) fields |= kFieldContents;
    if (modification.filename) fields |= kFieldFilename;
    if (modification.parent) fields |= kFieldParentItemIdentifier;
  }
  objc::Id item = new_template({modification.identifier, modification.parent.value_or(""),
                                modification.filename.value_or("")});
  const std::optional<std::filesystem::path>& contents = modification.contents;
  const Request system_request;
  ItemChange change;
  const ItemChangeHandler handler = change.handler();
  objc::send<Progress>(extension_.get(),
                       "modifyItem:baseVersion:changedFields:contents:options:request:completionHandler:",
                       item.get(), static_cast<const ItemVersion*>(nullptr), fields,
                       contents ? &*contents : nullptr, std::uint64_t{0}, &system_request,
                       &handler);
  return change.result(finish_timeout, "modification");
}

HostAnswer<std::vector<ItemProperties>> ExtensionHost::children_named(const std::string& container,
                                                                      const std::string& filename) {
  // An extension without the look-up: its listing, filtered.
  if (!extension_.get()->cls().responds_to(kChildLookupSelector))
    return ExtensionCalls::children_named(container, filename);
  const Request request;
  const auto answer = std::make_shared<SharedAnswer<std::vector<objc::Id>>>();
  const ItemsHandler handler = [answer](std::vector<objc::Id> items,
                                        std::optional<ProviderError> error) {
    answer->record(std::move(items), std::move(error));
  };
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
  ErrorAnswer answer;
  const ErrorHandler handler = answer.handler();
  objc::send<Progress>(extension_.get(),
                       "deleteItemWithIdentifier:baseVersion:options:request:completionHandler:",
                       &identifier, static_cast<const ItemVersion*>(nullptr), std::uint64_t{0},
                       &request, &handler);
  return answer.result(finish_timeout, "deletion");
}

Answer ExtensionHost::perform_action(const json::Value& request) {
  const json::Value* items = request.find("identifiers");
  if (items == nullptr || !items->is_array())
    return tl::unexpected(host_error("perform_action needs the list \"identifiers\""));
  std::vector<std::string> identifiers;
  for (const json::Value& item : items->as_array()) {
    if (!item.is_string()) return tl::unexpected(host_error("an identifier is a text"));
    identifiers.push_back(item.as_string());
  }
  const std::string action = text_argument(request, "action").value_or("open");
  ErrorAnswer answer;
  const ErrorHandler handler = answer.handler();
  objc::send<Progress>(extension_.get(),
                       "performActionWithIdentifier:onItemsWithIdentifiers:completionHandler:",
                       &action, &identifiers, &handler);
  return answer.result(finish_timeout, "action").map([] { return json::Value::object(); });
}

tl::expected<objc::Id, ProviderError> ExtensionHost::enumerator_for(const std::string& container) {
  const Request request;
  ProviderError error;
  objc::Object* enumerator = objc::send<objc::Object*>(
      extension_.get(), "enumeratorForContainerItemIdentifier:request:error:", &container,
      &request, &error);
  if (enumerator == nullptr) return tl::unexpected(std::move(error));
  return objc::Id::adopt(enumerator);
}

HostAnswer<ItemListing> ExtensionHost::enumerate_items(const std::string& container,
                                                      const std::optional<Page>& page) {
  ItemListing listing;
  const ItemBatchReceiver receiver = [&](std::vector<ItemProperties> batch) {
    if (listing.items.empty()) {
      listing.items = std::move(batch);
    } else {
      listing.items.insert(listing.items.end(), std::make_move_iterator(batch.begin()),
                           std::make_move_iterator(batch.end()));
    }
  };
  auto end = enumerate_items_in_batches(container, page, receiver);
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
  const Page start = page.value_or(Page{});
  objc::send<void>(enumerator->get(), "enumerateItemsForObserver:startingAtPage:",
                   static_cast<EnumerationObserver*>(&observer), &start);
  HostAnswer<ListingEnd> answer = observer.result(finish_timeout);
  if (answer) {
    // The system asks for the anchor after a full enumeration, to ask for changes from it.
    Finish finish;
    SyncAnchor anchor;
    const AnchorHandler handler = [&](SyncAnchor a) {
      {
        std::lock_guard lock(finish.mutex());
        anchor = std::move(a);
      }
      finish.done();
    };
    objc::send<void>(enumerator->get(), "currentSyncAnchorWithCompletionHandler:", &handler);
    if (finish.wait(finish_timeout)) {
      std::lock_guard lock(finish.mutex());
      remember_anchor(container, anchor);
    }
  }
  objc::send<void>(enumerator->get(), "invalidate");
  return answer;
}

HostAnswer<ItemChanges> ExtensionHost::enumerate_changes(const std::string& container,
                                                        const SyncAnchor& anchor) {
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
  if (result) remember_anchor(container, result->anchor);
  return result;
}

HostAnswer<SyncAnchor> ExtensionHost::current_anchor(const std::string& container) {
  auto enumerator = enumerator_for(container);
  if (!enumerator) return tl::unexpected(enumerator.error());
  Finish finish;
  SyncAnchor anchor;
  const AnchorHandler handler = [&](SyncAnchor a) {
    {
      std::lock_guard lock(finish.mutex());
      anchor = std::move(a);
    }
    finish.done();
  };
  objc::send<void>(enumerator->get(), "currentSyncAnchorWithCompletionHandler:", &handler);
  const bool finished = finish.wait(finish_timeout);
  objc::send<void>(enumerator->get(), "invalidate");
  if (!finished) return tl::unexpected(host_error("the anchor request did not finish"));
  std::lock_guard lock(finish.mutex());
  return anchor;
}

json::Value ExtensionHost::signal(const std::string& container) {
  std::vector<SignalListener> listeners;
  {
    std::lock_guard lock(mutex_);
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
  const ItemBatchReceiver hand_on = [&](std::vector<ItemProperties> batch) {
    updated_count += batch.size();
    for (std::size_t i = 0;
         i < batch.size() && logged.changes.updated.size() < kLoggedItemsPerList; ++i)
      logged.changes.updated.push_back(batch[i]);
    part.changes.updated = std::move(batch);
    for (const SignalListener& listener : listeners) listener(part);
    part.changes.updated = {};
  };
  HostAnswer<ItemChanges> changes =
      enumerate_changes_in_batches(container, remembered_anchor(container), hand_on);
  if (!changes && changes.error().domain == kFileProviderErrorDomain &&
      changes.error().code == kSyncAnchorExpired) {
    part.full = true;
    HostAnswer<ListingEnd> listed = enumerate_items_in_batches(container, std::nullopt, hand_on);
    if (listed) {
      ItemChanges all;
      all.anchor = remembered_anchor(container);
      changes = std::move(all);
    } else {
      changes = tl::unexpected(listed.error());
    }
  }
  part.last = true;
  if (changes) part.changes = std::move(*changes);
  else part.error = changes.error();
  logged.full = part.full;
  logged.error = part.error;
  logged.changes.anchor = part.changes.anchor;
  for (std::size_t i = 0; i < part.changes.deleted.size() && i < kLoggedItemsPerList; ++i)
    logged.changes.deleted.push_back(part.changes.deleted[i]);
  json::Value event = signal_event(logged, updated_count, part.changes.deleted.size());
  signal_log_.append(event);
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

SyncAnchor ExtensionHost::remembered_anchor(const std::string& container) {
  std::lock_guard lock(mutex_);
  return anchors_.find(container);
}

}  // namespace kestro::platform::fileprovider
