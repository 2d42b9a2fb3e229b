// Names: new folders, deletions and renames, with the editors' saves among them.
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

#include "platform/fileprovider/mount/domain_tree.h"
#include "platform/fileprovider/mount/errno_map.h"
#include "platform/fileprovider/mount/limits.h"
#include "platform/fileprovider/mount/requests.h"

namespace kestro::platform::fileprovider::mount {

void DomainTree::mkdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Lock lock(mutex_);
  Node* folder = nodes_.find(parent);
  if (const int refused = refusal_to_add(folder)) {
    fuse_reply_err(req, refused);
    return;
  }
  if (const int refused = refusal_of_name(name)) {
    fuse_reply_err(req, refused);
    return;
  }
  if (Node* known = nodes_.child(parent, name); known != nullptr && known->holds_name()) {
    fuse_reply_err(req, EEXIST);
    return;
  }
  std::string container(folder->identifier());
  lock.unlock();
  auto item = calls_.create_item(container, name, std::nullopt);
  lock.lock();
  if (!item && is_no_such_item(item.error()) && is_temporary_identifier(container) &&
      follows_replaced(lock, parent, container)) {
    folder = nodes_.find(parent);
    if (folder != nullptr) container = folder->identifier();
    lock.unlock();
    item = calls_.create_item(container, name, std::nullopt);
    lock.lock();
  }
  if (!item) {
    fuse_reply_err(req, errno_for(item.error()));
    return;
  }
  forget_listing(container);
  if (nodes_.find(parent) == nullptr) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  reply_entry(req, nodes_.put_item(parent, *item));
}

bool DomainTree::await_moved_folder(fuse_ino_t ino, fuse_ino_t new_parent,
                                    const std::string& new_name) {
  // The folders from the moved one down to each file still to be created, and those files.
  std::vector<fuse_ino_t> folders;
  std::vector<fuse_ino_t> files;
  for (const fuse_ino_t waiting : nodes_.with_write_back()) {
    const Node* file = nodes_.find(waiting);
    if (file == nullptr || file->local != Node::Local::Pending) continue;
    std::vector<fuse_ino_t> chain;
    bool below = false;
    for (const Node* at = nodes_.find(file->parent); at != nullptr && at->ino != kRootInode;
         at = nodes_.find(at->parent)) {
      chain.push_back(at->ino);
      if (at->ino == ino) {
        below = true;
        break;
      }
      if (chain.size() > kMaxFolderDepth) break;
    }
    if (!below) continue;
    files.push_back(waiting);
    folders.insert(folders.end(), chain.begin(), chain.end());
  }
  if (files.empty()) return false;
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  if (Node* moved = nodes_.find(ino)) nodes_.rename(*moved, new_parent, new_name);
  // The service's folders take new identifiers in the destination, or keep theirs once the
  // sync brings them there: until then each stands as one made here, whose identifier the
  // service's folder at its place replaces (the files wait for it, then go to it).
  for (const fuse_ino_t folder_ino : folders) {
    Node* folder = nodes_.find(folder_ino);
    if (folder == nullptr || is_temporary_identifier(folder->identifier())) continue;
    const std::string_view identifier = folder->identifier();
    const std::size_t colon = identifier.find(':');
    ItemProperties awaited;
    awaited.identifier = colon == std::string_view::npos
                             ? fmt::format("temp_moved_{}", identifier)
                             : fmt::format("{}temp_moved_{}", identifier.substr(0, colon + 1),
                                           identifier.substr(colon + 1));
    awaited.filename = folder->name();
    awaited.content_type = "public.folder";
    awaited.capabilities = folder->capabilities;
    awaited.file_system_flags = folder->flags;
    awaited.version.content = folder->content_version();
    awaited.content_modification_date = folder->modified;
    log(fmt::format("{} moves to another container; {} waits for it there", identifier,
                    awaited.identifier));
    nodes_.bind(*folder, awaited);
  }
  // Their records name the new place, for a start before the folder arrives.
  for (const fuse_ino_t file_ino : files) {
    if (Node* file = nodes_.find(file_ino); file != nullptr && file->writers == 0)
      (void)record_write(*file);
  }
  return true;
}

void DomainTree::unlink(fuse_req_t req, fuse_ino_t parent, const char* name, bool folder) {
  Lock lock(mutex_);
  auto child = resolve_child(lock, parent, name);
  Node* node = child ? *child : nullptr;
  const fuse_ino_t ino = node ? node->ino : 0;
  wait_settled(lock, node, ino);
  if (node == nullptr) {
    fuse_reply_err(req, child ? ENOENT : child.error());
    return;
  }
  if (node->folder != folder) {
    nodes_.release_if_unused(ino);
    fuse_reply_err(req, folder ? ENOTDIR : EISDIR);
    return;
  }
  if (node->local != Node::Local::None) {
    // Never on the service: it goes with its journal entry.
    if (node->buffer()) journal_->remove_record(node->buffer()->key);
    nodes_.detach(*node);
    fuse_reply_err(req, 0);
    return;
  }
  if (node->rename_held()) {
    // An editor's save (vim): the original was renamed away, the new file written under its
    // name, and now the original goes. The new file becomes the original, with new contents.
    Node* saved = nodes_.child(node->parent, node->held_name());
    if (saved != nullptr && saved != node && saved->local == Node::Local::Pending &&
        saved->buffer() && !saved->creating && !saved->folder) {
      node->end_held_rename();
      adopt(lock, saved->ino, ino);
      fuse_reply_err(req, 0);
      return;
    }
  }
  if (!may(*node, kAllowsDeleting)) {
    nodes_.release_if_unused(ino);
    fuse_reply_err(req, EPERM);
    return;
  }
  std::string identifier(node->identifier());
  Node* container_node = nodes_.find(parent);
  const std::string container =
      container_node ? std::string(container_node->identifier()) : std::string();
  if (folder && (node->pins > 0 || !nodes_.local_children(ino).empty())) {
    nodes_.release_if_unused(ino);
    fuse_reply_err(req, ENOTEMPTY);
    return;
  }
  lock.unlock();
  if (folder) {
    // rmdir removes an empty folder only; the extension's deletion would take its tree.
    auto listing = list(identifier);
    if (!listing) {
      fuse_reply_err(req, errno_for(listing.error()));
      return;
    }
    if (!(*listing)->empty()) {
      fuse_reply_err(req, ENOTEMPTY);
      return;
    }
  }
  lock.lock();
  auto deleted = with_service_identifier(lock, ino, identifier, [&](const std::string& sent) {
    identifier = sent;
    return calls_.delete_item(sent);
  });
  if (!deleted) {
    fuse_reply_err(req, errno_for(deleted.error()));
    return;
  }
  forget_listing(container);
  forget_listing(identifier);
  copies_.drop(identifier);
  if (Node* gone = nodes_.find(ino)) {
    if (gone->buffer()) journal_->remove_record(gone->buffer()->key);
    nodes_.detach(*gone);
  }
  fuse_reply_err(req, 0);
}

void DomainTree::rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t new_parent,
                        const char* new_name, unsigned int flags) {
  if ((flags & RENAME_EXCHANGE) != 0) {
    fuse_reply_err(req, EINVAL);
    return;
  }
  // A name the service gave an item may move with it; a new one must be one it takes.
  if (std::string_view(name) == new_name ? !kernel_can_hold(new_name)
                                         : refusal_of_name(new_name) != 0) {
    fuse_reply_err(req, EINVAL);
    return;
  }
  Lock lock(mutex_);
  auto source_found = resolve_child(lock, parent, name);
  if (!source_found) {
    fuse_reply_err(req, source_found.error());
    return;
  }
  fuse_ino_t source_ino = (*source_found)->ino;
  if (const int refused = refusal_to_add(nodes_.find(new_parent))) {
    nodes_.release_if_unused(source_ino);
    fuse_reply_err(req, refused);
    return;
  }
  auto target_found = resolve_child(lock, new_parent, new_name);
  if (!target_found && target_found.error() != ENOENT) {
    fuse_reply_err(req, target_found.error());
    return;
  }
  fuse_ino_t target_ino = target_found ? (*target_found)->ino : 0;
  Node* source = nodes_.find(source_ino);
  wait_settled(lock, source, source_ino);
  Node* target = target_ino ? nodes_.find(target_ino) : nullptr;
  wait_settled(lock, target, target_ino);
  auto done = [&](int error) {
    nodes_.release_if_unused(source_ino);
    if (target_ino != 0) nodes_.release_if_unused(target_ino);
    fuse_reply_err(req, error);
  };
  if (source == nullptr || source->detached) return done(ENOENT);
  if (target == source) return done(0);
  if (target != nullptr && (flags & RENAME_NOREPLACE) != 0) return done(EEXIST);
  if (target != nullptr && target->folder != source->folder)
    return done(target->folder ? EISDIR : ENOTDIR);
  Node* destination_folder = nodes_.find(new_parent);
  if (nodes_.find(parent) == nullptr || destination_folder == nullptr) return done(ENOENT);
  const std::string destination_container(destination_folder->identifier());

  // A file written here over an existing file: an editor's save through a temporary name,
  // however long after it was written. The existing file takes the new contents and keeps
  // its identity; the temporary name never stays on the service.
  const bool made_here = !source->folder && (source->local != Node::Local::None ||
                                             is_temporary_identifier(source->identifier()));
  if (made_here && target != nullptr && target->local == Node::Local::None && !target->folder) {
    if (!may(*target, kAllowsWriting)) return done(EACCES);
    if (!source->buffer()) {
      // Already taken by the extension: its contents come back from the read copy.
      if (const int failed = ensure_buffer(lock, source_ino, source, false)) return done(failed);
      source = nodes_.find(source_ino);
      target = nodes_.find(target_ino);
      if (source == nullptr || target == nullptr || source->detached || target->detached)
        return done(ENOENT);
      source->buffer()->dirty = true;
    }
    const std::string target_name = target->rename_held() ? target->held_name() : std::string();
    nodes_.rename(*source, new_parent, new_name);
    adopt(lock, source_ino, target_ino);
    target_ino = 0;  // detached by the adoption
    if (!target_name.empty()) {
      // The original's own rename never reached the service: it keeps its name there.
      if (Node* saved = nodes_.find(source_ino); saved != nullptr && saved->name() != target_name) {
        WriteBack& state = saved->writing();
        state.rename_held = true;
        state.held_name = target_name;
        state.renamed_at = Clock::now();
      }
    }
    return done(0);
  }

  if (source->local != Node::Local::None) {
    if (target != nullptr && target->local == Node::Local::None) {
      // An excluded file of the mount alone over an item: the item goes, as a rename over
      // it replaces it.
      if (!may(*target, kAllowsDeleting)) return done(EPERM);
      const std::string target_identifier(target->identifier());
      lock.unlock();
      auto deleted = calls_.delete_item(target_identifier);
      lock.lock();
      if (!deleted && !is_no_such_item(deleted.error())) return done(errno_for(deleted.error()));
      if (Node* gone = nodes_.find(target_ino)) nodes_.detach(*gone);
    } else if (target != nullptr) {
      if (target->buffer()) journal_->remove_record(target->buffer()->key);
      nodes_.detach(*target);
    }
    source = nodes_.find(source_ino);
    if (source == nullptr) return done(ENOENT);
    nodes_.rename(*source, new_parent, new_name);
    if (source->local == Node::Local::Excluded) {
      // Under another name the extension may take it: it is offered again.
      source->local = Node::Local::Pending;
      nodes_.own(*source);
      source->writing().settled_at = Clock::now();
      note_write_back(*source);
    }
    if (source->buffer() && !source->buffer()->dirty) source->buffer()->dirty = true;
    if (source->writers == 0) (void)record_write(*source);
    return done(0);
  }

  const bool moved = parent != new_parent;
  const std::string service_name =
      source->rename_held() ? source->held_name() : std::string(source->name());
  const bool renamed = service_name != new_name;
  if (std::string_view(name) != new_name && !may(*source, kAllowsRenaming)) return done(EPERM);
  if (moved && !may(*source, kAllowsReparenting)) return done(EPERM);
  if (target != nullptr && target->local != Node::Local::None) {
    if (target->buffer()) journal_->remove_record(target->buffer()->key);
    nodes_.detach(*target);
    target = nullptr;
    target_ino = 0;
  }
  if (target == nullptr && !moved && !source->folder) {
    // A file renamed within its folder: held back for a moment, so that an editor that
    // renames the original away and writes the new file in its place ends as one change.
    nodes_.rename(*source, new_parent, new_name);
    if (!renamed) {
      source->end_held_rename();
    } else {
      WriteBack& state = source->writing();
      if (!state.rename_held) state.held_name = service_name;
      state.rename_held = true;
      state.renamed_at = Clock::now();
      note_write_back(*source);
    }
    changed_.notify_all();
    return done(0);
  }
  const std::string source_identifier(source->identifier());
  if (target != nullptr) {
    // The name's present holder goes first, as a rename over it replaces it.
    if (!may(*target, kAllowsDeleting)) return done(EPERM);
    const std::string target_identifier(target->identifier());
    const bool target_folder = target->folder;
    lock.unlock();
    if (target_folder) {
      auto listing = list(target_identifier);
      if (!listing) {
        lock.lock();
        return done(errno_for(listing.error()));
      }
      if (!(*listing)->empty()) {
        lock.lock();
        return done(ENOTEMPTY);
      }
    }
    auto deleted = calls_.delete_item(target_identifier);
    lock.lock();
    if (!deleted && !is_no_such_item(deleted.error())) return done(errno_for(deleted.error()));
    copies_.drop(target_identifier);
    if (Node* gone = nodes_.find(target_ino)) nodes_.detach(*gone);
  }
  source = nodes_.find(source_ino);
  if (source == nullptr) return done(ENOENT);
  const std::string source_container = nodes_.find(source->parent) != nullptr
                                           ? std::string(nodes_.find(source->parent)->identifier())
                                           : "";
  ItemModification modification;
  if (renamed) modification.filename = new_name;
  if (moved) modification.parent = destination_container;
  auto item = with_service_identifier(lock, source_ino, source_identifier,
                                      [&](const std::string& identifier) {
                                        modification.identifier = identifier;
                                        return calls_.modify_item(modification);
                                      });
  forget_listing(source_container);
  forget_listing(destination_container);
  source = nodes_.find(source_ino);
  if (!item) {
    if (moved && is_no_such_item(item.error())) {
      // The item moves to another container: it leaves here, and the destination shows it
      // once the sync has brought it there. A folder that holds files still to be created
      // takes them along.
      if (source != nullptr && !await_moved_folder(source_ino, new_parent, new_name))
        nodes_.detach(*source);
      return done(0);
    }
    // A move the extension does not make: a program may still copy the item there.
    if (moved && errno_for(item.error()) == EPERM && !is_excluded_from_sync(item.error()))
      return done(EXDEV);
    return done(errno_for(item.error()));
  }
  if (source != nullptr) {
    source->end_held_rename();
    nodes_.rename(*source, new_parent, new_name);
    nodes_.bind(*source, *item);
  }
  return done(0);
}

}  // namespace kestro::platform::fileprovider::mount
