// The inodes the kernel holds for the mount, each tied to one item identifier.
//
// A node exists while the kernel holds a lookup of it (or a program holds it open, or it holds
// contents not yet on the service); `forget` drops it when the last of these ends. So the
// table is bounded by what the kernel caches, never a copy of the whole tree. The root folder
// is inode 1 and never dropped. Each node keeps only what its attributes need (name, parent,
// kind, size, date, capability and file-system bits, content version).
//
// A node without an identifier is a file of the mount alone: written but not yet created on
// the service (`Local::Pending`), or one the extension excludes from sync (`Local::Excluded`).
// A node whose item left (deleted, moved away) is detached: it keeps its inode until the
// kernel forgets it, but no name or identifier finds it any more.
//
// Not thread-safe: the mount guards it with its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/fileprovider/item.h"

namespace kestro::platform::fileprovider::mount {

inline constexpr std::uint64_t kRootInode = 1;

// Written contents of a file, in a temporary file of the domain's temporary folder.
struct WriteBuffer {
  WriteBuffer(std::string file, int descriptor) : path(std::move(file)), fd(descriptor) {}
  ~WriteBuffer();  // closes the file and removes it unless it was handed on
  WriteBuffer(const WriteBuffer&) = delete;
  WriteBuffer& operator=(const WriteBuffer&) = delete;

  std::string path;
  int fd;
  bool dirty = false;
  bool keep_file = false;  // set when the file became another owner's (the read copies)
};

struct Node {
  enum class Local : std::uint8_t { None, Pending, Excluded };

  std::uint64_t ino = 0;
  std::uint64_t parent = 0;
  std::string name;
  std::string identifier;
  bool folder = false;
  bool detached = false;
  Local local = Local::None;
  std::int64_t size = 0;
  double modified = 0;
  std::uint64_t capabilities = 0;
  std::uint64_t flags = 0;
  std::vector<std::uint8_t> content_version;
  // The content version whose pages the kernel may hold (none yet: empty).
  std::vector<std::uint8_t> kernel_version;
  std::chrono::steady_clock::time_point refreshed_at{};
  bool creating = false;  // its creation on the service is under way
  std::uint64_t lookups = 0;
  std::uint32_t open_handles = 0;
  std::uint32_t writers = 0;
  std::shared_ptr<WriteBuffer> buffer;
  // A pending file is created on the service once it has had no writer for a moment.
  std::chrono::steady_clock::time_point settled_at{};
  std::chrono::steady_clock::time_point retry_at{};
  // A folder's children's inodes in the order of its last listing: the next listing, which
  // comes in the same order, finds its nodes there before it looks them up by identifier.
  std::vector<std::uint64_t> listed;
};

// Whether an item's content type is a folder's (its type conforms to public.folder).
bool is_folder_type(const std::string& content_type);

class NodeTable {
 public:
  explicit NodeTable(std::string root_identifier);
  NodeTable(const NodeTable&) = delete;
  NodeTable& operator=(const NodeTable&) = delete;

  Node* find(std::uint64_t ino);
  Node* find_identifier(const std::string& identifier);
  Node* child(std::uint64_t parent, const std::string& name);

  // The node of an item below `parent` (made when missing), with the item's values as they
  // were at `seen` (a listing passes its own time for all its items); a node refreshed after
  // that keeps its newer values.
  // `hint`: a node that may be the item's (checked; none means a lookup by identifier).
  Node& put_item(std::uint64_t parent, const ItemProperties& item,
                 std::chrono::steady_clock::time_point seen = std::chrono::steady_clock::now(),
                 Node* hint = nullptr);
  // Updates a node's values from its item (its name and parent stay).
  void refresh(Node& node, const ItemProperties& item,
               std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  // A new file of the mount alone.
  Node& put_local(std::uint64_t parent, const std::string& name);
  // Ties a node to an item that now exists on the service (or took over another's identity).
  void bind(Node& node, const ItemProperties& item);

  void rename(Node& node, std::uint64_t parent, const std::string& name);
  // No name or identifier finds the node any more; it goes when the kernel forgets it.
  void detach(Node& node);

  // Drops the node when nothing holds it any more.
  void release_if_unused(std::uint64_t ino);
  void forget(std::uint64_t ino, std::uint64_t lookups);

  // The files of the mount alone below `parent`.
  std::vector<Node*> local_children(std::uint64_t parent);
  // Every pending file.
  std::vector<Node*> pending();
  // Every node tied to an item under a name (neither the root, a file of the mount alone nor
  // a detached node).
  std::vector<Node*> named_items();
  std::size_t size() const { return nodes_.size(); }

 private:
  static std::string child_key(std::uint64_t parent, const std::string& name);
  void unindex(Node& node);
  void index(Node& node);

  std::uint64_t next_ino_ = kRootInode + 1;
  std::unordered_map<std::uint64_t, Node> nodes_;
  // The nodes stay where they are until erased (the map's elements never move), so the
  // indexes point at them; a node leaves the indexes before it is erased.
  std::unordered_map<std::string, Node*> by_identifier_;
  std::unordered_map<std::string, Node*> by_name_;
  std::unordered_set<std::uint64_t> local_;
};

}  // namespace kestro::platform::fileprovider::mount
