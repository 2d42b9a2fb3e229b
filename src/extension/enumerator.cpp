#include "extension/enumerator.h"

#include <fmt/format.h>

#include <mutex>

#include "db/helpers/container_lookups.h"
#include "db/statements/orgs.h"
#include "extension/classes.h"
#include "extension/data/containers.h"
#include "extension/data/identifier_files.h"
#include "extension/data/nodes.h"
#include "extension/data/pending.h"
#include "extension/errors.h"
#include "extension/identifiers.h"
#include "extension/items.h"
#include "extension/log.h"
#include "extension/state.h"
#include "path/change_records.h"
#include "platform/fileprovider/domain.h"
#include "platform/fileprovider/enumeration.h"

namespace kestro::extension {

namespace fp = platform::fileprovider;
using objc::Object;
using Kind = ParsedIdentifier::Kind;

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

template <class Children, class FolderItem, class FileItem>
void append_children(Items& items, const Children& children, FolderItem folder_item,
                     FileItem file_item) {
  items.reserve(items.size() + children.folders.size() + children.files.size());
  for (const auto& folder : children.folders) items.push_back(folder_item(folder));
  for (const auto& file : children.files) items.push_back(file_item(file));
}

void walk_workspace(db::Connection& db, const std::string& workspace_id, Items& items) {
  std::vector<std::string> stack{workspace_id};
  while (!stack.empty()) {
    const std::string parent = std::move(stack.back());
    stack.pop_back();
    auto children = enumerate_workspace_children(db, workspace_id, parent);
    if (!children) {
      extension_log(fmt::format("enumerate_workspace_recursive {}: error: {}", parent,
                                children.error().chain()));
      continue;
    }
    for (const auto& folder : children->folders) {
      items.push_back(workspace_folder_item(folder));
      stack.push_back(folder.folder_id);
    }
    for (const auto& file : children->files) items.push_back(workspace_file_item(file));
  }
}

void walk_share(db::Connection& db, const std::string& share_id, Items& items) {
  std::vector<std::string> stack{share_id};
  while (!stack.empty()) {
    const std::string parent = std::move(stack.back());
    stack.pop_back();
    auto children = enumerate_share_children(db, share_id, parent);
    if (!children) {
      extension_log(fmt::format("enumerate_share_recursive {}: error: {}", parent,
                                children.error().chain()));
      continue;
    }
    for (const auto& folder : children->folders) {
      items.push_back(share_folder_item(folder));
      stack.push_back(folder.folder_id);
    }
    for (const auto& file : children->files) items.push_back(share_file_item(file));
  }
}

void list_working_set(db::Connection& db, Items& items) {
  if (auto orgs = visible_orgs(db); !orgs) {
    extension_log(
        fmt::format("enumerate working_set: visible_orgs error: {}", orgs.error().chain()));
  } else {
    extension_log(fmt::format("enumerate working_set: {} visible orgs", orgs->size()));
    for (const db::OrgRow& org : *orgs) {
      items.push_back(org_item(org));
      auto workspaces = get_workspaces(org, db);
      if (!workspaces) continue;
      for (const db::WorkspaceRow& workspace : *workspaces) {
        items.push_back(workspace_item(workspace, db));
        walk_workspace(db, workspace.workspace_id, items);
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
      items.push_back(share_item(*share));
      walk_share(db, share->share_id, items);
    }
  }
}

void list_with_connection(db::Connection& db, const ParsedIdentifier& parsed, Items& items) {
  const std::string& id = parsed.id;
  switch (parsed.kind) {
    case Kind::Root: {
      auto orgs = visible_orgs(db);
      if (!orgs) {
        extension_log(
            fmt::format("enumerate root: Org::visible_orgs error: {}", orgs.error().chain()));
      } else {
        extension_log(fmt::format("enumerate root: {} visible orgs", orgs->size()));
        for (const db::OrgRow& org : *orgs) items.push_back(org_item(org));
      }
      items.push_back(shared_with_me_item());
      return;
    }
    case Kind::WorkingSet:
      list_working_set(db, items);
      items.push_back(shared_with_me_item());
      return;
    case Kind::Org: {
      auto org = from_org_id(db, id);
      if (!org) {
        extension_log(fmt::format("enumerate org {}: from_org_id error: {}", id,
                                  org.error().chain()));
        return;
      }
      if (!org->visible) {
        extension_log(fmt::format("enumerate org {}: hidden (not visible)", id));
        return;
      }
      auto workspaces = get_workspaces(*org, db);
      if (!workspaces) {
        extension_log(fmt::format("enumerate org {}: get_workspaces error: {}", id,
                                  workspaces.error().chain()));
        return;
      }
      extension_log(fmt::format("enumerate org {}: {} workspaces", id, workspaces->size()));
      for (const db::WorkspaceRow& workspace : *workspaces)
        items.push_back(workspace_item(workspace, db));
      return;
    }
    case Kind::Workspace: {
      if (workspace_org_hidden(db, id)) {
        extension_log(fmt::format("enumerate ws {}: parent org hidden", id));
        return;
      }
      auto children = enumerate_workspace_children(db, id, id);
      if (!children) {
        extension_log(fmt::format("enumerate ws {}: enumerate_children error: {}", id,
                                  children.error().chain()));
        return;
      }
      extension_log(fmt::format("enumerate ws {}: {} folders, {} files", id,
                                children->folders.size(), children->files.size()));
      append_children(items, *children, workspace_folder_item, workspace_file_item);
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
      auto children = enumerate_workspace_children(db, folder->workspace_id, id);
      if (!children) {
        extension_log(fmt::format("enumerate ws_folder {}: enumerate_children error: {}", id,
                                  children.error().chain()));
        return;
      }
      extension_log(fmt::format("enumerate ws_folder {}: {} subfolders, {} files", id,
                                children->folders.size(), children->files.size()));
      append_children(items, *children, workspace_folder_item, workspace_file_item);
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
      for (objc::Id& item : kept) items.push_back(std::move(item));
      return;
    }
    case Kind::Share: {
      if (share_org_hidden(db, id)) {
        extension_log(fmt::format("enumerate share {}: parent org hidden", id));
        return;
      }
      auto children = enumerate_share_children(db, id, id);
      if (!children) {
        extension_log(fmt::format("enumerate share {}: enumerate_children error: {}", id,
                                  children.error().chain()));
        return;
      }
      extension_log(fmt::format("enumerate share {}: {} folders, {} files", id,
                                children->folders.size(), children->files.size()));
      append_children(items, *children, share_folder_item, share_file_item);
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
      auto children = enumerate_share_children(db, folder->share_id, id);
      if (!children) {
        extension_log(fmt::format("enumerate share_folder {}: enumerate_children error: {}", id,
                                  children.error().chain()));
        return;
      }
      extension_log(fmt::format("enumerate share_folder {}: {} subfolders, {} files", id,
                                children->folders.size(), children->files.size()));
      append_children(items, *children, share_folder_item, share_file_item);
      return;
    }
    default:
      return;
  }
}

void list_without_connection(const ParsedIdentifier& parsed, Items& items) {
  const std::string& id = parsed.id;
  switch (parsed.kind) {
    case Kind::Root:
      extension_log("enumerate root: no DB conn, skipping org query");
      items.push_back(shared_with_me_item());
      return;
    case Kind::WorkingSet:
      extension_log("enumerate working_set: no DB conn");
      items.push_back(shared_with_me_item());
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
  Items items = enumerate_container(container);
  extension_log(fmt::format("enumerateItems for {}: returning {} items", container, items.size()));
  if (!items.empty()) observer->did_enumerate_items(std::move(items));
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
      for (const db::WorkspaceRow& w : *workspaces) out.push_back(workspace_identifier(w.workspace_id));
    }
    if (auto joined = external_shares(db)) {
      for (const db::ShareRow& s : *joined) {
        if (s.parent_org && *s.parent_org == org.org_id) out.push_back(share_identifier(s.share_id));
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
    extension_log(fmt::format(
        "enumerateChanges: {} identifiers to delete (resolved_temps={}, swept={})",
        deleted.size(), !resolved.empty(), !swept.empty()));
    observer->did_delete_items(std::move(deleted));
    Items items = enumerate_container(container);
    if (!items.empty()) observer->did_update_items(std::move(items));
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
  extension_log(fmt::format("enumerateChanges for {}: incoming={}, current={}", container,
                            incoming, current));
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
  Items items = enumerate_container(container);
  if (!items.empty()) observer->did_update_items(std::move(items));
  observer->finish_enumerating_changes(anchor_bytes(current), false);
}

void current_sync_anchor(Object*, const fp::AnchorHandler* handler) {
  (*handler)(anchor_bytes(read_sync_anchor()));
}

}  // namespace

std::vector<objc::Id> enumerate_container(const std::string& container) {
  Items items;
  std::optional<db::PooledConnection> connection = get_db_conn();
  if (!connection) extension_log("enumerate: no DB conn (virtual items only)");
  const ParsedIdentifier parsed = parse_item_identifier(container);
  if (connection) list_with_connection(connection->get(), parsed, items);
  else list_without_connection(parsed, items);
  return items;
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
      append_children(items, *children, workspace_folder_item, workspace_file_item);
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
    append_children(items, *children, share_folder_item, share_file_item);
  return items;
}

objc::Imp enumerator_implementation(std::string_view selector) {
  if (selector == "invalidate") return objc::to_imp(&invalidate);
  if (selector == "enumerateItemsForObserver:startingAtPage:") return objc::to_imp(&enumerate_items);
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
