#include "platform/fileprovider/mount/node_table.h"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <ctime>
#include <map>
#include <mutex>
#include <set>

#include "platform/uttype/type_registry.h"

namespace kestro::platform::fileprovider::mount {

WriteBuffer::~WriteBuffer() {
  if (fd >= 0) ::close(fd);
  if (!keep_file && !path.empty()) ::unlink(path.c_str());
}

namespace {

bool conforms_to_folder(const std::string& content_type) {
  static std::mutex mutex;
  static std::map<std::string, bool, std::less<>> known;
  std::lock_guard lock(mutex);
  if (auto found = known.find(content_type); found != known.end()) return found->second;
  // Walks the conformance of the type (the bundle's folder types conform to public.folder).
  const uttype::TypeRegistry& registry = uttype::system_type_registry();
  std::vector<std::string> queue = {content_type};
  std::set<std::string> seen;
  bool folder = false;
  while (!queue.empty() && !folder) {
    std::string type = std::move(queue.back());
    queue.pop_back();
    if (type == uttype::kFolderType) folder = true;
    if (!seen.insert(type).second) continue;
    if (auto described = registry.type_with_identifier(type))
      for (const std::string& parent : described->conforms_to) queue.push_back(parent);
  }
  known.emplace(content_type, folder);
  return folder;
}

}  // namespace

bool is_folder_type(const std::string& content_type) {
  // A listing asks about the same few types over and over: each thread keeps its last answer.
  thread_local std::string last_type;
  thread_local bool last_folder = false;
  thread_local bool answered = false;
  if (!answered || content_type != last_type) {
    last_folder = conforms_to_folder(content_type);
    last_type = content_type;
    answered = true;
  }
  return last_folder;
}

std::uint64_t Node::fingerprint(const std::vector<std::uint8_t>& version) {
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(version.data()), version.size()));
}

void Node::set_content_version(const std::vector<std::uint8_t>& version) {
  version_fingerprint_ = fingerprint(version);
  if (contents_) {
    contents_->version = version;
    contents_->version_kept = true;
  }
}

bool Node::content_version_is(const std::vector<std::uint8_t>& version) const {
  if (contents_ && contents_->version_kept) return contents_->version == version;
  return version_fingerprint_ == fingerprint(version);
}

void Node::set_texts(std::string_view identifier, std::string_view name) {
  // Built anew of their exact length (an assignment may leave twice the room needed).
  std::string texts;
  texts.reserve(identifier.size() + name.size());
  texts.append(identifier).append(name);
  texts_ = std::move(texts);
  name_at_ = static_cast<std::uint32_t>(identifier.size());
}

void Node::take_content_version(const Node& other) {
  version_fingerprint_ = other.version_fingerprint_;
  if (contents_) {
    contents_->version = other.content_version();
    contents_->version_kept = other.contents_ && other.contents_->version_kept;
  }
}

bool is_temporary_identifier(std::string_view identifier) {
  constexpr std::string_view kMark = "temp_";
  if (identifier.starts_with(kMark)) return true;
  const std::size_t colon = identifier.find(':');
  return colon != std::string_view::npos && identifier.substr(colon + 1).starts_with(kMark);
}

NodeTable::NodeTable(std::string root_identifier, std::size_t remembered_inodes)
    : remembered_bound_(remembered_inodes) {
  Node root;
  root.ino = kRootInode;
  root.parent = kRootInode;
  root.set_identifier(root_identifier);
  root.folder = true;
  // The root holds the organisations and "Shared with me" alone: nothing is made there.
  root.capabilities = kAllowsReading;
  root.flags = kUserReadable | kUserExecutable;
  // The root item has no date of its own: it is dated by the mount, not by 1 January 1970.
  root.modified = static_cast<double>(std::time(nullptr));
  root.lookups = 1;
  by_identifier_.put(nodes_.emplace(kRootInode, std::move(root)).first->second);
}

std::size_t NodeTable::ByPlace::hash(const Type& place) {
  // The folder's inode mixed into the name's hash (the constant of a 64-bit golden ratio).
  const std::size_t name = std::hash<std::string_view>{}(place.second);
  return name ^ (place.first * 0x9e3779b97f4a7c15ULL + (name << 6) + (name >> 2));
}

Node* NodeTable::find(std::uint64_t ino) {
  auto found = nodes_.find(ino);
  return found == nodes_.end() ? nullptr : &found->second;
}

Node* NodeTable::find_identifier(std::string_view identifier) {
  if (identifier.empty()) return nullptr;
  return by_identifier_.find(identifier);
}

Node* NodeTable::find_former(std::string_view identifier) {
  if (former_.empty() || !is_temporary_identifier(identifier)) return nullptr;
  auto found = former_.find(identifier);
  return found == former_.end() ? nullptr : find(found->second);
}

Node* NodeTable::find_known(std::string_view identifier) {
  Node* node = find_identifier(identifier);
  return node != nullptr ? node : find_former(identifier);
}

Node* NodeTable::child(std::uint64_t parent, std::string_view name) {
  return by_name_.find({parent, name});
}

void NodeTable::give_identifier(Node& node, std::string_view identifier) {
  if (node.identifier() == identifier) return;
  drop_former(identifier);
  // A node of the item is there again: a forgotten one's inode is the item's no more.
  if (auto found = remembered_by_identifier_.find(identifier);
      found != remembered_by_identifier_.end())
    drop_remembered(found->second);
  if (identifier.empty()) {
    forget_formers(node);
  } else if (is_temporary_identifier(node.identifier())) {
    const auto kept = formers_of_.emplace(node.ino, std::string(node.identifier()));
    former_.emplace(kept->second, node.ino);
  }
  node.set_identifier(identifier);
}

void NodeTable::remember_inode(const Node& node) {
  if (remembered_bound_ == 0 || node.detached || node.identifier().empty()) return;
  std::vector<std::string> identifiers{std::string(node.identifier())};
  auto [first, last] = formers_of_.equal_range(node.ino);
  for (auto it = first; it != last; ++it) identifiers.push_back(it->second);
  // Each identifier leads to one inode: the latest node's.
  drop_remembered(node.ino);
  for (const std::string& identifier : identifiers) {
    if (auto found = remembered_by_identifier_.find(identifier);
        found != remembered_by_identifier_.end())
      drop_remembered(found->second);
  }
  const std::uint64_t turn = ++remembered_turns_;
  Remembered& kept =
      remembered_.emplace(node.ino, Remembered{std::move(identifiers), turn}).first->second;
  for (const std::string& identifier : kept.identifiers)
    remembered_by_identifier_.emplace(identifier, node.ino);
  remembered_order_.emplace_back(node.ino, turn);
  auto current = [&](const std::pair<std::uint64_t, std::uint64_t>& entry) {
    auto found = remembered_.find(entry.first);
    return found != remembered_.end() && found->second.turn == entry.second;
  };
  while (remembered_.size() > remembered_bound_ && !remembered_order_.empty()) {
    if (current(remembered_order_.front())) drop_remembered(remembered_order_.front().first);
    remembered_order_.pop_front();
  }
  // Inodes taken up again leave their entries behind: they go once they are as many again.
  if (remembered_order_.size() > 2 * remembered_.size() + 16) {
    std::erase_if(remembered_order_, [&](const auto& entry) { return !current(entry); });
  }
}

std::uint64_t NodeTable::take_remembered(std::string_view identifier,
                                         std::vector<std::string>& formers) {
  if (identifier.empty() || remembered_by_identifier_.empty()) return 0;
  auto found = remembered_by_identifier_.find(identifier);
  if (found == remembered_by_identifier_.end()) return 0;
  const std::uint64_t ino = found->second;
  auto kept = remembered_.find(ino);
  if (kept != remembered_.end()) {
    for (const std::string& other : kept->second.identifiers)
      if (other != identifier && is_temporary_identifier(other)) formers.push_back(other);
  }
  drop_remembered(ino);
  // Never an inode the kernel may still hold of another node.
  return nodes_.contains(ino) ? 0 : ino;
}

void NodeTable::drop_remembered(std::uint64_t ino) {
  auto kept = remembered_.find(ino);
  if (kept == remembered_.end()) return;
  for (const std::string& identifier : kept->second.identifiers) {
    auto found = remembered_by_identifier_.find(identifier);
    if (found != remembered_by_identifier_.end() && found->second == ino)
      remembered_by_identifier_.erase(found);
  }
  remembered_.erase(kept);
}

void NodeTable::move_formers(const Node& from, const Node& to) {
  auto [first, last] = formers_of_.equal_range(from.ino);
  std::vector<decltype(formers_of_)::node_type> moved;
  while (first != last) moved.push_back(formers_of_.extract(first++));
  // Each text stays where it is, so the keys that point into it stay good.
  for (auto& former : moved) {
    former_[former.mapped()] = to.ino;
    former.key() = to.ino;
    formers_of_.insert(std::move(former));
  }
}

void NodeTable::drop_former(std::string_view identifier) {
  auto found = former_.find(identifier);
  if (found == former_.end()) return;
  const std::uint64_t ino = found->second;
  const std::string_view kept = found->first;
  former_.erase(found);
  auto [first, last] = formers_of_.equal_range(ino);
  for (auto it = first; it != last; ++it) {
    if (it->second.data() == kept.data()) {
      formers_of_.erase(it);
      return;
    }
  }
}

void NodeTable::forget_formers(const Node& node) {
  if (formers_of_.empty()) return;
  auto [first, last] = formers_of_.equal_range(node.ino);
  for (auto it = first; it != last; ++it) former_.erase(it->second);
  formers_of_.erase(first, last);
}

void NodeTable::unindex(Node& node) {
  // The root has no name in a folder.
  if (node.ino != kRootInode) by_name_.remove(node);
  if (!node.identifier().empty()) by_identifier_.remove(node);
}

void NodeTable::index(Node& node) {
  if (node.detached) return;
  // A node that holds its name keeps it against an item that a listing places there, and a
  // node made here keeps it against another item of the service's.
  auto rank = [](const Node& n) {
    return n.holds_name() ? 2 : is_temporary_identifier(n.identifier()) ? 1 : 0;
  };
  // Each index holds one node for a key: the newcomer takes its place, or (for a name) leaves
  // it to a node of a higher rank. The root has no name in a folder.
  if (node.ino != kRootInode) {
    const Node* named = by_name_.find(ByPlace::of(node));
    if (named == nullptr || rank(node) >= rank(*named)) by_name_.put(node);
  }
  if (!node.identifier().empty()) by_identifier_.put(node);
}

void NodeTable::refresh(Node& node, const ItemProperties& item,
                        std::chrono::steady_clock::time_point now) {
  node.folder = node.ino == kRootInode || is_folder_type(item.content_type);
  node.size = item.document_size.value_or(0);
  node.modified =
      item.content_modification_date.value_or(node.ino == kRootInode ? node.modified : 0);
  if (node.ino != kRootInode) {
    node.capabilities = static_cast<std::uint32_t>(item.capabilities);
    node.flags = static_cast<std::uint32_t>(item.file_system_flags);
  }
  node.set_content_version(item.version.content);
  node.sync_error =
      item.decorations && std::find(item.decorations->begin(), item.decorations->end(),
                                    kSyncErrorDecoration) != item.decorations->end();
  node.refreshed_at = now;
}

Node& NodeTable::put_item(std::uint64_t parent, const ItemProperties& item,
                          std::chrono::steady_clock::time_point seen, Node* hint,
                          const std::string* shown_as) {
  const std::string& name = shown_as != nullptr ? *shown_as : item.filename;
  const bool hinted = hint != nullptr && !hint->detached && !item.identifier.empty() &&
                      hint->identifier() == item.identifier;
  Node* node = hinted ? hint : find_identifier(item.identifier);
  if (node == nullptr) {
    // What a listing from before the item reached the service shows: its node, bound to the
    // service's item since, stays as it is (a new node would take its name and its inode).
    if (Node* bound = find_former(item.identifier)) return *bound;
    // The service's item at the place of one made here: the node takes its identifier.
    Node* owner = child(parent, name);
    const bool takes_over = owner != nullptr && owner->local == Node::Local::None &&
                            is_temporary_identifier(owner->identifier()) &&
                            owner->identifier() != item.identifier &&
                            owner->folder == is_folder_type(item.content_type);
    if (takes_over) {
      unindex(*owner);
      give_identifier(*owner, item.identifier);
      index(*owner);
      node = owner;
    } else {
      // The item's inode, when the kernel forgot its last node.
      std::vector<std::string> formers;
      const std::uint64_t remembered = take_remembered(item.identifier, formers);
      Node made;
      made.ino = remembered != 0 ? remembered : next_ino_++;
      made.set_texts(item.identifier, name);
      made.parent = parent;
      node = &nodes_.emplace(made.ino, std::move(made)).first->second;
      // A listing from before the item reached the service names this node again.
      for (std::string& former : formers) {
        if (former_.contains(former) || find_identifier(former) != nullptr) continue;
        const auto kept = formers_of_.emplace(node->ino, std::move(former));
        former_.emplace(kept->second, node->ino);
      }
      index(*node);
    }
  } else if (node->refreshed_at > seen) {
    return *node;
  } else if (node->ino != kRootInode && !node->holds_name() &&
             (node->parent != parent || node->name() != name)) {
    unindex(*node);
    node->parent = parent;
    node->set_name(name);
    index(*node);
  }
  refresh(*node, item, seen);
  return *node;
}

void NodeTable::own(Node& file) {
  if (Node* folder = find(file.parent)) ++folder->pins;
}

void NodeTable::disown(Node& file) {
  Node* folder = find(file.parent);
  if (folder == nullptr || folder->pins == 0) return;
  --folder->pins;
  release_if_unused(folder->ino);
}

Node& NodeTable::put_local(std::uint64_t parent, std::string_view name) {
  Node made;
  made.ino = next_ino_++;
  made.parent = parent;
  made.set_name(name);
  made.local = Node::Local::Pending;
  made.capabilities =
      kAllowsReading | kAllowsWriting | kAllowsRenaming | kAllowsReparenting | kAllowsDeleting;
  made.flags = kUserReadable | kUserWritable;
  made.modified = static_cast<double>(::time(nullptr));
  Node& node = nodes_.emplace(made.ino, std::move(made)).first->second;
  index(node);
  local_.insert(node.ino);
  write_back_.insert(node.ino);
  own(node);
  return node;
}

void NodeTable::bind(Node& node, const ItemProperties& item) {
  unindex(node);
  if (Node* other = find_identifier(item.identifier); other != nullptr && other != &node)
    detach(*other);
  if (node.local == Node::Local::Pending) disown(node);
  give_identifier(node, item.identifier);
  node.local = Node::Local::None;
  local_.erase(node.ino);
  refresh(node, item);
  index(node);
}

void NodeTable::make_local(Node& node) {
  if (node.ino == kRootInode) return;
  unindex(node);
  give_identifier(node, {});
  if (node.local != Node::Local::Pending) own(node);
  node.local = Node::Local::Pending;
  node.sync_error = false;
  // What was written goes to the service again, as a new file.
  if (WriteBack* state = node.written())
    state->state = next_state(state->state, WriteEvent::HandOverAgain);
  node.end_held_rename();
  node.detached = false;
  local_.insert(node.ino);
  write_back_.insert(node.ino);
  index(node);
}

void NodeTable::exclude(Node& node) {
  if (node.local == Node::Local::Pending) disown(node);
  node.local = Node::Local::Excluded;
}

void NodeTable::adopt(Node& taker, Node& original) {
  if (&taker == &original || original.ino == kRootInode) return;
  const std::string identifier(original.identifier());
  taker.capabilities = original.capabilities;
  taker.flags = original.flags;
  taker.take_content_version(original);
  taker.refreshed_at = original.refreshed_at;
  taker.set_kernel_version({});
  // A listing from before the original reached the service names the taker now.
  move_formers(original, taker);
  detach(original);
  unindex(taker);
  if (taker.local == Node::Local::Pending) disown(taker);
  taker.local = Node::Local::None;
  local_.erase(taker.ino);
  give_identifier(taker, identifier);
  index(taker);
  write_back_.insert(taker.ino);
}

void NodeTable::rename(Node& node, std::uint64_t parent, std::string_view name) {
  unindex(node);
  const bool pinning = node.local == Node::Local::Pending && node.parent != parent;
  if (pinning) disown(node);
  node.parent = parent;
  node.set_name(name);
  if (pinning) own(node);
  index(node);
}

void NodeTable::detach(Node& node) {
  if (node.ino == kRootInode) return;
  unindex(node);
  if (node.local == Node::Local::Pending) disown(node);
  forget_formers(node);
  node.detached = true;
  node.local = Node::Local::None;
  node.end_held_rename();
  node.drop_buffer();  // an open writer keeps its own reference
  local_.erase(node.ino);
  release_if_unused(node.ino);
}

bool NodeTable::unused(const Node& node) const {
  if (node.lookups != 0 || node.open_handles != 0 || node.local != Node::Local::None ||
      node.buffer() || node.rename_held() || node.pins != 0 || node.creating)
    return false;
  if (!node.folder) return true;
  // A folder stays while a file below it still has something to hand over (contents, a held
  // rename) or stays here alone (excluded from sync): the file's place is its folder's inode,
  // and its folder's place the folder above, which the kernel may forget meanwhile.
  for (const std::uint64_t ino : write_back_) {
    auto waiting = nodes_.find(ino);
    if (waiting == nodes_.end() || waiting->second.detached) continue;
    std::uint64_t above = waiting->second.parent;
    for (std::size_t depth = 0; above != kRootInode && depth < 4096; ++depth) {
      if (above == node.ino) return false;
      auto folder = nodes_.find(above);
      if (folder == nodes_.end()) break;
      above = folder->second.parent;
    }
  }
  return true;
}

void NodeTable::release_if_unused(std::uint64_t ino) {
  Node* node = find(ino);
  if (node == nullptr || ino == kRootInode || !unused(*node)) return;
  unindex(*node);
  const std::uint64_t folder = node->parent;
  const bool waited = write_back_.erase(ino) != 0;
  const bool was_folder = node->folder;
  listed_.erase(ino);
  remember_inode(*node);
  forget_formers(*node);
  nodes_.erase(ino);
  // The table's buckets stay as many as its largest size; after a huge folder's nodes went,
  // they go back too.
  if (nodes_.bucket_count() > 1024 && nodes_.size() * 8 < nodes_.bucket_count())
    nodes_.rehash(nodes_.size() * 2);
  // Its folder may have stayed only for it (see `unused`).
  if ((waited || was_folder) && folder != 0) release_if_unused(folder);
}

bool NodeTable::forget(std::uint64_t ino, std::uint64_t lookups) {
  Node* node = find(ino);
  if (node == nullptr || ino == kRootInode) return true;
  // The kernel forgets what it was given: more is a fault of this mount's counting (or the
  // kernel's), which a debug build stops at, as libfuse's examples do.
  const bool counted = lookups <= node->lookups;
  assert(counted && "the kernel forgot more lookups of a node than it was given");
  node->lookups = counted ? node->lookups - lookups : 0;
  release_if_unused(ino);
  return counted;
}

std::vector<Node*> NodeTable::local_children(std::uint64_t parent) {
  std::vector<Node*> out;
  for (std::uint64_t ino : local_) {
    Node* node = find(ino);
    if (node != nullptr && node->parent == parent) out.push_back(node);
  }
  return out;
}

bool NodeTable::writes_in(std::uint64_t parent) const {
  for (const std::uint64_t ino : write_back_) {
    const auto found = nodes_.find(ino);
    if (found != nodes_.end() && found->second.parent == parent) return true;
  }
  return false;
}

std::vector<Node*> NodeTable::written_children(std::uint64_t parent) {
  std::vector<Node*> out;
  for (const std::uint64_t ino : write_back_) {
    Node* node = find(ino);
    if (node != nullptr && !node->detached && node->parent == parent && node->buffer())
      out.push_back(node);
  }
  return out;
}

std::vector<std::uint64_t> NodeTable::with_write_back() {
  std::vector<std::uint64_t> out;
  std::vector<std::uint64_t> released;  // folders kept only for what was handed over
  for (auto it = write_back_.begin(); it != write_back_.end();) {
    const Node* node = find(*it);
    if (node == nullptr || node->detached ||
        (node->local != Node::Local::Pending && !node->buffer() && !node->rename_held())) {
      const std::uint64_t folder = node != nullptr ? node->parent : 0;
      it = write_back_.erase(it);
      if (folder != 0) released.push_back(folder);
      continue;
    }
    out.push_back(*it);
    ++it;
  }
  for (const std::uint64_t folder : released) release_if_unused(folder);
  return out;
}

std::vector<Node*> NodeTable::named_items() {
  std::vector<Node*> out;
  for (auto& [ino, node] : nodes_) {
    if (ino != kRootInode && !node.detached && node.local == Node::Local::None)
      out.push_back(&node);
  }
  return out;
}

}  // namespace kestro::platform::fileprovider::mount
