#include "extension/enumerator.h"

#include <fmt/format.h>

#include <functional>
#include <mutex>

#include "db/helpers/container_lookups.h"
#include "db/statements/orgs.h"
#include "extension/classes.h"
#include "extension/data/containers.h"
#include "extension/data/failed_uploads.h"
#include "extension/data/identifier_files.h"
#include "extension/data/nodes.h"
#include "extension/data/pending.h"
#include "extension/errors.h"
#include "extension/identifiers.h"
#include "extension/items.h"
#include "extension/limits.h"
#include "extension/log.h"
#include "extension/registration_time.h"
#include "extension/state.h"
#include "path/change_records.h"
#include "platform/fileprovider/domain.h"
#include "platform/fileprovider/enumeration.h"

namespace kestro::extension {

namespace fp = platform::fileprovider;
using objc::Object;

namespace {

using Items = std::vector<objc::Id>;

bool share_listed(db::Connection& db, const db::ShareRow& share) {
  return !share.parent_org || org_is_visible(db, *share.parent_org);
}

// True when the workspace's organisation is known and hidden; lookup failures count as visible.
bool workspace_org_hidden(db::Connection& db, std::string_view workspace_id) {
  auto workspace = db::load_workspace_by_id(db, workspace_id);
  if (!workspace) return false;
  auto org = db::load_org_for_workspace(*workspace, db);
  return org && !org->visible;
}

bool share_org_hidden(db::Connection& db, std::string_view share_id) {
  auto share = from_share_id(db, share_id);
  return share && share->parent_org && !org_is_visible(db, *share->parent_org);
}

// The items of rows handed over to them, as plain functions for the templates below (the item
// makers are overloaded for lent rows).
objc::Id workspace_folder_taken(db::WorkspaceFolderRow&& row) {
  return workspace_folder_item(std::move(row));
}
objc::Id workspace_file_taken(db::WorkspaceFileRow&& row) {
  return workspace_file_item(std::move(row));
}
objc::Id share_folder_taken(db::ShareFolderRow&& row) { return share_folder_item(std::move(row)); }
objc::Id share_file_taken(db::ShareFileRow&& row) { return share_file_item(std::move(row)); }

// The children's rows are handed over to their items.
template <class Children, class FolderItem, class FileItem>
void append_children(Items& items, Children&& children, FolderItem folder_item,
                     FileItem file_item) {
  items.reserve(items.size() + children.folders.size() + children.files.size());
  for (auto& folder : children.folders) items.push_back(folder_item(std::move(folder)));
  for (auto& file : children.files) items.push_back(file_item(std::move(file)));
}

// Where a listing's items go: kept until the end (`take`), or, with a receiver, handed to it
// `kEnumerationBatchSize` at a time as they are made, so that a huge folder's items are never
// all held at once.
class ItemSink {
 public:
  using Receiver = std::function<void(Items)>;
  explicit ItemSink(Receiver receiver = nullptr) : receiver_(std::move(receiver)) {}

  void add(objc::Id item) {
    items_.push_back(std::move(item));
    ++count_;
    if (receiver_ && items_.size() >= kEnumerationBatchSize) hand_on();
  }
  void hand_on() {
    if (!receiver_ || items_.empty()) return;
    Items batch = std::move(items_);
    items_ = {};
    receiver_(std::move(batch));
  }
  // Drops the items added since `count` was `mark`, when none of them was handed on yet:
  // false when some were.
  bool drop_since(std::size_t mark) {
    const std::size_t added = count_ - mark;
    if (added > items_.size()) return false;
    items_.resize(items_.size() - added);
    count_ = mark;
    return true;
  }
  std::size_t count() const { return count_; }
  Items take() { return std::move(items_); }
  // Set when part of the listing was handed on before a failure left the rest out.
  bool broken = false;

 private:
  Receiver receiver_;
  Items items_;
  std::size_t count_ = 0;
};

// The numbers of folders and files a batched listing added.
struct ChildCounts {
  std::size_t folders = 0;
  std::size_t files = 0;
};

// The children of `parent` in a workspace or share, read and made into items in batches;
// `on_folder` sees each child folder's identifier (the walks push it). After a failure the
// items added before it stay in the sink: the caller decides (`ItemSink::drop_since`).
template <class ReadBatches, class FolderItem, class FileItem, class OnFolder>
Result<ChildCounts> add_children(ItemSink& sink, ReadBatches read_batches, FolderItem folder_item,
                                 FileItem file_item, OnFolder on_folder) {
  ChildCounts counts;
  Status read = read_batches([&](auto&& batch) -> Status {
    // Each row is handed over to its item (a folder's identifier is seen first).
    for (auto& folder : batch.folders) {
      on_folder(folder.folder_id);
      sink.add(folder_item(std::move(folder)));
    }
    for (auto& file : batch.files) sink.add(file_item(std::move(file)));
    counts.folders += batch.folders.size();
    counts.files += batch.files.size();
    return ok();
  });
  if (!read) return tl::unexpected(read.error());
  return counts;
}

Result<ChildCounts> add_workspace_children(ItemSink& sink, db::Connection& db,
                                           const std::string& workspace_id,
                                           const std::string& parent,
                                           std::vector<std::string>* folders = nullptr) {
  return add_children(
      sink,
      [&](auto each) {
        return enumerate_workspace_children_in_batches(db, workspace_id, parent,
                                                       kEnumerationBatchSize, each);
      },
      workspace_folder_taken, workspace_file_taken,
      [&](const std::string& id) {
        if (folders != nullptr) folders->push_back(id);
      });
}

Result<ChildCounts> add_share_children(ItemSink& sink, db::Connection& db,
                                       const std::string& share_id, const std::string& parent,
                                       std::vector<std::string>* folders = nullptr) {
  return add_children(
      sink,
      [&](auto each) {
        return enumerate_share_children_in_batches(db, share_id, parent, kEnumerationBatchSize,
                                                   each);
      },
      share_folder_taken, share_file_taken,
      [&](const std::string& id) {
        if (folders != nullptr) folders->push_back(id);
      });
}

// Logs a folder's listing: its numbers of folders and files, or its error. After an error the
// listing's items go when none of them went out yet; otherwise the listing is not whole.
void report_children(ItemSink& sink, std::size_t mark, const Result<ChildCounts>& added,
                     const std::string& what, std::string_view folders_word) {
  if (!added) {
    extension_log(fmt::format("{}: enumerate_children error: {}", what, added.error().chain()));
    if (!sink.drop_since(mark)) sink.broken = true;
    return;
  }
  extension_log(
      fmt::format("{}: {} {}, {} files", what, added->folders, folders_word, added->files));
}

// Each container item is followed by its descendants: a folder's children are listed, then
// those of its last child folder first (the stack's order).
void walk_workspace(db::Connection& db, const std::string& workspace_id, ItemSink& sink) {
  std::vector<std::string> stack{workspace_id};
  while (!stack.empty()) {
    const std::string parent = std::move(stack.back());
    stack.pop_back();
    const std::size_t depth = stack.size();
    const std::size_t mark = sink.count();
    auto added = add_workspace_children(sink, db, workspace_id, parent, &stack);
    if (!added) {
      extension_log(fmt::format("enumerate_workspace_recursive {}: error: {}", parent,
                                added.error().chain()));
      // The folder is left out as a whole when none of its children went out yet; otherwise
      // the children that did are walked as well.
      if (sink.drop_since(mark)) stack.resize(depth);
    }
  }
}

void walk_share(db::Connection& db, const std::string& share_id, ItemSink& sink) {
  std::vector<std::string> stack{share_id};
  while (!stack.empty()) {
    const std::string parent = std::move(stack.back());
    stack.pop_back();
    const std::size_t depth = stack.size();
    const std::size_t mark = sink.count();
    auto added = add_share_children(sink, db, share_id, parent, &stack);
    if (!added) {
      extension_log(
          fmt::format("enumerate_share_recursive {}: error: {}", parent, added.error().chain()));
      // The folder is left out as a whole when none of its children went out yet; otherwise
      // the children that did are walked as well.
      if (sink.drop_since(mark)) stack.resize(depth);
    }
  }
}

void list_working_set(db::Connection& db, ItemSink& sink) {
  if (auto orgs = visible_orgs(db); !orgs) {
    extension_log(
        fmt::format("enumerate working_set: visible_orgs error: {}", orgs.error().chain()));
  } else {
    extension_log(fmt::format("enumerate working_set: {} visible orgs", orgs->size()));
    for (const db::OrgRow& org : *orgs) {
      sink.add(org_item(org));
      auto workspaces = get_workspaces(org, db);
      if (!workspaces) continue;
      for (const db::WorkspaceRow& workspace : *workspaces) {
        sink.add(workspace_item(workspace, db));
        walk_workspace(db, workspace.workspace_id, sink);
      }
    }
  }
  if (auto shares = external_shares(db); !shares) {
    extension_log(
        fmt::format("enumerate working_set: external_shares error: {}", shares.error().chain()));
  } else {
    std::vector<const db::ShareRow*> kept;
    for (const db::ShareRow& share : *shares) {
      if (share_listed(db, share)) kept.push_back(&share);
    }
    extension_log(fmt::format("enumerate working_set: {} visible shares", kept.size()));
    for (const db::ShareRow* share : kept) {
      sink.add(share_item(*share));
      walk_share(db, share->share_id, sink);
    }
  }
}

// The workspaces of organisation `id`; with `named`, only those of that name, so that a look-up
// builds one item (each costs a query) instead of one for every workspace of the organisation.
void list_org(db::Connection& db, const std::string& id, ItemSink& sink,
              const std::string* named = nullptr) {
  auto org = from_org_id(db, id);
  if (!org) {
    extension_log(fmt::format("enumerate org {}: from_org_id error: {}", id, org.error().chain()));
    return;
  }
  if (!org->visible) {
    extension_log(fmt::format("enumerate org {}: hidden (not visible)", id));
    return;
  }
  auto workspaces = get_workspaces(*org, db);
  if (!workspaces) {
    extension_log(
        fmt::format("enumerate org {}: get_workspaces error: {}", id, workspaces.error().chain()));
    return;
  }
  if (named == nullptr)
    extension_log(fmt::format("enumerate org {}: {} workspaces", id, workspaces->size()));
  for (const db::WorkspaceRow& workspace : *workspaces) {
    if (named == nullptr || workspace.name == *named) sink.add(workspace_item(workspace, db));
  }
}

void list_with_connection(db::Connection& db, const ParsedIdentifier& parsed, ItemSink& sink) {
  const std::string& id = parsed.id;
  switch (parsed.kind) {
    case Kind::Root: {
      auto orgs = visible_orgs(db);
      if (!orgs) {
        extension_log(
            fmt::format("enumerate root: Org::visible_orgs error: {}", orgs.error().chain()));
      } else {
        extension_log(fmt::format("enumerate root: {} visible orgs", orgs->size()));
        for (const db::OrgRow& org : *orgs) sink.add(org_item(org));
      }
      sink.add(shared_with_me_item());
      return;
    }
    case Kind::WorkingSet:
      list_working_set(db, sink);
      sink.add(shared_with_me_item());
      return;
    case Kind::Org:
      list_org(db, id, sink);
      return;
    case Kind::Workspace: {
      if (workspace_org_hidden(db, id)) {
        extension_log(fmt::format("enumerate ws {}: parent org hidden", id));
        return;
      }
      const std::size_t mark = sink.count();
      report_children(sink, mark, add_workspace_children(sink, db, id, id), "enumerate ws " + id,
                      "folders");
      return;
    }
    case Kind::WorkspaceFolder: {
      auto folder = workspace_folder_from_external_id(db, id);
      if (!folder) {
        extension_log(fmt::format("enumerate ws_folder {}: from_external_id error: {}", id,
                                  folder.error().chain()));
        return;
      }
      if (workspace_org_hidden(db, folder->workspace_id)) {
        extension_log(fmt::format("enumerate ws_folder {}: parent org hidden", id));
        return;
      }
      const std::size_t mark = sink.count();
      report_children(sink, mark, add_workspace_children(sink, db, folder->workspace_id, id),
                      "enumerate ws_folder " + id, "subfolders");
      return;
    }
    case Kind::Shares: {
      auto shares = external_shares(db);
      if (!shares) {
        extension_log(
            fmt::format("enumerate shares: external_shares error: {}", shares.error().chain()));
        return;
      }
      Items kept;
      for (const db::ShareRow& share : *shares) {
        if (share_listed(db, share)) kept.push_back(share_item(share));
      }
      extension_log(
          fmt::format("enumerate shares: {} total, {} visible", shares->size(), kept.size()));
      for (objc::Id& item : kept) sink.add(std::move(item));
      return;
    }
    case Kind::Share: {
      if (share_org_hidden(db, id)) {
        extension_log(fmt::format("enumerate share {}: parent org hidden", id));
        return;
      }
      const std::size_t mark = sink.count();
      report_children(sink, mark, add_share_children(sink, db, id, id), "enumerate share " + id,
                      "folders");
      return;
    }
    case Kind::ShareFolder: {
      auto folder = share_folder_from_external_id(db, id);
      if (!folder) {
        extension_log(fmt::format("enumerate share_folder {}: from_external_id error: {}", id,
                                  folder.error().chain()));
        return;
      }
      if (share_org_hidden(db, folder->share_id)) {
        extension_log(fmt::format("enumerate share_folder {}: parent org hidden", id));
        return;
      }
      const std::size_t mark = sink.count();
      report_children(sink, mark, add_share_children(sink, db, folder->share_id, id),
                      "enumerate share_folder " + id, "subfolders");
      return;
    }
    default:
      return;
  }
}

void list_without_connection(const ParsedIdentifier& parsed, ItemSink& sink) {
  const std::string& id = parsed.id;
  switch (parsed.kind) {
    case Kind::Root:
      extension_log("enumerate root: no DB conn, skipping org query");
      sink.add(shared_with_me_item());
      return;
    case Kind::WorkingSet:
      extension_log("enumerate working_set: no DB conn");
      sink.add(shared_with_me_item());
      return;
    case Kind::Org:
      extension_log(fmt::format("enumerate org {}: no DB conn", id));
      return;
    case Kind::Workspace:
      extension_log(fmt::format("enumerate ws {}: no DB conn", id));
      return;
    case Kind::WorkspaceFolder:
      extension_log(fmt::format("enumerate ws_folder {}: no DB conn", id));
      return;
    case Kind::Shares:
      extension_log("enumerate shares: no DB conn");
      return;
    case Kind::Share:
      extension_log(fmt::format("enumerate share {}: no DB conn", id));
      return;
    case Kind::ShareFolder:
      extension_log(fmt::format("enumerate share_folder {}: no DB conn", id));
      return;
    default:
      return;
  }
}

// Identifiers drained by another container's change enumeration, kept for the working set.
std::mutex& held_mutex() {
  static auto* m = new std::mutex();
  return *m;
}
std::vector<std::string>& held_for_working_set() {
  static auto* v = new std::vector<std::string>();
  return *v;
}

fp::SyncAnchor anchor_bytes(std::uint64_t value) {
  fp::SyncAnchor out(8);
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return out;
}

std::uint64_t anchor_value(const fp::SyncAnchor& anchor) {
  if (anchor.size() != 8) return 0;
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | anchor[static_cast<std::size_t>(i)];
  return value;
}

// Lists the container into `sink` (virtual items only without a connection).
void list_container(const std::string& container, ItemSink& sink) {
  const RegistrationTimeOnce once;  // one reading for every item of the listing
  std::optional<db::PooledConnection> connection = get_db_conn();
  if (!connection) extension_log("enumerate: no DB conn (virtual items only)");
  const ParsedIdentifier parsed = parse_item_identifier(container);
  if (connection) {
    note_failed_uploads(connection->get());
    list_with_connection(connection->get(), parsed, sink);
  } else {
    list_without_connection(parsed, sink);
  }
}

// Every current item of the container reported as updated, in batches. The updates are not
// all-or-nothing: a listing that fails halfway has reported its first part.
void update_all(const std::string& container, fp::ChangeObserver* observer) {
  ItemSink sink([&](Items batch) { observer->did_update_items(std::move(batch)); });
  list_container(container, sink);
  sink.hand_on();
}

// --- the enumerator's methods ---

void invalidate(Object*) {}

void enumerate_items(Object* self, fp::EnumerationObserver* observer, const fp::Page*) {
  refresh_downloads_allowed();
  const std::string& container = enumerator_container(self);
  if (ensure_initialized() == nullptr) {
    extension_log("enumerateItems: state not initialized, reporting serverUnreachable");
    observer->finish_enumerating_with_error(server_unreachable_error());
    return;
  }
  ItemSink sink([&](Items batch) { observer->did_enumerate_items(std::move(batch)); });
  list_container(container, sink);
  sink.hand_on();
  extension_log(fmt::format("enumerateItems for {}: returning {} items", container, sink.count()));
  if (sink.broken) {
    // The items already handed over are not the whole container: the system lists it again.
    observer->finish_enumerating_with_error(server_unreachable_error());
    return;
  }
  observer->finish_enumerating_up_to_page(std::nullopt);
  lock_enumerated_containers().insert(container);
}

std::vector<std::string> hidden_org_identifiers(db::Connection& db) {
  std::vector<std::string> out;
  auto orgs = collect_org_rows(db, db::select_all_orgs());
  if (!orgs) return out;
  for (const db::OrgRow& org : *orgs) {
    if (org.visible) continue;
    out.push_back(org_identifier(org.org_id));
    if (auto workspaces = get_workspaces(org, db)) {
      for (const db::WorkspaceRow& w : *workspaces)
        out.push_back(workspace_identifier(w.workspace_id));
    }
    if (auto joined = external_shares(db)) {
      for (const db::ShareRow& s : *joined) {
        if (s.parent_org && *s.parent_org == org.org_id)
          out.push_back(share_identifier(s.share_id));
      }
    }
  }
  return out;
}

void enumerate_changes(Object* self, fp::ChangeObserver* observer, const fp::SyncAnchor* anchor) {
  const std::string& container = enumerator_container(self);
  extension_log(fmt::format("enumerateChanges for: {}", container));
  const ExtensionState* state = ensure_initialized();
  if (state == nullptr) {
    extension_log("enumerateChanges: state not initialized, reporting serverUnreachable");
    observer->finish_enumerating_with_error(server_unreachable_error());
    return;
  }
  std::vector<std::string> resolved =
      take_pending_identifiers(state->container, path::kResolvedTempsFile);
  std::vector<std::string> swept =
      take_pending_identifiers(state->container, path::kDeletedIdentifiersFile);
  const bool working_set = container == fp::kWorkingSetContainerItemIdentifier;
  std::vector<std::string> deleted;
  {
    std::lock_guard lock(held_mutex());
    std::vector<std::string>& held = held_for_working_set();
    held.insert(held.end(), resolved.begin(), resolved.end());
    held.insert(held.end(), swept.begin(), swept.end());
    if (working_set) deleted.swap(held);
  }
  if (!deleted.empty()) {
    extension_log(
        fmt::format("enumerateChanges: {} identifiers to delete (resolved_temps={}, swept={})",
                    deleted.size(), !resolved.empty(), !swept.empty()));
    observer->did_delete_items(std::move(deleted));
    update_all(container, observer);
    lock_enumerated_containers().insert(container);
    observer->finish_enumerating_changes(anchor_bytes(read_sync_anchor()), false);
    return;
  }
  if (!lock_enumerated_containers().contains(container)) {
    extension_log("forcing re-enum (no full enumeration yet)");
    observer->finish_enumerating_with_error(sync_anchor_expired_error());
    return;
  }
  const std::uint64_t current = read_sync_anchor();
  const std::uint64_t incoming = anchor_value(*anchor);
  extension_log(fmt::format("enumerateChanges for {}: incoming={}, current={}", container, incoming,
                            current));
  if (incoming == current) {
    observer->finish_enumerating_changes(anchor_bytes(current), false);
    return;
  }
  extension_log(fmt::format("sync anchor changed: incoming={}, current={}", incoming, current));
  if (std::optional<db::PooledConnection> connection = get_db_conn()) {
    std::vector<std::string> hidden = hidden_org_identifiers(connection->get());
    connection.reset();
    if (!hidden.empty()) {
      extension_log(fmt::format("enumerateChanges: deleting {} hidden identifiers", hidden.size()));
      observer->did_delete_items(std::move(hidden));
    }
  }
  update_all(container, observer);
  observer->finish_enumerating_changes(anchor_bytes(current), false);
}

void current_sync_anchor(Object*, const fp::AnchorHandler* handler) {
  (*handler)(anchor_bytes(read_sync_anchor()));
}

}  // namespace

std::vector<objc::Id> enumerate_container(const std::string& container) {
  ItemSink sink;
  list_container(container, sink);
  return sink.take();
}

std::vector<objc::Id> enumerate_children_named(const std::string& container,
                                               const std::string& name) {
  // The look-up stands in for the folder's listing: a process started before the first sync
  // was done would otherwise offer no reading to files found by name until something lists a
  // folder. Only a missing flag is looked at again, so a look-up costs no file check and no
  // log line once downloads are allowed (a marker removed later is seen by the next listing).
  if (!downloads_allowed()) refresh_downloads_allowed();
  Items items;
  const ParsedIdentifier parsed = parse_item_identifier(container);
  const bool node_container = parsed.kind == Kind::Workspace ||
                              parsed.kind == Kind::WorkspaceFolder || parsed.kind == Kind::Share ||
                              parsed.kind == Kind::ShareFolder;
  if (parsed.kind == Kind::Org) {
    // An organisation may hold hundreds of workspaces: only those of the name become items.
    const RegistrationTimeOnce once;
    ItemSink sink;
    if (std::optional<db::PooledConnection> connection = get_db_conn())
      list_org(connection->get(), parsed.id, sink, &name);
    return sink.take();
  }
  if (!node_container) {
    // The other containers hold a few items each: their listing is read and filtered.
    for (objc::Id& item : enumerate_container(container)) {
      if (template_filename(item.get()) == name) items.push_back(std::move(item));
    }
    return items;
  }
  std::optional<db::PooledConnection> connection = get_db_conn();
  if (!connection) return items;
  db::Connection& db = connection->get();
  note_failed_uploads(db);
  const std::string& id = parsed.id;
  auto failed = [&](const Error& error) {
    extension_log(fmt::format("children named in {}: error: {}", container, error.chain()));
  };
  if (parsed.kind == Kind::Workspace || parsed.kind == Kind::WorkspaceFolder) {
    std::string workspace_id = id;
    if (parsed.kind == Kind::WorkspaceFolder) {
      auto folder = workspace_folder_from_external_id(db, id);
      if (!folder) return items;
      workspace_id = folder->workspace_id;
    }
    if (workspace_org_hidden(db, workspace_id)) return items;
    auto children = workspace_children_named(db, workspace_id, id, name);
    if (!children)
      failed(children.error());
    else
      append_children(items, std::move(*children), workspace_folder_taken, workspace_file_taken);
    return items;
  }
  std::string share_id = id;
  if (parsed.kind == Kind::ShareFolder) {
    auto folder = share_folder_from_external_id(db, id);
    if (!folder) return items;
    share_id = folder->share_id;
  }
  if (share_org_hidden(db, share_id)) return items;
  auto children = share_children_named(db, share_id, id, name);
  if (!children)
    failed(children.error());
  else
    append_children(items, std::move(*children), share_folder_taken, share_file_taken);
  return items;
}

objc::Imp enumerator_implementation(std::string_view selector) {
  if (selector == "invalidate") return objc::to_imp(&invalidate);
  if (selector == "enumerateItemsForObserver:startingAtPage:")
    return objc::to_imp(&enumerate_items);
  if (selector == "enumerateChangesForObserver:fromSyncAnchor:")
    return objc::to_imp(&enumerate_changes);
  if (selector == "currentSyncAnchorWithCompletionHandler:")
    return objc::to_imp(&current_sync_anchor);
  return nullptr;
}

void reset_held_identifiers_for_testing() {
  std::lock_guard lock(held_mutex());
  held_for_working_set().clear();
}

std::string template_parent_identifier(Object* item) {
  return objc::send<std::string>(item, "parentItemIdentifier");
}

std::string template_filename(Object* item) { return objc::send<std::string>(item, "filename"); }

}  // namespace kestro::extension
