/*
 * Keeps the mount's nodes by inode, with two pointer indexes beside them: one by identifier, one
 * by parent and name. Items enter through `put_item` and files of the mount alone through
 * `put_local`; `bind` later ties such a file to its item. Index keys are computed from a node's
 * current fields, so a change of name, parent or identifier goes between `unindex` and `index`.
 * `forget` and `detach` end in `release_if_unused`, which erases a node once nothing holds it, so
 * pointers to it must not be used afterwards.
 */
#include "platform/fileprovider/fuse/node_table.h"

#include <unistd.h>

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

// Searches upward from the type through its parents until the folder type turns up or the queue
// runs dry. The answer, yes or no, is kept for the life of the process, and the mutex is held
// through the walk because threads share the map.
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
    // A type reachable by two paths, or a cycle of conformance, is expanded once; without this a
    // cycle would never end.
    if (!seen.insert(type).second) continue;
    // A type the registry does not describe adds no parents, so an unknown type ends as not a
    // folder.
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
  // Tells a fresh thread from one with a real answer: the initial `last_type` would otherwise
  // match an empty content type without any walk.
  thread_local bool answered = false;
  if (!answered || content_type != last_type) {
    last_folder = conforms_to_folder(content_type);
    last_type = content_type;
    answered = true;
  }
  return last_folder;
}

NodeTable::NodeTable(std::string root_identifier) {
  Node root;
  root.ino = kRootInode;
  root.parent = kRootInode;
  root.identifier = std::move(root_identifier);
  root.folder = true;
  root.capabilities = kAllowsReading | kAllowsWriting;
  root.flags = kUserReadable | kUserWritable | kUserExecutable;
  root.lookups = 1;
  // The assignment below evaluates its right side first, which moves `root` away, so the key needs
  // its own copy. The root is entered by hand because `index` skips it.
  const std::string identifier = root.identifier;
  by_identifier_[identifier] = &nodes_.emplace(kRootInode, std::move(root)).first->second;
}

// Parent 12 and name "a" give "12/a". The digits end at the first slash, so two different pairs
// cannot share a key.
std::string NodeTable::child_key(std::uint64_t parent, const std::string& name) {
  std::string key = std::to_string(parent);
  key.push_back('/');
  key += name;
  return key;
}

Node* NodeTable::find(std::uint64_t ino) {
  auto found = nodes_.find(ino);
  return found == nodes_.end() ? nullptr : &found->second;
}

Node* NodeTable::find_identifier(const std::string& identifier) {
  auto found = by_identifier_.find(identifier);
  return found == by_identifier_.end() ? nullptr : found->second;
}

Node* NodeTable::child(std::uint64_t parent, const std::string& name) {
  auto found = by_name_.find(child_key(parent, name));
  return found == by_name_.end() ? nullptr : found->second;
}

void NodeTable::unindex(Node& node) {
  if (node.ino == kRootInode) return;
  // `index` overwrites, so this key may belong to another node by now. If nodes 5 and 9 were both
  // indexed as "1/a", 9 last, unindexing 5 must leave the entry of 9.
  if (auto n = by_name_.find(child_key(node.parent, node.name));
      n != by_name_.end() && n->second == &node)
    by_name_.erase(n);
  if (!node.identifier.empty()) {
    if (auto i = by_identifier_.find(node.identifier);
        i != by_identifier_.end() && i->second == &node)
      by_identifier_.erase(i);
  }
}

void NodeTable::index(Node& node) {
  if (node.ino == kRootInode || node.detached) return;
  by_name_[child_key(node.parent, node.name)] = &node;
  if (!node.identifier.empty()) by_identifier_[node.identifier] = &node;
}

void NodeTable::refresh(Node& node, const ItemProperties& item,
                        std::chrono::steady_clock::time_point now) {
  // The root stays a folder whatever content type its item reports.
  node.folder = node.ino == kRootInode || is_folder_type(item.content_type);
  node.size = item.document_size.value_or(0);
  node.modified = item.content_modification_date.value_or(0);
  node.capabilities = item.capabilities;
  node.flags = item.file_system_flags;
  node.content_version = item.version.content;
  node.refreshed_at = now;
}

Node& NodeTable::put_item(std::uint64_t parent, const ItemProperties& item,
                          std::chrono::steady_clock::time_point seen, Node* hint) {
  // A detached node still carries its old identifier, so comparing identifiers alone would bring
  // it back through the hint.
  const bool hinted =
      hint != nullptr && !hint->detached && !item.identifier.empty() &&
      hint->identifier == item.identifier;
  Node* node = hinted ? hint : find_identifier(item.identifier);
  if (node == nullptr) {
    Node made;
    made.ino = next_ino_++;
    made.identifier = item.identifier;
    made.parent = parent;
    made.name = item.filename;
    node = &nodes_.emplace(made.ino, std::move(made)).first->second;
    index(*node);
  } else if (node->refreshed_at > seen) {
    // Newer values win, and so do the newer name and parent: a listing begun before a rename does
    // not undo it. Equal times still update.
    return *node;
  } else if (node->ino != kRootInode && (node->parent != parent || node->name != item.filename)) {
    // Must run before the fields change, or the entry under the old name could no longer be found
    // and would keep pointing here.
    unindex(*node);
    node->parent = parent;
    node->name = item.filename;
    index(*node);
  }
  refresh(*node, item, seen);
  return *node;
}

// The node has no identifier yet, so it is found by inode or name alone. Being Pending keeps it
// alive even with no lookups or open handles.
Node& NodeTable::put_local(std::uint64_t parent, const std::string& name) {
  Node made;
  made.ino = next_ino_++;
  made.parent = parent;
  made.name = name;
  made.local = Node::Local::Pending;
  made.capabilities =
      kAllowsReading | kAllowsWriting | kAllowsRenaming | kAllowsReparenting | kAllowsDeleting;
  made.flags = kUserReadable | kUserWritable;
  made.modified = static_cast<double>(::time(nullptr));
  Node& node = nodes_.emplace(made.ino, std::move(made)).first->second;
  index(node);
  local_.insert(node.ino);
  return node;
}

void NodeTable::bind(Node& node, const ItemProperties& item) {
  unindex(node);
  // Another node may already stand for this item, for example from a listing. It gives up its name
  // and identifier so that one node answers for the item; `detach` may erase it at once.
  if (Node* other = find_identifier(item.identifier); other != nullptr && other != &node)
    detach(*other);
  node.identifier = item.identifier;
  node.local = Node::Local::None;
  local_.erase(node.ino);
  refresh(node, item);
  index(node);
}

void NodeTable::rename(Node& node, std::uint64_t parent, const std::string& name) {
  unindex(node);
  node.parent = parent;
  node.name = name;
  index(node);
}

// The last step may erase the node, so the caller's reference can be dangling on return; look it
// up again by inode.
void NodeTable::detach(Node& node) {
  if (node.ino == kRootInode) return;
  unindex(node);
  node.detached = true;
  node.local = Node::Local::None;
  local_.erase(node.ino);
  release_if_unused(node.ino);
}

void NodeTable::release_if_unused(std::uint64_t ino) {
  Node* node = find(ino);
  if (node == nullptr || ino == kRootInode) return;
  // Clearing `local` alone does not drop a node: a kernel lookup or an open handle still keeps it.
  if (node->lookups > 0 || node->open_handles > 0 || node->local != Node::Local::None) return;
  unindex(*node);
  nodes_.erase(ino);
}

void NodeTable::forget(std::uint64_t ino, std::uint64_t lookups) {
  Node* node = find(ino);
  if (node == nullptr || ino == kRootInode) return;
  // The count is unsigned, so it stops at zero: with 3 held, forgetting 5 leaves 0 instead of
  // wrapping to a huge number that would keep the node forever.
  node->lookups = lookups >= node->lookups ? 0 : node->lookups - lookups;
  release_if_unused(ino);
}

// Covers pending and excluded files alike, in no particular order.
std::vector<Node*> NodeTable::local_children(std::uint64_t parent) {
  std::vector<Node*> out;
  for (std::uint64_t ino : local_) {
    Node* node = find(ino);
    if (node != nullptr && node->parent == parent) out.push_back(node);
  }
  return out;
}

std::vector<Node*> NodeTable::pending() {
  std::vector<Node*> out;
  for (std::uint64_t ino : local_) {
    Node* node = find(ino);
    if (node != nullptr && node->local == Node::Local::Pending) out.push_back(node);
  }
  return out;
}

// The pointers hold only until a node is erased, so a caller that detaches or releases nodes while
// going through the list must not touch those again.
std::vector<Node*> NodeTable::named_items() {
  std::vector<Node*> out;
  for (auto& [ino, node] : nodes_) {
    if (ino != kRootInode && !node.detached && node.local == Node::Local::None)
      out.push_back(&node);
  }
  return out;
}

}  // namespace kestro::platform::fileprovider::mount
