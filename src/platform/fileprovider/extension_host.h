// The system's side of a File Provider extension, played inside the extension's process: it
// instantiates the principal class by name from the run-time registry, sends it
// `initWithDomain:`, and answers the calls of the host protocol by sending the extension and
// its enumerators the protocol's messages (enumeration.h), as the system would.
//
// Calls (a JSON object with "call" and the call's arguments; the answer is the call's result
// or a `ProviderError`):
//   "ping"                                  {"domain", "principal_class", "pid"}
//   "item"            identifier            {"item"}
//   "enumerate_items" container, page?, form?   {"items", "batches", "next_page"}; with form
//                                           "records": {"records" (their number), "batches",
//                                           "next_page"} and the items as the answer's frame of
//                                           compact records (item_records.h, host_server.h),
//                                           written batch by batch as the extension reports them
//   "children_named"  container, filename  {"items"}: the container's items of that name
//   "enumerate_changes" container, anchor?  {"deleted", "updated", "anchor", "more_coming"}
//   "current_anchor"  container             {"anchor"}
//   "signal_enumerator" container           the reaction as the signal log records it (below)
//   "signal_log"      since?                {"events", "next"}
//   "prepare_action"  action, items         {"completed", "completions"}
//   "fetch_contents"  identifier            {"path", "item"}
//   "create_item"     parent, filename, contents?   {"item"} (a folder without "contents")
//   "modify_item"     identifier, filename?, parent?, contents?, fields?
//                                           {"item"}; "fields" (NSFileProviderItemFields bits)
//                                           defaults to the bits of the members given
//   "delete_item"     identifier            {}
//   "perform_action"  identifiers, action?  {}
// "contents" is the path of a local file holding the item's contents; the item templates of
// creation and modification answer the given identifier, parent and file name.
// Anchors and pages are hexadecimal (item_json.h). Without "anchor", a change enumeration
// starts from the anchor the host last received for that container (empty when none; the host
// remembers those of the few hundred containers used last, remembered_anchors.h).
//
// A signal is answered as the system answers one: it enumerates the container's changes from
// the last anchor; when the extension answers that the anchor expired, it enumerates the
// container again in full and takes the current anchor. Each reaction is appended to the
// signal log as {"container", "full", "deleted", "updated", "anchor", "error"}, which keeps
// only the newest events and a bounded part of their lists (signal_log.h).
//
// "prepare_action" is the UI side of a custom action: the UI extension's program
// (`ui_extension`) is started for the action and the selected items (action_ui.h) and answers
// whether its action view controller completed the request.
//
// The same calls are offered typed (extension_calls.h), for a front that runs in this process;
// the socket's JSON answers are made from their values.
//
// The typed calls are in extension_host.cpp, the protocol (`handle`, `dispatch` and the calls
// it reads) in extension_host_protocol.cpp, and the waits for the extension's answers with
// their JSON forms in extension_host_answers.h.
//
// Threads: `handle` may be called from several threads at once (each call runs on its
// caller's thread; the anchors and the log have their own lock). An observer or completion
// handler that the extension does not answer within `finish_timeout` (`fetch_timeout` for a
// content fetch) fails the call; a lasting operation's later answer is then dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error/error.h"
#include "core/json/value.h"
#include "platform/fileprovider/domain.h"
#include "platform/fileprovider/enumeration.h"
#include "platform/fileprovider/extension_calls.h"
#include "platform/fileprovider/remembered_anchors.h"
#include "platform/fileprovider/signal_log.h"
#include "platform/objc/runtime.h"

namespace kestro::platform::fileprovider {

class ExtensionHost final : public ExtensionCalls {
 public:
  // Fails when the principal class is not registered or its `initWithDomain:` answers null.
  static Result<std::unique_ptr<ExtensionHost>> start(const Domain& domain,
                                                      std::string_view principal_class);
  ~ExtensionHost() override;  // sends `invalidate`, then releases the extension object

  // Answers {"ok": true, "result": ...} or {"ok": false, "error": {...}}.
  json::Value handle(const json::Value& request);

  HostAnswer<ItemProperties> item(const std::string& identifier) override;
  HostAnswer<ItemListing> enumerate_items(const std::string& container,
                                          const std::optional<Page>& page) override;
  HostAnswer<ListingEnd> enumerate_items_in_batches(const std::string& container,
                                                    const std::optional<Page>& page,
                                                    const ItemBatchReceiver& receiver) override;
  HostAnswer<std::vector<ItemProperties>> children_named(const std::string& container,
                                                         const std::string& filename) override;
  HostAnswer<ItemChanges> enumerate_changes(const std::string& container, const SyncAnchor& anchor);
  // The same, the updated items handed to `receiver` batch by batch as the extension reports
  // them (the answer holds none).
  HostAnswer<ItemChanges> enumerate_changes_in_batches(const std::string& container,
                                                       const SyncAnchor& anchor,
                                                       const ItemBatchReceiver& receiver);
  HostAnswer<SyncAnchor> current_anchor(const std::string& container);
  HostAnswer<FetchedContents> fetch_contents(const std::string& identifier,
                                             const runtime::CancellationToken& cancel) override;
  using ExtensionCalls::fetch_contents;
  // Typed only: what the extension's progress reports of the partial file.
  HostAnswer<FetchedContents> fetch_contents_following(const std::string& identifier,
                                                       const runtime::CancellationToken& cancel,
                                                       const ContentsProgress& progress) override;
  // Typed only (the socket's protocol has no partial fetch): the extension's
  // fetchPartialContents when it has one (operations.h), else the whole contents.
  HostAnswer<FetchedContents> fetch_contents_start(
      const std::string& identifier, std::uint64_t length,
      const runtime::CancellationToken& cancel) override;
  HostAnswer<ItemProperties> create_item(
      const std::string& parent, const std::string& filename,
      const std::optional<std::filesystem::path>& contents) override;
  HostAnswer<ItemProperties> modify_item(const ItemModification& modification) override;
  HostAnswer<void> delete_item(const std::string& identifier) override;
  // Reacts to a signal as the system does (above), tells the listeners part by part and logs
  // it; the answer is the logged event.
  json::Value signal(const std::string& container);
  void add_signal_listener(SignalListener listener) override;

  std::chrono::milliseconds finish_timeout{std::chrono::seconds(60)};
  // A content fetch moves a whole file over the network; it has a limit of its own.
  std::chrono::milliseconds fetch_timeout{std::chrono::hours(6)};
  // The UI extension started for custom actions; also bounded by `finish_timeout`.
  std::filesystem::path ui_extension;

 private:
  ExtensionHost(Domain domain, std::string principal, objc::Id extension);

  // The protocol: a call read from its JSON request, answered in JSON.
  tl::expected<json::Value, ProviderError> dispatch(const std::string& call,
                                                    const json::Value& request);
  tl::expected<json::Value, ProviderError> create_item_call(const json::Value& request);
  tl::expected<json::Value, ProviderError> modify_item_call(const json::Value& request);
  tl::expected<json::Value, ProviderError> perform_action(const json::Value& request);
  tl::expected<json::Value, ProviderError> prepare_action(const json::Value& request);
  tl::expected<objc::Id, ProviderError> enumerator_for(const std::string& container);
  HostAnswer<ItemChanges> enumerate_changes(const std::string& container, const SyncAnchor& anchor,
                                            const ItemBatchReceiver* receiver);

  void remember_anchor(const std::string& container, const SyncAnchor& anchor);
  SyncAnchor remembered_anchor(const std::string& container);

  Domain domain_;
  std::string principal_;
  objc::Id extension_;

  mutable std::mutex mutex_;
  RememberedAnchors anchors_;
  SignalLog signal_log_;
  std::vector<SignalListener> listeners_;
};

}  // namespace kestro::platform::fileprovider
