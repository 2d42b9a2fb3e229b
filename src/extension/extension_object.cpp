/*
 * Answers the system's calls on the extension object: `extension_implementation` maps a selector
 * to one of the functions here, which unpack the arguments, call the module that does the work and
 * turn its result into a handler call. Look-ups and enumerators are answered on the caller's
 * thread, while fetches, creations, modifications and deletions go through `run_detached` and
 * answer later from a thread of their own. Such a thread outlives the call that started it, so
 * everything it needs is copied out of the borrowed arguments first. `initWithDomain:` sets up the
 * shared state before the other calls.
 */
#include "extension/extension_object.h"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <thread>

#include "extension/classes.h"
#include "extension/creation.h"
#include "extension/custom_action.h"
#include "extension/deletion.h"
#include "extension/download.h"
#include "extension/enumerator.h"
#include "extension/errors.h"
#include "extension/identifiers.h"
#include "extension/items.h"
#include "extension/limits.h"
#include "extension/log.h"
#include "extension/modification.h"
#include "extension/state.h"
#include "platform/fileprovider/enumeration.h"
#include "platform/fileprovider/freed_memory.h"
#include "platform/fileprovider/operations.h"

namespace kestro::extension {

namespace fp = platform::fileprovider;
using objc::Object;

namespace {

const objc::Class& ns_object_class() { return *objc::Runtime::shared().find_class("NSObject"); }

// A failure to set up the shared state is only logged: the object is initialised and returned all
// the same, so the system still gets an extension to talk to.
Object* init_with_domain(Object* self, const fp::Domain* domain) {
  extension_log("initWithDomain called");
  auto initialised = init_shared_state(*domain);
  if (initialised) {
    // The state can be null even after a successful set-up, so both uses below test it; the log
    // then shows "None" as the group path.
    const ExtensionState* state = ensure_initialized();
    // What an earlier run downloaded (it may have been killed) is not kept.
    if (state != nullptr) remove_downloaded_copies(state->temp_dir);
    extension_log(fmt::format(
        "Shared state initialized, group path: {}",
        state != nullptr ? fmt::format("Some(\"{}\")", state->container.string()) : "None"));
  } else {
    extension_log(
        fmt::format("Failed to initialize shared state: {}", initialised.error().message()));
  }
  // An Objective-C `init` may return another object than the one it was sent to, so its result is
  // what goes back, not `self`.
  Object* out = objc::send_super<Object*>(ns_object_class(), self, "init");
  if (out == nullptr) {
    std::fprintf(stderr, "NSObject init returned nil\n");
    std::abort();
  }
  return out;
}

// The extension ends with its process: its downloads end, and their files go.
void invalidate_extension(Object*) {
  extension_log("invalidate called");
  end_downloads(kDownloadsEndWait);
}

// Gives an enumerator for a container, or null with `error` filled when the identifier is of no
// known kind. Whether the container exists is not looked up here; only the form of its identifier
// is judged.
Object* enumerator_for(Object*, const std::string* container, const fp::Request*,
                       fp::ProviderError* error) {
  extension_log(fmt::format("enumeratorForContainer: {}", *container));
  // The system's own containers are let through by name, before the parser is asked, so they are
  // accepted whatever it makes of them.
  const bool system_container = *container == fp::kRootContainerItemIdentifier ||
                                *container == fp::kWorkingSetContainerItemIdentifier ||
                                *container == fp::kTrashContainerItemIdentifier;
  if (!system_container &&
      parse_item_identifier(*container).kind == ParsedIdentifier::Kind::Unknown) {
    extension_log(fmt::format("unsupported container: {}", *container));
    // The caller may pass no place for the error; the null answer alone then tells of the failure.
    if (error != nullptr) *error = unsupported_error(kUnsupportedMessage);
    return nullptr;
  }
  // The local `Id` lets go of its reference when this function returns, so the raw pointer needs
  // the extra one taken below; without it the caller could be left with a freed object.
  objc::Id enumerator = new_enumerator(*container);
  Object* out = enumerator.get();
  out->retain();  // the caller owns the answer
  return out;
}

// The handler has been called by the time the progress is returned, so that progress has nothing
// left to follow or cancel.
fp::Progress item_for(Object*, const std::string* identifier, const fp::Request*,
                      const fp::ItemHandler* handler) {
  extension_log(fmt::format("itemForIdentifier: {}", *identifier));
  objc::Id item = item_for_identifier(*identifier);
  if (item)
    (*handler)(std::move(item), std::nullopt);
  else
    (*handler)(objc::Id(), no_such_item_error());
  return fp::new_progress();
}

// Runs `work` on a detached thread of its own; a crash (an exception escaping it) is logged as
// "<name> thread panicked: <message>" and answered by `on_crash`, so the handler is always
// called once.
template <class Work, class OnCrash>
void run_detached(std::string_view name, Work work, OnCrash on_crash) {
  // The name is copied because a `string_view` might not outlive the caller, and the lambda is
  // mutable so that `work` may move out of what it captured.
  std::thread([name = std::string(name), work = std::move(work),
               on_crash = std::move(on_crash)]() mutable {
    // An exception that left a thread's function would end the whole process through
    // `std::terminate`, and with it the other requests under way.
    try {
      work();
    } catch (const std::exception& e) {
      extension_log(fmt::format("{} thread panicked: {}", name, e.what()));
      on_crash();
    } catch (...) {
      extension_log(fmt::format("{} thread panicked: unknown panic payload", name));
      on_crash();
    }
  }).detach();
}

// An empty path counts as no path, so the request structures have a single way to say that no
// contents came along.
std::optional<std::string> path_text(const std::filesystem::path* path) {
  if (path == nullptr || path->empty()) return std::nullopt;
  return path->string();
}

fp::Progress fetch_contents(Object*, const std::string* identifier, const fp::ItemVersion*,
                            const fp::Request*, const fp::FetchHandler* handler) {
  extension_log(fmt::format("fetchContents for: {}", *identifier));
  // The handler is borrowed for this call only. The copy is captured by both closures below, since
  // either the work or the crash answer may be the one to use it.
  fp::FetchHandler done = *handler;
  // A cancelled progress (its request went away) stops the download.
  fp::Progress progress = fp::new_progress();
  run_detached(
      "fetchContents",
      [id = *identifier, done, progress] {
        // What has arrived is told through the progress, as NSProgress tells it.
        auto fetched = fetch_contents_task(
            id, progress->cancelled,
            [&progress](const objc::Id& item, const std::filesystem::path& partial,
                        std::int64_t bytes) {
              progress->report_contents(item, partial, static_cast<std::uint64_t>(bytes));
            });
        if (fetched) {
          // The size is read before the handler gets the path, as the file may be gone afterwards.
          // The `error_code` overload keeps a failed look-up from throwing, which would turn a
          // finished download into an error; it yields the largest unsigned value instead, so an
          // unknown size counts as large and the memory is handed back.
          std::error_code unknown;
          const bool large =
              std::filesystem::file_size(fetched->first, unknown) >= fp::kLargeAnswerBytes;
          done(fetched->first, std::move(fetched->second), std::nullopt);
          // The download's buffers are freed by now; the heap hands their memory back.
          if (large) runtime::return_freed_memory();
        } else {
          extension_log(fmt::format("fetchContents error: {}", fetched.error().message));
          done(std::nullopt, objc::Id(), error_for(fetched.error()));
        }
      },
      [done] { done(std::nullopt, objc::Id(), server_unreachable_error()); });
  return progress;
}

// At least the bytes of `range` (a program that reads a file's first bytes, a sniff of its
// type), in one ranged request: the file is not downloaded whole for them.
fp::Progress fetch_partial_contents(Object*, const std::string* identifier, const fp::ItemVersion*,
                                    const fp::Request*, const fp::ByteRange* range, std::uint64_t,
                                    std::uint64_t, const fp::PartialFetchHandler* handler) {
  extension_log(fmt::format("fetchPartialContents for: {} ({} bytes from {})", *identifier,
                            range->length, range->location));
  fp::PartialFetchHandler done = *handler;
  fp::Progress progress = fp::new_progress();
  // Only the cancel flag goes to the thread, not the progress: a ranged fetch reports no bytes
  // along the way.
  run_detached(
      "fetchPartialContents",
      [id = *identifier, wanted = *range, done, cancel = progress->cancelled] {
        auto fetched = fetch_range_task(id, static_cast<std::int64_t>(wanted.location),
                                        static_cast<std::int64_t>(wanted.length), cancel);
        if (fetched) {
          // The range told to the system is the one fetched, which may be wider than the one asked
          // for. If bytes 100 to 199 were wanted and the task brought 0 to 255, the answer says
          // location 0, length 256.
          const fp::ByteRange retrieved{static_cast<std::uint64_t>(fetched->start),
                                        static_cast<std::uint64_t>(fetched->length)};
          done(fetched->file, std::move(fetched->item), retrieved, 0, std::nullopt);
        } else {
          extension_log(fmt::format("fetchPartialContents error: {}", fetched.error().message));
          done(std::nullopt, objc::Id(), fp::ByteRange{}, 0, error_for(fetched.error()));
        }
      },
      [done] { done(std::nullopt, objc::Id(), fp::ByteRange{}, 0, server_unreachable_error()); });
  return progress;
}

// The child look-up answers at once, on the caller's thread: it is one indexed query.
fp::Progress items_named(Object*, const std::string* filename, const std::string* container,
                         const fp::Request*, const fp::ItemsHandler* handler) {
  (*handler)(enumerate_children_named(*container, *filename), std::nullopt);
  return fp::new_progress();
}

fp::Progress create_item_imp(Object*, Object* item_template, std::uint64_t,
                             const std::filesystem::path* contents, std::uint64_t,
                             const fp::Request*, const fp::ItemChangeHandler* handler) {
  // The template is read here, on the caller's thread, because nothing retains it for the detached
  // one; the thread sees only the strings taken from it.
  CreateItemRequest request{template_filename(item_template),
                            template_parent_identifier(item_template), path_text(contents)};
  fp::ItemChangeHandler done = *handler;
  run_detached(
      "createItem",
      [request = std::move(request), done] {
        // `create_item` fails with a ready system error, so it is passed on without `error_for`.
        // The 0 and false in the answers say that no field is still pending and that the system
        // need not fetch the contents again.
        auto created = create_item(request);
        if (created)
          done(std::move(*created), 0, false, std::nullopt);
        else
          done(objc::Id(), 0, false, created.error());
      },
      [done] { done(objc::Id(), 0, false, server_unreachable_error()); });
  return fp::new_progress();
}

fp::Progress modify_item_imp(Object*, Object* item, const fp::ItemVersion*,
                             std::uint64_t changed_fields, const std::filesystem::path* contents,
                             std::uint64_t, const fp::Request*,
                             const fp::ItemChangeHandler* handler) {
  ModifyRequest request;
  request.identifier = objc::send<std::string>(item, "itemIdentifier");
  // `changed_fields` is a bit set, so one call can carry several changes. A rename together with a
  // move sets two bits: `new_name` and `new_parent` are both filled and `contents_changed` stays
  // false. A name or parent that is not flagged is left unset, though the item carries one.
  request.contents_changed = (changed_fields & fp::kFieldContents) != 0;
  request.name_changed = (changed_fields & fp::kFieldFilename) != 0;
  request.parent_changed = (changed_fields & fp::kFieldParentItemIdentifier) != 0;
  if (request.name_changed) request.new_name = template_filename(item);
  if (request.parent_changed) request.new_parent = template_parent_identifier(item);
  // Set from the argument whatever the contents bit says, so `contents_changed` and not the
  // presence of a path tells whether the contents are new.
  request.content_path = path_text(contents);
  fp::ItemChangeHandler done = *handler;
  run_detached(
      "modifyItem",
      [request = std::move(request), done] {
        auto modified = modify_item(request);
        if (modified)
          done(std::move(*modified), 0, false, std::nullopt);
        else
          done(objc::Id(), 0, false, modified.error());
      },
      [done] { done(objc::Id(), 0, false, server_unreachable_error()); });
  return fp::new_progress();
}

fp::Progress delete_item_imp(Object*, const std::string* identifier, const fp::ItemVersion*,
                             std::uint64_t, const fp::Request*, const fp::ErrorHandler* handler) {
  extension_log(fmt::format("deleteItem: {}", *identifier));
  fp::ErrorHandler done = *handler;
  run_detached(
      "deleteItem",
      [id = *identifier, done] {
        auto deleted = delete_item(id);
        if (deleted) {
          done(std::nullopt);
          return;
        }
        extension_log(fmt::format("deleteItem error: {}", deleted.error().message));
        // Containers that cannot be deleted get a text of their own in place of the general one
        // that `error_for_kind` would give. The message of the failure itself goes to the log
        // only.
        if (deleted.error().kind == ExtensionErrorKind::Unsupported)
          done(unsupported_error("Organizations and workspace roots cannot be deleted."));
        else
          done(error_for_kind(deleted.error().kind));
      },
      [done] { done(server_unreachable_error()); });
  return fp::new_progress();
}

fp::Progress perform_action_imp(Object*, const std::string*,
                                const std::vector<std::string>* identifiers,
                                const fp::ErrorHandler* handler) {
  // Runs on the caller's thread, so a slow action holds up both the handler and the return.
  perform_action(*identifiers);
  (*handler)(std::nullopt);
  return fp::new_progress();
}

}  // namespace

// Selectors are compared whole, colons included, and an unknown one gives null. Each function
// takes the receiver first and then one parameter for each colon, in the same order:
// `deleteItemWithIdentifier:baseVersion:options:request:completionHandler:` has five colons and
// `delete_item_imp` five parameters after the object. A change to one side must be made on the
// other too.
objc::Imp extension_implementation(std::string_view selector) {
  if (selector == "initWithDomain:") return objc::to_imp(&init_with_domain);
  if (selector == "invalidate") return objc::to_imp(&invalidate_extension);
  if (selector == "enumeratorForContainerItemIdentifier:request:error:")
    return objc::to_imp(&enumerator_for);
  if (selector == "itemForIdentifier:request:completionHandler:") return objc::to_imp(&item_for);
  if (selector == "fetchContentsForItemWithIdentifier:version:request:completionHandler:")
    return objc::to_imp(&fetch_contents);
  if (selector == fp::kPartialFetchSelector) return objc::to_imp(&fetch_partial_contents);
  if (selector == "createItemBasedOnTemplate:fields:contents:options:request:completionHandler:")
    return objc::to_imp(&create_item_imp);
  if (selector ==
      "modifyItem:baseVersion:changedFields:contents:options:request:completionHandler:")
    return objc::to_imp(&modify_item_imp);
  if (selector == "deleteItemWithIdentifier:baseVersion:options:request:completionHandler:")
    return objc::to_imp(&delete_item_imp);
  if (selector == "performActionWithIdentifier:onItemsWithIdentifiers:completionHandler:")
    return objc::to_imp(&perform_action_imp);
  if (selector == fp::kChildLookupSelector) return objc::to_imp(&items_named);
  return nullptr;
}

}  // namespace kestro::extension
