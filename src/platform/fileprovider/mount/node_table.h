// The inodes the kernel holds for the mount, each tied to one item identifier.
//
// A node exists while the kernel holds a lookup of it, a program holds it open, it holds
// contents the service does not have yet, or files written below it still wait for their
// creation (its pins) or to hand over contents or a rename; `forget` drops it when the last of
// these ends. So the table is bounded
// by what the kernel caches and what is being written, never a copy of the whole tree. The
// root folder is inode 1 and never dropped.
//
// A node without an identifier is a file of the mount alone: written but not yet created on
// the service (`Local::Pending`), or one the extension excludes from sync (`Local::Excluded`).
// A node whose item left (deleted, moved away) is detached: it keeps its inode until the
// kernel forgets it, but no name or identifier finds it any more.
//
// Names: a node that holds its name (a file of the mount alone, or a renamed item whose
// rename is still held back) keeps it against what listings say, so a listing never takes a
// name from under a file being written. A node with a temporary identifier (created here, not
// yet on the service) is taken over by the service's item that appears at its place with its
// kind, so folders and files keep their inodes when the service's identifier arrives.
//
// Identifiers: a node bound to the service's item remembers the temporary identifier it had.
// A listing taken before the service's identifier arrived (a lookup's, read outside the mount's
// lock, or the one a readdir was opened with) may still name the item by it: such an item is
// the bound node's, which stays as it is, rather than a new node that takes its name.
//
// Inodes: an item keeps its inode for as long as it exists, not only while its node does. A
// node the kernel forgot leaves its inode to its item's identifiers (its current one and the
// temporary ones it had), and the item's next node takes it up again; the table remembers a
// bounded number of them, the most recently forgotten.
//
// Not thread-safe: the mount guards it with its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/fileprovider/item.h"
#include "platform/fileprovider/mount/limits.h"
#include "platform/fileprovider/mount/write_state.h"

namespace kestro::platform::fileprovider::mount {

inline constexpr std::uint64_t kRootInode = 1;

// Written contents of a file: a file of the write journal (write_journal.h).
struct WriteBuffer {
  WriteBuffer(std::string journal_key, std::string file, int descriptor)
      : key(std::move(journal_key)), path(std::move(file)), fd(descriptor) {}
  ~WriteBuffer();  // closes the file and removes it unless it was handed on
  WriteBuffer(const WriteBuffer&) = delete;
  WriteBuffer& operator=(const WriteBuffer&) = delete;

  std::string key;
  std::string path;
  int fd;
  // Written since the extension last took the contents.
  bool dirty = false;
  // Counts writes, so that a hand-over knows whether the contents it sent are still all.
  std::uint64_t generation = 0;
  bool keep_file = false;  // set when the file became another owner's (the read copies)
  // What the last close or fsync that returned 0 committed: the generation it saw, and the
  // size and SHA-256 of the bytes then (no digest: nothing committed yet). Only committed bytes
  // are ever handed over.
  std::uint64_t committed_generation = 0;
  std::int64_t committed_size = -1;
  std::string committed_digest;
  // Whether what the buffer holds is what was committed (nothing written since).
  bool committed() const { return !committed_digest.empty() && committed_generation == generation; }
};

// What a node carries while it is written or renamed here; a node that is only listed has
// none (see `Node::writing`).
struct WriteBack {
  // What was written here. Reads come from it, and the size is its size, from the first write
  // until the file is confirmed: the service's version of the item is the one written.
  std::shared_ptr<WriteBuffer> buffer;
  // The file's state (write_state.h), its tries and its last error, as its journal record
  // keeps them; `recorded` once the journal holds a record of the buffer.
  WriteState state = WriteState::Written;
  bool recorded = false;
  std::uint32_t failed_handoffs = 0;
  std::string last_error;
  // The item's content version when the extension took the bytes: a version other than this
  // one and the written digest, under the service's identifier, is a later save than the one
  // written (a new file's temporary item has a version of its own).
  std::vector<std::uint8_t> taken_from;
  // The digests of earlier bytes the extension took for the file: their uploads may still land
  // before the last one's, and are no later version than it.
  std::vector<std::string> earlier_digests;
  // More earlier bytes were taken than `earlier_digests` holds: a version that is neither the
  // written one nor one remembered may be a forgotten one's upload landing, never taken for a
  // later save (the last upload, still on its way, ends over it).
  bool earlier_forgotten = false;
  std::string taken_digest;  // the digest of the bytes taken last
  // The item already had the written digest as its version when they were taken, from an
  // earlier save of the same bytes, while other bytes' uploads are on their way (A, B, A):
  // the version is the written one only once it has been seen to change.
  bool awaits_change = false;
  // The place and item the record names, so that it is written again when they change.
  std::uint64_t recorded_parent = 0;
  std::string recorded_name;
  std::string recorded_item;
  // A pending file is created on the service once it has had no writer for a moment; a
  // hand-over that failed is tried again at `retry_at`, with a growing wait.
  std::chrono::steady_clock::time_point settled_at{};
  std::chrono::steady_clock::time_point retry_at{};
  // A rename within its folder that is held back for a moment (an editor's save may delete
  // the renamed file at once): `held_name` is its name on the service.
  bool rename_held = false;
  std::string held_name;
  std::chrono::steady_clock::time_point renamed_at{};
};

// What a node keeps of its contents once they are used here (read or written): the bytes of
// its content version, which read copies, written contents and the kernel's pages are matched
// with, the version whose pages the kernel may hold, and the write-back's state once written.
struct Contents {
  std::vector<std::uint8_t> version;
  bool version_kept = false;  // `version` is the node's (not before the first refresh)
  std::vector<std::uint8_t> kernel_version;  // none yet: empty
  std::unique_ptr<WriteBack> write_back;
};

struct Node {
  enum class Local : std::uint8_t { None, Pending, Excluded };

  std::uint64_t ino = 0;
  std::uint64_t parent = 0;
  std::int64_t size = 0;
  double modified = 0;
  // The item's capability and file system flag bits (every bit item.h names is below 2^32).
  std::uint32_t capabilities = 0;
  std::uint32_t flags = 0;
  std::chrono::steady_clock::time_point refreshed_at{};
  std::uint64_t lookups = 0;
  std::uint32_t open_handles = 0;
  std::uint32_t writers = 0;
  // Files below this folder that wait for their creation keep it (and its inode) here.
  std::uint32_t pins = 0;
  bool folder = false;
  bool detached = false;
  bool creating = false;  // a hand-over of its contents or name is under way
  // The item carries the sync-error decoration (an upload of it failed for good).
  bool sync_error = false;
  Local local = Local::None;

  bool holds_name() const { return local != Local::None || rename_held(); }

  // The node's name in its folder, and the identifier of its item (none: empty). Only the table
  // changes them, as its indexes find the nodes by them.
  std::string_view name() const { return std::string_view(texts_).substr(name_at_); }
  // The name ends the texts: its characters are followed by a NUL.
  const char* name_c_str() const { return texts_.c_str() + name_at_; }
  std::string_view identifier() const { return std::string_view(texts_).substr(0, name_at_); }

  // The write-back's state, made when first needed; it stays with the node from then on, as
  // does the keeping of its contents (`use_contents`).
  WriteBack& writing() {
    Contents& kept = use_contents();
    if (!kept.write_back) kept.write_back = std::make_unique<WriteBack>();
    return *kept.write_back;
  }
  // The same to read, without making it: an empty one when the node has none.
  const WriteBack& write_back() const {
    static const WriteBack kNone;
    return contents_ && contents_->write_back ? *contents_->write_back : kNone;
  }
  const std::shared_ptr<WriteBuffer>& buffer() const { return write_back().buffer; }
  bool rename_held() const { return write_back().rename_held; }
  const std::string& held_name() const { return write_back().held_name; }
  // Lets the buffer go (an open writer keeps its own reference).
  void drop_buffer() {
    if (WriteBack* state = written()) state->buffer.reset();
  }
  void end_held_rename() {
    if (WriteBack* state = written()) {
      state->rename_held = false;
      state->held_name.clear();
    }
  }

  // The item's content version, as its last refresh gave it. A node that is only listed knows
  // it by a fingerprint alone: the kernel holds no pages of it and nothing was written to it,
  // so all that is asked of it is whether a change brings new contents. From the first read or
  // write on (`use_contents`, before the refresh that goes with it) its bytes are kept too.
  void set_content_version(const std::vector<std::uint8_t>& version);
  bool content_version_is(const std::vector<std::uint8_t>& version) const;
  // The bytes (empty while they are not kept: until the first refresh after `use_contents`).
  const std::vector<std::uint8_t>& content_version() const { return contents().version; }
  // Takes the other node's content version.
  void take_content_version(const Node& other);
  Contents& use_contents() {
    if (!contents_) contents_ = std::make_unique<Contents>();
    return *contents_;
  }
  // The content version whose pages the kernel may hold (none yet: empty).
  const std::vector<std::uint8_t>& kernel_version() const { return contents().kernel_version; }
  void set_kernel_version(const std::vector<std::uint8_t>& version) {
    use_contents().kernel_version = version;
  }

 private:
  friend class NodeTable;

  void set_name(std::string_view name) { set_texts(identifier(), name); }
  void set_identifier(std::string_view identifier) { set_texts(identifier, name()); }
  void set_texts(std::string_view identifier, std::string_view name);
  const Contents& contents() const {
    static const Contents kNone;
    return contents_ ? *contents_ : kNone;
  }
  WriteBack* written() { return contents_ ? contents_->write_back.get() : nullptr; }
  static std::uint64_t fingerprint(const std::vector<std::uint8_t>& version);

  // The identifier, then the name, in one allocation of their exact length.
  std::string texts_;
  std::uint32_t name_at_ = 0;
  std::uint64_t version_fingerprint_ = fingerprint({});
  std::unique_ptr<Contents> contents_;
};

// Whether an item's content type is a folder's (its type conforms to public.folder).
bool is_folder_type(const std::string& content_type);
// Whether an identifier names an item made here that the service has not given its own
// identifier yet ("temp_" after the kind's prefix).
bool is_temporary_identifier(std::string_view identifier);

class NodeTable {
 public:
  // `remembered_inodes`: how many forgotten nodes' inodes the table keeps for their items.
  explicit NodeTable(std::string root_identifier,
                     std::size_t remembered_inodes = kRememberedInodes);
  NodeTable(const NodeTable&) = delete;
  NodeTable& operator=(const NodeTable&) = delete;

  Node* find(std::uint64_t ino);
  Node* find_identifier(std::string_view identifier);
  // The node that had this temporary identifier before its item reached the service.
  Node* find_former(std::string_view identifier);
  // The node of an identifier, its current one or a former temporary one.
  Node* find_known(std::string_view identifier);
  // The node that holds the name in the folder.
  Node* child(std::uint64_t parent, std::string_view name);

  // The node of an item below `parent` (made when missing), with the item's values as they
  // were at `seen` (a listing passes its own time for all its items); a node refreshed after
  // that keeps its newer values. `shown_as` is the name the kernel sees (the item's own name
  // when none). A node that holds its name keeps its place.
  // `hint`: a node that may be the item's (checked; none means a lookup by identifier).
  // An item under a node's former temporary identifier is out of date: the node is returned
  // as it is.
  Node& put_item(std::uint64_t parent, const ItemProperties& item,
                 std::chrono::steady_clock::time_point seen = std::chrono::steady_clock::now(),
                 Node* hint = nullptr, const std::string* shown_as = nullptr);
  // Updates a node's values from its item (its name and parent stay).
  void refresh(Node& node, const ItemProperties& item,
               std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  // A new file of the mount alone.
  Node& put_local(std::uint64_t parent, std::string_view name);
  // Ties a node to an item that now exists on the service (or took over another's identity).
  void bind(Node& node, const ItemProperties& item);
  // The node becomes a file of the mount alone again (its item went away on the service).
  void make_local(Node& node);
  // A file of the mount alone that the extension does not take: it stays here alone.
  void exclude(Node& node);
  // `taker` becomes the item of `original` (its identifier and values), which is detached.
  void adopt(Node& taker, Node& original);

  void rename(Node& node, std::uint64_t parent, std::string_view name);
  // No name or identifier finds the node any more; it goes when the kernel forgets it.
  void detach(Node& node);

  // A file waiting for its creation keeps its folder; `disown` lets it go.
  void own(Node& file);
  void disown(Node& file);

  // Drops the node when nothing holds it any more.
  void release_if_unused(std::uint64_t ino);
  // Takes `lookups` off the node's count; false (and the count at 0) when it held fewer.
  bool forget(std::uint64_t ino, std::uint64_t lookups);

  // The files of the mount alone below `parent`.
  std::vector<Node*> local_children(std::uint64_t parent);
  // Whether a node in `parent` has write-back work (changes nothing, unlike `with_write_back`).
  bool writes_in(std::uint64_t parent) const;
  // The nodes below `parent` that hold written contents (changes nothing either).
  std::vector<Node*> written_children(std::uint64_t parent);
  // Every node with write-back work: a pending file, a buffer, a held rename.
  std::vector<std::uint64_t> with_write_back();
  // Every node tied to an item under a name (neither the root, a file of the mount alone nor
  // a detached node).
  std::vector<Node*> named_items();
  std::size_t size() const { return nodes_.size(); }

  // Marks a node as having write-back work (kept in `with_write_back` until it has none).
  void note_write_back(const Node& node) { write_back_.insert(node.ino); }
  // Whether any node is marked so (some may have none left: `with_write_back` drops those).
  bool has_write_back() const { return !write_back_.empty(); }

  // A folder's children's inodes in the order of its last listing: the next listing, which
  // comes in the same order, finds its nodes there before it looks them up by identifier.
  // Made when the folder is first listed; it goes with the folder's node.
  std::vector<std::uint64_t>& listed_order(const Node& folder) { return listed_[folder.ino]; }
  // Drops that order (once the kernel lets the children go, it helps no more).
  void forget_listed_order(const Node& folder) { listed_.erase(folder.ino); }

 private:
  // A set of nodes, one for each key, that holds the nodes themselves, hashed by their own
  // fields: no key is copied, and a slot is all a node costs (open addressing with linear
  // probing, at most three quarters full). A node leaves it before its key's fields change and
  // joins it after, so that every node sits where its key leads.
  // `Key` gives `Type`, `of(node)`, `hash(key)`.
  template <class Key>
  class Index {
   public:
    using Type = typename Key::Type;

    Node* find(const Type& key) const {
      if (slots_.empty()) return nullptr;
      for (std::size_t i = home(key); slots_[i] != nullptr; i = next(i))
        if (Key::of(*slots_[i]) == key) return slots_[i];
      return nullptr;
    }
    // Puts the node under its key, in the place of the node there (if any).
    void put(Node& node) {
      if ((count_ + 1) * 4 > slots_.size() * 3) grow();
      const Type key = Key::of(node);
      std::size_t i = home(key);
      for (; slots_[i] != nullptr; i = next(i)) {
        if (Key::of(*slots_[i]) == key) {
          slots_[i] = &node;
          return;
        }
      }
      slots_[i] = &node;
      ++count_;
    }
    // Takes the node out when it is the one under its key.
    void remove(const Node& node) {
      if (slots_.empty()) return;
      const Type key = Key::of(node);
      std::size_t i = home(key);
      while (slots_[i] != nullptr && Key::of(*slots_[i]) != key) i = next(i);
      if (slots_[i] != &node) return;
      slots_[i] = nullptr;
      --count_;
      if (slots_.size() > kSmallest && count_ * 8 < slots_.size()) {
        // Mostly empty after a huge folder's nodes went: the table gives its room back.
        resize(slots_.size() / 4);
        return;
      }
      // The nodes after it in its run move up where their probes pass the freed slot.
      for (std::size_t j = next(i); slots_[j] != nullptr; j = next(j)) {
        const std::size_t h = home(Key::of(*slots_[j]));
        const bool stays = i < j ? i < h && h <= j : i < h || h <= j;
        if (stays) continue;
        slots_[i] = slots_[j];
        slots_[j] = nullptr;
        i = j;
      }
    }

   private:
    std::size_t home(const Type& key) const { return Key::hash(key) & (slots_.size() - 1); }
    std::size_t next(std::size_t i) const { return (i + 1) & (slots_.size() - 1); }
    static constexpr std::size_t kSmallest = 16;
    void grow() { resize(slots_.empty() ? kSmallest : slots_.size() * 2); }
    void resize(std::size_t size) {
      std::vector<Node*> old = std::move(slots_);
      slots_.assign(size, nullptr);
      count_ = 0;
      for (Node* node : old)
        if (node != nullptr) put(*node);
    }

    std::vector<Node*> slots_;  // a power of two long
    std::size_t count_ = 0;
  };
  // A node's place: its folder and its name there.
  struct ByPlace {
    using Type = std::pair<std::uint64_t, std::string_view>;
    static Type of(const Node& node) { return {node.parent, node.name()}; }
    static std::size_t hash(const Type& place);
  };
  struct ByIdentifier {
    using Type = std::string_view;
    static Type of(const Node& node) { return node.identifier(); }
    static std::size_t hash(const Type& identifier) {
      return std::hash<std::string_view>{}(identifier);
    }
  };

  void unindex(Node& node);
  void index(Node& node);
  bool unused(const Node& node) const;
  // The one place where a node's identifier changes, while the node is out of the indexes. A
  // node that leaves a temporary identifier for another remembers it; one left with none (its
  // item went away) forgets its former ones.
  void give_identifier(Node& node, std::string_view identifier);
  // The node goes: its inode stays its item's (see `remembered_`).
  void remember_inode(const Node& node);
  // The inode a forgotten node left to the identifier (none: 0), no longer remembered; the
  // other identifiers it was left to that are former temporary ones go to `formers`.
  std::uint64_t take_remembered(std::string_view identifier, std::vector<std::string>& formers);
  // The inode is remembered for none of its identifiers any more.
  void drop_remembered(std::uint64_t ino);
  // The former identifiers of `from` become those of `to`.
  void move_formers(const Node& from, const Node& to);
  // No node answers to a former identifier any more (it is current again).
  void drop_former(std::string_view identifier);
  // The node answers to no former identifier any more (it went, or its item did).
  void forget_formers(const Node& node);

  std::uint64_t next_ino_ = kRootInode + 1;
  std::unordered_map<std::uint64_t, Node> nodes_;
  // The nodes stay where they are until erased (the map's elements never move), so the
  // indexes point at them; a node leaves the indexes before it is erased.
  Index<ByIdentifier> by_identifier_;
  // One node for each name in a folder (see `index` for which).
  Index<ByPlace> by_name_;
  std::unordered_set<std::uint64_t> local_;
  std::unordered_set<std::uint64_t> write_back_;
  std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> listed_;
  // The temporary identifiers that nodes bound to the service's items had, for as long as the
  // nodes are in the table: the texts by node, and the nodes by them (the keys point into the
  // texts, which stay where they are while they are kept: the map's elements never move).
  std::unordered_multimap<std::uint64_t, std::string> formers_of_;
  std::unordered_map<std::string_view, std::uint64_t> former_;
  // The inodes of forgotten nodes whose items stayed: each one's identifiers (its last one
  // first, then its former temporary ones), and the inodes by them (the keys point into the
  // texts, which never change once kept); the oldest first in `remembered_order_`, which may
  // still name inodes taken up since.
  struct Remembered {
    std::vector<std::string> identifiers;
    std::uint64_t turn = 0;  // which entry of `remembered_order_` is its own
  };
  std::size_t remembered_bound_;
  std::uint64_t remembered_turns_ = 0;
  std::unordered_map<std::uint64_t, Remembered> remembered_;
  std::unordered_map<std::string_view, std::uint64_t> remembered_by_identifier_;
  std::deque<std::pair<std::uint64_t, std::uint64_t>> remembered_order_;  // inode, turn
};

}  // namespace kestro::platform::fileprovider::mount
