// The host protocol: the socket's JSON calls (extension_host.h), read into the typed calls and
// answered in their JSON forms.
#include <fmt/format.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/fileprovider/action_ui.h"
#include "platform/fileprovider/extension_host.h"
#include "platform/fileprovider/extension_host_answers.h"
#include "platform/fileprovider/freed_memory.h"
#include "platform/fileprovider/item_json.h"
#include "platform/fileprovider/item_records.h"
#include "platform/fileprovider/operations.h"

namespace kestro::platform::fileprovider {

namespace {

using CallAnswer = tl::expected<json::Value, ProviderError>;

// Compact records of a listing, in pieces of about this size: the frame grows without copies.
constexpr std::size_t kFramePiece = std::size_t{1} << 20;

// A value of another type counts as missing: a "page" of 3 gives none, just as a request without
// "page" does.
std::optional<std::string> text_argument(const json::Value& request, std::string_view key) {
  const json::Value* value = request.find(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string();
}

// An empty text also gives none, so empty "contents" mean the same as no "contents".
std::optional<std::filesystem::path> path_argument(const json::Value& request,
                                                   std::string_view key) {
  auto text = text_argument(request, key);
  if (!text || text->empty()) return std::nullopt;
  return std::filesystem::path(*text);
}

}  // namespace

// Wraps the result of dispatch into the reply. The request's id is echoed whatever its JSON type,
// or null when there is none, so that a caller can match the reply to its request. A failure
// returned by dispatch becomes ok false with an error, anything else ok true with a result.
json::Value ExtensionHost::handle(const json::Value& request) {
  json::Value out = json::Value::object();
  if (const json::Value* id = request.find("id"))
    out.add("id", *id);
  else
    out.add("id", nullptr);
  CallAnswer answer = tl::unexpected(host_error("a request is an object with a \"call\" text"));
  if (auto call = text_argument(request, "call")) answer = dispatch(*call, request);
  if (answer) {
    // A frame of the result travels beside the answer's line (host_server.h).
    std::optional<json::Value> frame;
    if (answer->is_object()) {
      json::Object& members = answer->as_object();
      for (auto it = members.begin(); it != members.end(); ++it) {
        if (it->key == "frame") {
          frame = std::move(it->value);
          // The frame ends up next to "result" in the reply, not inside it. The loop has to stop
          // here, because erase invalidates the iterator.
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

// Compares the names in order. Calls above the target lookup read their own arguments; those below
// it need one text, "identifier" or "container", and find it in target. A new call without such a
// text has to be placed above the lookup.
CallAnswer ExtensionHost::dispatch(const std::string& call, const json::Value& request) {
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
  // For "delete_item" the key is "identifier", for "enumerate_changes" it is "container". An
  // unknown name is treated like a container call here, so it reaches the unknown call error at
  // the end only if it carries a container.
  const bool by_item = call == "item" || call == "fetch_contents" || call == "delete_item";
  const char* key = by_item ? "identifier" : "container";
  std::optional<std::string> target = text_argument(request, key);
  if (!target)
    return tl::unexpected(host_error(fmt::format("{} needs the text \"{}\"", call, key)));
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
    // An absent form compares unequal to the text, so JSON items are the default.
    const bool records = text_argument(request, "form") == "records";
    // Each batch is written out as it comes (records or JSON items): the listing's
    // properties are never all held at once.
    json::Value frame = json::Value::array();
    std::string piece;
    std::uint64_t count = 0;
    json::Value items = json::Value::array();
    // Writes through references to the locals above, so it must not run after this branch has
    // returned. ItemsObserver keeps to that by dropping batches that come after its wait has
    // ended.
    const ItemBatchReceiver receiver = [&](std::vector<ItemProperties> batch) {
      count += batch.size();
      for (const ItemProperties& item : batch) {
        if (!records) {
          items.push(item_to_json(item));
          continue;
        }
        append_item_record(piece, item);
        // Tested after the append, so a record is not split between pieces: 1,048,500 bytes plus a
        // record of 200 make one piece of 1,048,700. The exchange leaves an empty piece to go on
        // with.
        if (piece.size() >= kFramePiece) frame.push(std::exchange(piece, std::string()));
      }
    };
    auto end = enumerate_items_in_batches(*target, page, receiver);
    // An error discards the items and pieces written so far; the caller gets no partial listing.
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
      // The remainder below a full piece goes last. A listing without records still answers a
      // frame, as an empty array.
      if (!piece.empty()) frame.push(std::move(piece));
      out.add("frame", std::move(frame));
    }
    return out;
  }
  if (call == "enumerate_changes") {
    // The remembered anchor is only the default: one in the request replaces it, and one that is
    // not hexadecimal fails the call instead of falling back.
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
    // Adds the full counts, since the logged lists may be shorter. Both members are dereferenced
    // without a null check, so the event must hold them, as those built by signal_event do even
    // after an error.
    const bool large = event.find("updated_count")->as_u64().value_or(0) +
                           event.find("deleted_count")->as_u64().value_or(0) >=
                       kLargeListingItems;
    if (large) runtime::return_freed_memory();
    return event;
  }
  return tl::unexpected(host_error(fmt::format("unknown call \"{}\"", call)));
}

// Goes through run_action_ui with the ui_extension that extension_main sets before the server
// listens, whereas perform_action sends its message to extension_ directly.
CallAnswer ExtensionHost::prepare_action(const json::Value& request) {
  const std::optional<std::string> action = text_argument(request, "action");
  const json::Value* items = request.find("items");
  if (!action || items == nullptr || !items->is_array())
    return tl::unexpected(
        host_error("prepare_action needs the text \"action\" and the list \"items\""));
  std::vector<std::string> identifiers;
  for (const json::Value& item : items->as_array()) {
    // One identifier that is not a text rejects the whole call before the UI is run.
    if (!item.is_string()) return tl::unexpected(host_error("every item identifier is a text"));
    identifiers.push_back(item.as_string());
  }
  auto outcome = run_action_ui(ui_extension, *action, identifiers, finish_timeout);
  // The error here is not a ProviderError, so its message is wrapped as an error of the host.
  if (!outcome) return tl::unexpected(host_error(outcome.error().message()));
  json::Value out = json::Value::object();
  out.add("completed", outcome->completed);
  out.add("completions", outcome->completions);
  return out;
}

CallAnswer ExtensionHost::create_item_call(const json::Value& request) {
  auto parent = text_argument(request, "parent");
  auto filename = text_argument(request, "filename");
  if (!parent || !filename)
    return tl::unexpected(host_error("create_item needs the texts \"parent\" and \"filename\""));
  return create_item(*parent, *filename, path_argument(request, "contents")).map(item_answer);
}

// A filename, parent or contents left out of the request stays unset in the modification, and
// fields keeps its default unless the given value reads as an unsigned number. Only the identifier
// is required.
CallAnswer ExtensionHost::modify_item_call(const json::Value& request) {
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

CallAnswer ExtensionHost::perform_action(const json::Value& request) {
  const json::Value* items = request.find("identifiers");
  if (items == nullptr || !items->is_array())
    return tl::unexpected(host_error("perform_action needs the list \"identifiers\""));
  std::vector<std::string> identifiers;
  for (const json::Value& item : items->as_array()) {
    if (!item.is_string()) return tl::unexpected(host_error("an identifier is a text"));
    identifiers.push_back(item.as_string());
  }
  const std::string action = text_argument(request, "action").value_or("open");
  const auto answer = std::make_shared<Answer<std::monostate>>();
  // The handler is a local passed by address, so an implementation that answers after this method
  // has returned must keep its own copy, and that copy shares ownership of the answer. Called
  // without an error, it records success.
  const ErrorHandler handler = [answer](std::optional<ProviderError> error) {
    answer->record({}, std::move(error));
  };
  // The pointer types are those of the implementation's parameters: a call through a function
  // pointer of another type is undefined, even where only a const differs.
  const std::vector<std::string>* const given = &identifiers;
  objc::send<Progress>(extension_.get(),
                       "performActionWithIdentifier:onItemsWithIdentifiers:completionHandler:",
                       &action, given, &handler);
  // Blocks for at most finish_timeout, then fails with "the action did not finish"; a handler
  // called later finds the answer closed and changes nothing. Success carries no data, hence the
  // empty object.
  return answer->wait(finish_timeout, "action").map([](std::monostate) {
    return json::Value::object();
  });
}

}  // namespace kestro::platform::fileprovider
