/*
 * Answers the kernel's filesystem requests through libfuse's low-level interface by turning them
 * into calls on the file provider extension. Nodes, listings, read copies and write buffers are
 * shared between requests and two threads under one mutex, which is let go around calls to the
 * extension; code that continues after such a call finds its node again by inode. Written data
 * goes to a local buffer first: changes to a known item are sent when its last writer closes,
 * while a new file stays pending until the creation thread hands it over. Signals are queued for
 * the other thread, which updates the nodes and has the kernel drop what it cached.
 */
#include "platform/fileprovider/fuse/domain_tree.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "platform/fileprovider/fuse/errno_map.h"

namespace kestro::platform::fileprovider::mount {

namespace {

using Clock = std::chrono::steady_clock;

// A lookup reuses a listing this recent instead of enumerating the folder again.
constexpr std::chrono::seconds kListingReuse{2};
// getattr answers from a node refreshed this recently.
constexpr std::chrono::seconds kAttributeReuse{1};
// The listings kept for lookups hold at most this many items together.
constexpr std::size_t kMaxListedItems = 50'000;
// A pending file whose creation failed for want of the service is tried again after this.
constexpr std::chrono::seconds kCreationRetry{5};
// A signal waits at most this long for its notifications to reach the kernel.
constexpr std::chrono::seconds kNoticeWait{5};

void mount_log(const std::string& text) { std::fprintf(stderr, "mount: %s\n", text.c_str()); }

std::string describe(const ProviderError& error) {
  return fmt::format("{} {} {}", error.domain, error.code, error.localized_description);
}

// One matching bit is enough, so a mask that joins two capabilities would pass with just one of
// them granted; ask for one at a time.
bool may(const Node& node, std::uint64_t capability) {
  return (node.capabilities & capability) != 0;
}

// What a request on `node` is answered before the extension is asked, 0 to go on: ENOENT for
// a node the tree let go, ENOTDIR for a file where a folder is needed, EPERM without the
// capability.
int refusal(const Node* node, std::uint64_t capability, bool needs_folder = false) {
  // The order counts: the null check has to precede the reads of the node, and a file used as a
  // folder is answered ENOTDIR even when the capability is missing too.
  if (node == nullptr || node->detached) return ENOENT;
  if (needs_folder && !node->folder) return ENOTDIR;
  if (!may(*node, capability)) return EPERM;
  return 0;
}

timespec to_timespec(double seconds) {
  timespec out{};
  // Floor instead of truncation keeps the nanoseconds from going negative for times before the
  // epoch: -1.25 becomes -2 s plus 750,000,000 ns.
  const double whole = std::floor(seconds);
  out.tv_sec = static_cast<time_t>(whole);
  out.tv_nsec = static_cast<long>((seconds - whole) * 1e9);
  return out;
}

}  // namespace

// A listing as opendir saw it: ".", "..", the extension's items, then the files of the mount
// alone that the listing does not name.
struct DomainTree::DirHandle {
  // The handle shares ownership, so its entries and their positions stay as they were at opendir
  // even after the tree forgets or replaces the listing.
  std::shared_ptr<const Listing> listing;
  // Inodes instead of node pointers, because a file can leave the tree between opendir and
  // readdir; readdir looks each one up again.
  std::vector<std::pair<std::string, fuse_ino_t>> locals;

  // With 3 items and 1 local file there are 6 entries, at offsets 0 to 5: two dots, items at 2 to
  // 4, the local file at 5.
  std::size_t size() const { return 2 + listing->items.size() + locals.size(); }
};

// What fi->fh points to from open or create until release. Only the descriptor of a read copy is
// closed here; the buffer is shared with the node and with other handles, and so can outlive this
// one.
struct DomainTree::FileHandle {
  int fd = -1;  // the read copy (none when the handle reads and writes the buffer)
  std::shared_ptr<WriteBuffer> buffer;
  bool writer = false;
  ~FileHandle() {
    if (fd >= 0) ::close(fd);
  }
};

// The threads start in the body, when the members they use are already constructed. The signal
// listener captures the gate and not the tree, since the listener can still be called after the
// tree is destroyed.
DomainTree::DomainTree(ExtensionCalls& calls, std::filesystem::path temp_dir)
    : calls_(calls),
      temp_dir_(std::move(temp_dir)),
      uid_(::getuid()),
      gid_(::getgid()),
      nodes_(std::string(kRootContainerItemIdentifier)) {
  gate_->tree = this;
  creator_ = std::thread([this] { creation_loop(); });
  noticer_ = std::thread([this] { notice_loop(); });
  // The gate's mutex is held for the whole reaction, so the destructor cannot go on while a signal
  // is being handled, and a later signal finds a null tree and does nothing.
  calls_.add_signal_listener([gate = gate_](const SignalReaction& reaction) {
    std::lock_guard lock(gate->mutex);
    if (gate->tree != nullptr) gate->tree->on_signal(reaction);
  });
}

DomainTree::~DomainTree() {
  {
    // Closing the gate comes before stop, so that a signal still waiting for its notices is served
    // by the running notice thread, and no new one can enter a tree that is going away.
    std::lock_guard lock(gate_->mutex);
    gate_->tree = nullptr;
  }
  stop();
}

void DomainTree::stop() {
  {
    std::lock_guard lock(mutex_);
    // Makes a second call, such as the destructor's after an explicit stop, return at once.
    if (stopping_) return;
    stopping_ = true;
    session_ = nullptr;
  }
  changed_.notify_all();
  // Joined without the mutex, which both loops need in order to see stopping_ and leave. The last
  // round of creations runs after the joins, so it does not compete with the creation thread.
  if (creator_.joinable()) creator_.join();
  if (noticer_.joinable()) noticer_.join();
  // What no one created yet is created now, so that nothing written is lost at the stop.
  create_pending();
}

void DomainTree::set_session(fuse_session* session) {
  std::lock_guard lock(mutex_);
  // Once stopped, the session stays null, so that a late call cannot bring notifications back.
  session_ = stopping_ ? nullptr : session;
}

// --- listings and nodes ---

HostAnswer<std::shared_ptr<const DomainTree::Listing>> DomainTree::list(
    const std::string& container) {
  {
    // The container's previous listing goes first, so that the new one takes the memory it
    // leaves instead of new pages (it is freed after the lock).
    std::shared_ptr<const Listing> previous;
    // The mutex is taken here and again at the end, so a caller must not hold it. In between the
    // enumeration runs unlocked.
    std::lock_guard lock(mutex_);
    previous = forget_listing(container);
  }
  auto listing = std::make_shared<Listing>();
  // Its items are at least as recent as the start of the enumeration.
  listing->at = Clock::now();
  // No page is given for the first request; each answer then names the next one, until it names
  // none or an empty one.
  std::optional<Page> page;
  do {
    auto answer = calls_.enumerate_items(container, page);
    // A failure on any page throws away the items gathered so far. The previous listing is gone as
    // well, so the next lookup enumerates again.
    if (!answer) return tl::unexpected(answer.error());
    // The first items are moved over as a whole vector, which spares a copy for the usual single
    // page; later pages are appended.
    if (listing->items.empty()) {
      listing->items = std::move(answer->items);
    } else {
      listing->items.insert(listing->items.end(), std::make_move_iterator(answer->items.begin()),
                            std::make_move_iterator(answer->items.end()));
    }
    page = std::move(answer->next_page);
  } while (page && !page->empty());
  listing->by_name.reserve(listing->items.size());
  // When two items share a filename, emplace keeps the first index, so a lookup by that name finds
  // the earlier item.
  for (std::size_t i = 0; i < listing->items.size(); ++i)
    listing->by_name.emplace(listing->items[i].filename, i);
  std::shared_ptr<const Listing> shared = std::move(listing);
  // The listings this one replaces are freed after the lock.
  std::vector<std::shared_ptr<const Listing>> dropped;
  std::lock_guard lock(mutex_);
  // Another request may have stored a listing of the same container while the mutex was free.
  // Taking it out first keeps listed_items_ equal to the sum of the listings kept.
  dropped.push_back(forget_listing(container));
  // A listing over the limit is returned but not kept. With 30,000 items kept, a new listing of
  // 25,000 would make 55,000, so all the others go and 25,000 remain; one of 50,001 leaves the
  // others alone.
  if (shared->items.size() <= kMaxListedItems) {
    // Room is made by dropping every other listing: lookups after a listing are what it serves.
    if (listed_items_ + shared->items.size() > kMaxListedItems) {
      for (auto& [kept_container, kept] : listings_) dropped.push_back(std::move(kept));
      listings_.clear();
      listed_items_ = 0;
    }
    listings_[container] = shared;
    listed_items_ += shared->items.size();
  }
  return shared;
}

// Call with the mutex held. Age is measured from the start of the enumeration, so a listing that
// took longer than kListingReuse to gather is already too old here.
std::shared_ptr<const DomainTree::Listing> DomainTree::recent_listing(
    const std::string& container) {
  auto found = listings_.find(container);
  if (found == listings_.end() || Clock::now() - found->second->at > kListingReuse) return nullptr;
  return found->second;
}

// Call with the mutex held. The listing is returned so that a caller can let its memory go after
// unlocking; a caller that ignores the result frees it on the spot, unless someone else still
// shares it.
std::shared_ptr<const DomainTree::Listing> DomainTree::forget_listing(
    const std::string& container) {
  auto found = listings_.find(container);
  if (found == listings_.end()) return nullptr;
  std::shared_ptr<const Listing> listing = std::move(found->second);
  listed_items_ -= listing->items.size();
  listings_.erase(found);
  return listing;
}

// The lock is held on entry and on return, but may be let go in between for an enumeration. Node
// pointers a caller held before are therefore stale afterwards, and the one returned is good only
// until the lock is next released.
tl::expected<Node*, int> DomainTree::resolve_child(Lock& lock, fuse_ino_t parent,
                                                   const std::string& name) {
  Node* folder = nodes_.find(parent);
  if (folder == nullptr || folder->detached) return tl::unexpected(ENOENT);
  if (!folder->folder) return tl::unexpected(ENOTDIR);
  // A file of the mount alone is not in any enumeration, so it is answered from the tree without
  // asking.
  if (Node* known = nodes_.child(parent, name);
      known != nullptr && known->local != Node::Local::None)
    return known;
  // Copied because the folder's node may be gone once the lock is released.
  const std::string container = folder->identifier;
  std::shared_ptr<const Listing> listing = recent_listing(container);
  if (!listing) {
    lock.unlock();
    auto listed = list(container);
    lock.lock();
    if (!listed) return tl::unexpected(errno_for(listed.error()));
    listing = std::move(*listed);
  }
  // The kernel may have forgotten the folder while it was being enumerated.
  if (nodes_.find(parent) == nullptr) return tl::unexpected(ENOENT);
  // Checked a second time: a file created here during the enumeration takes precedence over an
  // item of the same name in the listing.
  if (Node* known = nodes_.child(parent, name);
      known != nullptr && known->local != Node::Local::None)
    return known;
  auto found = listing->by_name.find(name);
  if (found == listing->by_name.end()) return tl::unexpected(ENOENT);
  return &nodes_.put_item(parent, listing->items[found->second], listing->at);
}

// Builds the mode from capabilities, for the owner only: a folder that can be read and written
// shows 0700, a file 0600, or 0700 with kUserExecutable. Group and others get no bits.
struct stat DomainTree::attributes_of(const Node& node) const {
  struct stat st {};
  st.st_ino = node.ino;
  st.st_uid = uid_;
  st.st_gid = gid_;
  const bool readable = may(node, kAllowsReading);
  // Both are needed: the item's capability and its own user-writable flag.
  const bool writable = may(node, kAllowsWriting) && (node.flags & kUserWritable) != 0;
  mode_t mode = 0;
  if (readable) mode |= S_IRUSR;
  if (writable) mode |= S_IWUSR;
  if (node.folder) {
    // A readable folder also gets the execute bit, without which its entries could be listed but
    // not reached.
    st.st_mode = S_IFDIR | mode | (readable ? S_IXUSR : 0);
    st.st_nlink = 2;
  } else {
    st.st_mode = S_IFREG | mode | ((node.flags & kUserExecutable) != 0 ? S_IXUSR : 0);
    st.st_nlink = 1;
    std::int64_t size = node.size;
    // While a buffer exists it holds writes the item's recorded size does not yet know of, so its
    // length is what is shown. If fstat fails the recorded size stands.
    if (node.buffer) {
      struct stat buffered {};
      if (::fstat(node.buffer->fd, &buffered) == 0) size = buffered.st_size;
    }
    st.st_size = static_cast<off_t>(size);
    // Rounded up to 512-byte blocks: 1 byte takes 1 block, 1024 bytes take 2, 1025 take 3.
    st.st_blocks = (st.st_size + 511) / 512;
  }
  st.st_blksize = 128 * 1024;
  st.st_mtim = st.st_ctim = st.st_atim = to_timespec(node.modified);
  return st;
}

fuse_entry_param DomainTree::entry_of(const Node& node) const {
  fuse_entry_param entry{};
  entry.ino = node.ino;
  entry.attr = attributes_of(node);
  entry.attr_timeout = kAttrTimeoutSeconds;
  entry.entry_timeout = kEntryTimeoutSeconds;
  return entry;
}

// Call with the mutex held. A node made just for this answer has no lookup to keep it, so it is
// offered for release when the reply fails.
void DomainTree::reply_entry(fuse_req_t req, Node& node) {
  const fuse_entry_param entry = entry_of(node);
  // The lookup is counted only when the kernel received it.
  if (fuse_reply_entry(req, &entry) == 0) {
    ++node.lookups;
  } else {
    nodes_.release_if_unused(node.ino);
  }
}

// Waits out a creation or a save in progress, during which the node's identity is about to change.
// Waiting releases the mutex, so the node is found again after each wake and comes back null if it
// went away; other node pointers held by the caller are stale then.
void DomainTree::wait_settled(Lock& lock, Node*& node, fuse_ino_t ino) {
  while (node != nullptr && node->creating) {
    changed_.wait(lock);
    node = nodes_.find(ino);
  }
}

// --- requests ---

void DomainTree::init(fuse_conn_info* conn) {
  // Every listing carries its entries' attributes, so that `ls -l` asks nothing more.
  conn->want |= FUSE_CAP_READDIRPLUS;
  // With the automatic mode left on, the kernel would choose by itself when to ask for a listing
  // without attributes.
  conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
  // An open with O_TRUNC arrives as one open, not a truncation (which would be sent at once)
  // followed by the open.
  if ((conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) != 0) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  // Asked for only where the kernel offers it. It serves read, which answers with a descriptor
  // instead of a block of memory.
  if ((conn->capable & FUSE_CAP_SPLICE_WRITE) != 0) conn->want |= FUSE_CAP_SPLICE_WRITE;
  if ((conn->capable & FUSE_CAP_SPLICE_MOVE) != 0) conn->want |= FUSE_CAP_SPLICE_MOVE;
}

void DomainTree::lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Lock lock(mutex_);
  auto child = resolve_child(lock, parent, name);
  if (!child) {
    if (child.error() == ENOENT) {
      // A negative entry: the kernel need not ask again for a while (a signal undoes it).
      fuse_entry_param none{};
      // The inode stays 0, which is how libfuse is told that the name does not exist and that this
      // answer may be cached. Other errors go out as plain errors and are not cached.
      none.entry_timeout = kEntryTimeoutSeconds;
      fuse_reply_entry(req, &none);
      return;
    }
    fuse_reply_err(req, child.error());
    return;
  }
  reply_entry(req, **child);
}

void DomainTree::forget(fuse_ino_t ino, std::uint64_t lookups) {
  std::lock_guard lock(mutex_);
  nodes_.forget(ino, lookups);
}

void DomainTree::getattr(fuse_req_t req, fuse_ino_t ino) {
  Lock lock(mutex_);
  Node* node = nodes_.find(ino);
  if (node == nullptr) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  // These are answered from the node alone: the root, files of the mount alone, which the
  // extension does not know, files whose size comes from a buffer, detached nodes, and nodes
  // refreshed less than a second ago.
  const bool current = ino == kRootInode || node->local != Node::Local::None || node->buffer ||
                       node->detached || Clock::now() - node->refreshed_at < kAttributeReuse;
  if (!current) {
    const std::string identifier = node->identifier;
    lock.unlock();
    auto item = calls_.item(identifier);
    lock.lock();
    node = nodes_.find(ino);
    if (node == nullptr) {
      fuse_reply_err(req, ENOENT);
      return;
    }
    if (!item) {
      fuse_reply_err(req, errno_for(item.error()));
      return;
    }
    // The node may have been bound to another item while the lock was free; an answer about the
    // old one must not overwrite it.
    if (node->identifier == identifier) nodes_.refresh(*node, *item);
  }
  const struct stat st = attributes_of(*node);
  fuse_reply_attr(req, &st, kAttrTimeoutSeconds);
}

void DomainTree::setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set,
                         fuse_file_info* fi) {
  Lock lock(mutex_);
  Node* node = nodes_.find(ino);
  wait_settled(lock, node, ino);
  if (node == nullptr) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  // A size change is the one request acted on here; the rest only get the present attributes back.
  if ((to_set & FUSE_SET_ATTR_SIZE) != 0) {
    if (node->folder) {
      fuse_reply_err(req, EISDIR);
      return;
    }
    if (!may(*node, kAllowsWriting)) {
      fuse_reply_err(req, EPERM);
      return;
    }
    auto* handle = fi != nullptr ? reinterpret_cast<FileHandle*>(fi->fh) : nullptr;
    // A truncation through an open handle works on that handle's buffer, one by path on the buffer
    // the node may already have. Writers share that buffer, so they see the new length.
    std::shared_ptr<WriteBuffer> buffer = handle != nullptr ? handle->buffer : node->buffer;
    // With a buffer already in place, the new length goes out with the rest when its last writer
    // closes. Without one there is no close to wait for.
    const bool send_now = !buffer;
    if (!buffer) {
      // A truncation by path: the file's contents are changed and sent at once.
      auto made = new_write_buffer(temp_dir_);
      if (!made) {
        mount_log(made.error().message());
        fuse_reply_err(req, EIO);
        return;
      }
      buffer = *made;
      // Cutting to zero needs none of the old contents, so nothing is fetched. Cutting to 10 bytes
      // copies the whole file into the buffer first and shortens it below.
      if (attr->st_size > 0) {
        if (const int failed = fill_with_contents(lock, ino, node, *buffer)) {
          fuse_reply_err(req, failed);
          return;
        }
      }
      node->buffer = buffer;
    }
    // A size beyond the present end extends the buffer with zeros, as truncate is expected to do.
    if (::ftruncate(buffer->fd, attr->st_size) != 0) {
      fuse_reply_err(req, errno);
      return;
    }
    buffer->dirty = true;
    if (send_now && node->local == Node::Local::None) {
      if (const int error = send_contents(lock, ino); error != 0) {
        fuse_reply_err(req, error);
        return;
      }
    } else if (node->local == Node::Local::Pending && node->writers == 0) {
      // No writer is left whose close would settle this file, so the truncation starts its waiting
      // time anew.
      settle(*node);
    }
    // Sending lets go of the lock, so the pointer from before may no longer be valid.
    node = nodes_.find(ino);
    if (node == nullptr) {
      fuse_reply_err(req, ENOENT);
      return;
    }
  }
  // Modes, owners and times are the items' own; a request to change them changes nothing.
  const struct stat st = attributes_of(*node);
  fuse_reply_attr(req, &st, kAttrTimeoutSeconds);
}

void DomainTree::opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Lock lock(mutex_);
  Node* node = nodes_.find(ino);
  if (const int refused = refusal(node, kAllowsReading, true)) {
    fuse_reply_err(req, refused);
    return;
  }
  const std::string container = node->identifier;
  lock.unlock();
  // Enumerated anew at each opendir, even when a recent listing exists. The result also serves the
  // lookups that tend to follow.
  auto listing = list(container);
  if (!listing) {
    fuse_reply_err(req, errno_for(listing.error()));
    return;
  }
  auto handle = std::make_unique<DirHandle>();
  handle->listing = std::move(*listing);
  lock.lock();
  // A local file whose name the listing also has is left out, so that no name appears twice.
  for (Node* local : nodes_.local_children(ino)) {
    if (!handle->listing->by_name.contains(local->name))
      handle->locals.emplace_back(local->name, local->ino);
  }
  lock.unlock();
  // Ownership passes to the kernel's handle, and releasedir deletes it. If the reply does not
  // arrive no releasedir follows, so it is deleted right here.
  fi->fh = reinterpret_cast<std::uint64_t>(handle.release());
  if (fuse_reply_open(req, fi) != 0) delete reinterpret_cast<DirHandle*>(fi->fh);
}

void DomainTree::readdir(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t offset,
                         fuse_file_info* fi, bool plus) {
  auto* handle = reinterpret_cast<DirHandle*>(fi->fh);
  const std::unique_ptr<char[]> buffer(new char[size]);
  std::size_t used = 0;
  // The entries handed out with a lookup, counted at once and taken back when the kernel did
  // not receive them.
  std::vector<fuse_ino_t> counted;
  Lock lock(mutex_);
  const std::size_t items = handle->listing->items.size();
  // Only children are dropped below, so the folder's node stays put.
  Node* listed_folder = nodes_.find(ino);
  // An offset is the index of the next entry to hand out, and each entry carries its own index
  // plus one. After the entry at index 4 the kernel comes back with 5.
  auto i = static_cast<std::size_t>(offset);
  for (; i < handle->size(); ++i) {
    const auto next = static_cast<off_t>(i + 1);
    char* at = buffer.get() + used;
    const std::size_t room = size - used;
    std::size_t needed = 0;
    if (i < 2) {
      // "." and "..": named, with no lookup counted.
      fuse_entry_param dot{};
      const Node* folder = nodes_.find(ino);
      // If the folder's node is gone, ".." falls back to the folder's own inode.
      dot.attr.st_ino = i == 0 || folder == nullptr ? ino : folder->parent;
      dot.attr.st_mode = S_IFDIR;
      const char* name = i == 0 ? "." : "..";
      needed = plus ? fuse_add_direntry_plus(req, at, room, name, &dot, next)
                    : fuse_add_direntry(req, at, room, name, &dot.attr, next);
      // The fuse_add_direntry calls return the size an entry needs and write nothing when it does
      // not fit. The entry is then the first one of the next call.
      if (needed > room) break;
      used += needed;
      continue;
    }
    Node* node = nullptr;
    const std::string* name = nullptr;
    // With 3 items, indexes 2 to 4 are items 0 to 2, and index 5 is the first local file.
    if (i - 2 < items) {
      const std::size_t index = i - 2;
      const ItemProperties& item = handle->listing->items[index];
      Node* hint = nullptr;
      // The folder remembers which inode stood at each position in the last listing. While the
      // order holds, the node there is likely the right one and is passed to put_item as a hint.
      if (listed_folder != nullptr && index < listed_folder->listed.size())
        hint = nodes_.find(listed_folder->listed[index]);
      node = &nodes_.put_item(ino, item, handle->listing->at, hint);
      name = &item.filename;
      if (listed_folder != nullptr) {
        // The remembered order is replaced in place or extended by exactly one, so it has no gaps
        // even when reading starts in the middle of a listing.
        if (index < listed_folder->listed.size())
          listed_folder->listed[index] = node->ino;
        else if (index == listed_folder->listed.size())
          listed_folder->listed.push_back(node->ino);
      }
    } else {
      const auto& [local_name, local_ino] = handle->locals[i - 2 - items];
      // Null if the file left the tree since opendir; it is then skipped, and the offsets of the
      // others do not move.
      node = nodes_.find(local_ino);
      name = &local_name;
    }
    if (node == nullptr) continue;
    const fuse_entry_param param = entry_of(*node);
    needed = plus ? fuse_add_direntry_plus(req, at, room, name->c_str(), &param, next)
                  : fuse_add_direntry(req, at, room, name->c_str(), &param.attr, next);
    // The node was put into the tree for an entry that is not going out, so it is offered for
    // release.
    if (needed > room) {
      nodes_.release_if_unused(node->ino);
      break;
    }
    used += needed;
    if (plus) {
      // Counted while the mutex is held and before the reply, because the kernel may send a forget
      // as soon as it has the entries.
      ++node->lookups;
      counted.push_back(node->ino);
    } else {
      nodes_.release_if_unused(node->ino);  // a plain listing hands out no lookup
    }
  }
  // At the end of the listing the order kept for the next one is as long as this one.
  if (i >= handle->size() && listed_folder != nullptr && listed_folder->listed.size() > items)
    listed_folder->listed.resize(items);
  lock.unlock();
  // An empty buffer is a valid reply as well: zero bytes tell the kernel that the listing has
  // ended.
  if (fuse_reply_buf(req, buffer.get(), used) != 0 && !counted.empty()) {
    lock.lock();
    for (fuse_ino_t counted_ino : counted) nodes_.forget(counted_ino, 1);
  }
}

void DomainTree::releasedir(fuse_req_t req, fuse_file_info* fi) {
  delete reinterpret_cast<DirHandle*>(fi->fh);
  fuse_reply_err(req, 0);
}

// Uses open_copy to get a current copy onto disk and recorded, closes the descriptor it has no use
// for, and fills the buffer from the recorded path. The lock is let go meanwhile. On success the
// node pointer is fresh; after an error the caller must not use it.
int DomainTree::fill_with_contents(Lock& lock, fuse_ino_t ino, Node*& node, WriteBuffer& buffer) {
  auto copy = open_copy(lock, ino, nullptr);
  if (!copy) return copy.error();
  ::close(*copy);
  node = nodes_.find(ino);
  auto path = node ? copies_.find(node->identifier, node->content_version) : std::nullopt;
  if (!path || !fill_write_buffer(buffer, *path)) return EIO;
  return 0;
}

// Returns a descriptor the caller must close, on the item's contents in their current version. The
// lock is held on entry and return, but released while the extension is asked for the item and, if
// needed, for its contents.
tl::expected<int, int> DomainTree::open_copy(Lock& lock, fuse_ino_t ino, bool* same_version) {
  Node* node = nodes_.find(ino);
  if (node == nullptr || node->detached) return tl::unexpected(ENOENT);
  const std::string identifier = node->identifier;
  lock.unlock();
  // The item's current version decides whether a known copy still serves.
  auto item = calls_.item(identifier);
  lock.lock();
  if (!item) return tl::unexpected(errno_for(item.error()));
  // Looked up by version too, so a copy of older contents is not served. A recorded copy that can
  // no longer be opened is handled like a missing one and fetched.
  std::optional<std::string> path = copies_.find(identifier, item->version.content);
  int fd = path ? ::open(path->c_str(), O_RDONLY | O_CLOEXEC) : -1;
  std::vector<std::uint8_t> version = item->version.content;
  if (fd < 0) {
    lock.unlock();
    auto fetched = calls_.fetch_contents(identifier);
    lock.lock();
    if (!fetched) {
      mount_log(fmt::format("fetching {} failed: {}", identifier, describe(fetched.error())));
      return tl::unexpected(errno_for(fetched.error()));
    }
    fd = ::open(fetched->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      mount_log(
          fmt::format("cannot open the contents of {}: {}", identifier, std::strerror(errno)));
      return tl::unexpected(EIO);
    }
    // The item may have changed between the two calls, so the copy is recorded under the version
    // that came with the contents, not the one asked for first.
    version = fetched->item.version.content;
    copies_.put(identifier, version, fetched->path.string(), false);
    item = fetched->item;
  }
  node = nodes_.find(ino);
  if (node == nullptr) {
    ::close(fd);
    return tl::unexpected(ENOENT);
  }
  if (node->identifier == identifier) nodes_.refresh(*node, *item);
  // Compared before it is overwritten. The kernel's cached pages stay valid only if they came from
  // this very version: a second open of an unchanged file gives true, the first open after a
  // change gives false.
  if (same_version != nullptr) *same_version = node->kernel_version == version;
  node->kernel_version = version;
  return fd;
}

void DomainTree::open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Lock lock(mutex_);
  Node* node = nodes_.find(ino);
  wait_settled(lock, node, ino);
  if (node == nullptr || node->detached) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  if (node->folder) {
    fuse_reply_err(req, EISDIR);
    return;
  }
  const int access = fi->flags & O_ACCMODE;
  // Opening for reading and writing counts as writing, so such a handle reads from the buffer too.
  const bool writer = access != O_RDONLY;
  const bool truncate = (fi->flags & O_TRUNC) != 0;
  auto handle = std::make_unique<FileHandle>();
  handle->writer = writer;
  // Four cases: a file of the mount alone uses its buffer; a writer joins the node's buffer or
  // makes one; a reader joins a buffer that exists, so that it sees writes not yet sent; any other
  // reader gets a read copy.
  if (node->local != Node::Local::None) {
    handle->buffer = node->buffer;
    fi->keep_cache = 1;
  } else if (writer) {
    if (!may(*node, kAllowsWriting)) {
      fuse_reply_err(req, EPERM);
      return;
    }
    // One buffer serves all writers of a file, so a second writer neither fetches the contents
    // again nor works on a separate state.
    if (!node->buffer) {
      auto made = new_write_buffer(temp_dir_);
      if (!made) {
        mount_log(made.error().message());
        fuse_reply_err(req, EIO);
        return;
      }
      if (!truncate) {
        // The buffer starts as the file's current contents.
        if (const int failed = fill_with_contents(lock, ino, node, **made)) {
          fuse_reply_err(req, failed);
          return;
        }
      }
      node->buffer = *made;
    }
    handle->buffer = node->buffer;
  } else if (node->buffer) {
    handle->buffer = node->buffer;
    fi->keep_cache = 1;
  } else {
    if (!may(*node, kAllowsReading)) {
      fuse_reply_err(req, EPERM);
      return;
    }
    bool same_version = false;
    auto fd = open_copy(lock, ino, &same_version);
    if (!fd) {
      fuse_reply_err(req, fd.error());
      return;
    }
    // open_copy released the lock, so the node is found again. It succeeded only after finding the
    // node itself, and the lock has been held since, so the node is there.
    node = nodes_.find(ino);
    handle->fd = *fd;
    fi->keep_cache = same_version ? 1 : 0;
  }
  if (writer && truncate && handle->buffer) {
    // Marked dirty so that emptying a file is sent at close even if nothing is written afterwards.
    if (::ftruncate(handle->buffer->fd, 0) == 0) handle->buffer->dirty = true;
  }
  // Counted after the last step that can return early, so the error paths above have nothing to
  // undo.
  ++node->open_handles;
  if (writer) ++node->writers;
  fi->fh = reinterpret_cast<std::uint64_t>(handle.release());
  lock.unlock();
  // When the reply does not arrive the kernel sends no release, so it is done here with a null
  // request, which undoes the counts and replies to no one. It takes the mutex itself, hence the
  // unlock first.
  if (fuse_reply_open(req, fi) != 0) release(nullptr, ino, fi);
}

// Makes the file in the tree and a local buffer only, without asking the extension. The buffer
// starts out dirty, so that even a file closed without a write is settled and later created.
void DomainTree::create(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_file_info* fi) {
  Lock lock(mutex_);
  Node* folder = nodes_.find(parent);
  if (const int refused = refusal(folder, kAllowsWriting)) {
    fuse_reply_err(req, refused);
    return;
  }
  if (Node* existing = nodes_.child(parent, name);
      existing != nullptr && (fi->flags & O_EXCL) != 0) {
    fuse_reply_err(req, EEXIST);
    return;
  }
  auto made = new_write_buffer(temp_dir_);
  if (!made) {
    mount_log(made.error().message());
    fuse_reply_err(req, EIO);
    return;
  }
  (*made)->dirty = true;
  Node& node = nodes_.put_local(parent, name);
  node.buffer = *made;
  node.open_handles = 1;
  node.writers = 1;
  auto handle = std::make_unique<FileHandle>();
  handle->buffer = node.buffer;
  handle->writer = true;
  fi->fh = reinterpret_cast<std::uint64_t>(handle.release());
  fi->keep_cache = 1;
  const fuse_entry_param entry = entry_of(node);
  // Counted before the reply for the same reason as in readdir. If the reply fails, the lookup and
  // the handle are both taken back below.
  ++node.lookups;
  const fuse_ino_t ino = node.ino;
  lock.unlock();
  if (fuse_reply_create(req, &entry, fi) != 0) {
    forget(ino, 1);
    release(nullptr, ino, fi);
  }
}

void DomainTree::read(fuse_req_t req, std::size_t size, off_t offset, fuse_file_info* fi) {
  auto* handle = reinterpret_cast<FileHandle*>(fi->fh);
  fuse_bufvec data{};
  data.count = 1;
  data.buf[0].size = size;
  data.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  // A buffer goes before the read copy, so the handle sees what was written. No lock is needed, as
  // the handle keeps its descriptor or buffer alive until release. The position travels with the
  // request instead of relying on the descriptor's shared file offset.
  data.buf[0].fd = handle->buffer ? handle->buffer->fd : handle->fd;
  data.buf[0].pos = offset;
  fuse_reply_data(req, &data, FUSE_BUF_SPLICE_MOVE);
}

void DomainTree::write(fuse_req_t req, fuse_ino_t ino, const char* data, std::size_t size,
                       off_t offset, fuse_file_info* fi) {
  auto* handle = reinterpret_cast<FileHandle*>(fi->fh);
  // Only a handle opened for reading on a read copy has no buffer.
  if (!handle->buffer) {
    fuse_reply_err(req, EBADF);
    return;
  }
  std::size_t written = 0;
  while (written < size) {
    // pwrite may take fewer bytes than asked. If 1000 of 4096 are written, the next round
    // continues at offset + 1000 with the remaining 3096; an interrupted call is repeated.
    const ssize_t n = ::pwrite(handle->buffer->fd, data + written, size - written,
                               offset + static_cast<off_t>(written));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      fuse_reply_err(req, errno);
      return;
    }
    written += static_cast<std::size_t>(n);
  }
  {
    std::lock_guard lock(mutex_);
    // Set after the bytes are in the buffer and under the mutex. A send under way then finds it
    // set when it ends, and does not take the buffer for the version it sent.
    handle->buffer->dirty = true;
    if (Node* node = nodes_.find(ino)) node->modified = static_cast<double>(::time(nullptr));
  }
  fuse_reply_write(req, written);
}

// Call with the lock held; it is released while the extension takes the contents, so the caller
// must find its node again. Returns 0 also when there is nothing to send, otherwise an errno
// value.
int DomainTree::send_contents(Lock& lock, fuse_ino_t ino) {
  Node* node = nodes_.find(ino);
  if (node == nullptr || node->detached || !node->buffer) return 0;
  // A reference of its own keeps the buffer and its path alive while the lock is released, even if
  // the node goes away.
  std::shared_ptr<WriteBuffer> buffer = node->buffer;
  if (!buffer->dirty) return 0;
  ItemModification modification;
  modification.identifier = node->identifier;
  modification.contents = buffer->path;
  buffer->dirty = false;  // writes that come while it is sent make it dirty again
  lock.unlock();
  auto item = calls_.modify_item(modification);
  lock.lock();
  node = nodes_.find(ino);
  if (!item) {
    mount_log(fmt::format("sending the contents of {} failed: {}", modification.identifier,
                          describe(item.error())));
    // Still unsent: the mark makes the release after a failed flush try once more.
    buffer->dirty = true;
    return errno_for(item.error());
  }
  if (node == nullptr) return 0;
  nodes_.bind(*node, *item);
  // The parent's kept listing still describes the item as it was before this change.
  forget_listing(item->parent_identifier);
  // If a write came in during the call, the buffer is no longer what the extension received. It
  // then stays a dirty buffer and goes out at a later close.
  if (!buffer->dirty) {
    // The buffer is the new version's contents: it becomes the read copy.
    buffer->keep_file = true;
    copies_.put(item->identifier, item->version.content, buffer->path, true);
    node->kernel_version = item->version.content;
    // During a flush the closing writer still counts, so the buffer stays until release finds it
    // clean and drops it.
    if (node->writers == 0 && node->buffer == buffer) node->buffer.reset();
  }
  return 0;
}

// Call with the mutex held. Starts the kCreationHold period of a pending file; calling it again
// starts the period over.
void DomainTree::settle(Node& node) {
  node.settled_at = Clock::now();
  changed_.notify_all();
}

void DomainTree::flush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  auto* handle = reinterpret_cast<FileHandle*>(fi->fh);
  int error = 0;
  // A flush comes at each close of a descriptor, before its release, so the closing writer is
  // still counted. With two writers the count is 2 and neither flush sends anything.
  Lock lock(mutex_);
  Node* node = nodes_.find(ino);
  // The last writer's close sends the contents, so that its close reports a failure.
  if (node != nullptr && handle->writer && node->writers == 1 && handle->buffer &&
      handle->buffer->dirty) {
    // A pending file is only settled, so its close does not wait for the creation or report its
    // failure. A known item is sent now, and an excluded one goes nowhere.
    if (node->local == Node::Local::Pending)
      settle(*node);
    else if (node->local == Node::Local::None)
      error = send_contents(lock, ino);
  }
  lock.unlock();
  fuse_reply_err(req, error);
}

void DomainTree::fsync(fuse_req_t req, fuse_file_info* fi) {
  auto* handle = reinterpret_cast<FileHandle*>(fi->fh);
  const int fd = handle->buffer ? handle->buffer->fd : handle->fd;
  // Brings the local file to disk and no more; the extension gets the contents at close, not here.
  fuse_reply_err(req, ::fdatasync(fd) == 0 ? 0 : errno);
}

// Undoes what open or create counted and takes the handle back into ownership. Both also call it
// with a null request when their reply failed.
void DomainTree::release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  std::unique_ptr<FileHandle> handle(reinterpret_cast<FileHandle*>(fi->fh));
  Lock lock(mutex_);
  Node* node = nodes_.find(ino);
  if (node != nullptr) {
    if (node->open_handles > 0) --node->open_handles;
    if (handle->writer && node->writers > 0) --node->writers;
    // With the last writer gone, a pending file starts its hold, a clean buffer of a known item is
    // dropped, and so is that of a detached node. An excluded file keeps its buffer, which holds
    // its contents.
    if (node->writers == 0 && node->buffer) {
      if (node->local == Node::Local::Pending) {
        settle(*node);
      } else if (node->local == Node::Local::None && !node->detached) {
        if (node->buffer->dirty) {
          // Its flush did not send it (a failure was reported there): one more try.
          (void)send_contents(lock, ino);
          // send_contents may have released the lock, so the node can be gone by now.
          node = nodes_.find(ino);
        } else {
          node->buffer.reset();
        }
      } else if (node->detached) {
        node->buffer.reset();
      }
    }
    if (node != nullptr) nodes_.release_if_unused(ino);
  }
  handle.reset();
  lock.unlock();
  if (req != nullptr) fuse_reply_err(req, 0);
}

void DomainTree::mkdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Lock lock(mutex_);
  Node* folder = nodes_.find(parent);
  if (const int refused = refusal(folder, kAllowsWriting)) {
    fuse_reply_err(req, refused);
    return;
  }
  const std::string container = folder->identifier;
  lock.unlock();
  // Unlike a file, a folder has no contents to wait for, so it is created during the request and a
  // failure is reported directly.
  auto item = calls_.create_item(container, name, std::nullopt);
  lock.lock();
  if (!item) {
    fuse_reply_err(req, errno_for(item.error()));
    return;
  }
  // The kept listing does not have the new folder, and a lookup answered from it would say ENOENT.
  forget_listing(container);
  if (nodes_.find(parent) == nullptr) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  reply_entry(req, nodes_.put_item(parent, *item));
}

// Serves both unlink and rmdir; the last argument tells which kind of entry the caller expects,
// and the other kind is refused.
void DomainTree::unlink(fuse_req_t req, fuse_ino_t parent, const char* name, bool folder) {
  Lock lock(mutex_);
  auto child = resolve_child(lock, parent, name);
  Node* node = child ? *child : nullptr;
  const fuse_ino_t ino = node ? node->ino : 0;
  wait_settled(lock, node, ino);
  if (node == nullptr) {
    // Either the name was not found, or its node went away during the wait.
    fuse_reply_err(req, child ? ENOENT : child.error());
    return;
  }
  if (node->folder != folder) {
    nodes_.release_if_unused(ino);
    fuse_reply_err(req, folder ? ENOTDIR : EISDIR);
    return;
  }
  // The extension has no item for such a file, so taking it out of the tree is the whole deletion.
  if (node->local != Node::Local::None) {
    nodes_.detach(*node);
    fuse_reply_err(req, 0);
    return;
  }
  if (!may(*node, kAllowsDeleting)) {
    nodes_.release_if_unused(ino);
    fuse_reply_err(req, EPERM);
    return;
  }
  const std::string identifier = node->identifier;
  Node* container_node = nodes_.find(parent);
  const std::string container = container_node ? container_node->identifier : std::string();
  lock.unlock();
  if (folder) {
    // rmdir removes an empty folder only; the extension's deletion would take its tree.
    auto listing = list(identifier);
    if (!listing) {
      fuse_reply_err(req, errno_for(listing.error()));
      return;
    }
    lock.lock();
    // Files of the mount alone count too: a folder with just one pending file is refused with
    // ENOTEMPTY, though its enumeration is empty.
    const bool empty = (*listing)->items.empty() && nodes_.local_children(ino).empty();
    lock.unlock();
    if (!empty) {
      fuse_reply_err(req, ENOTEMPTY);
      return;
    }
  }
  auto deleted = calls_.delete_item(identifier);
  lock.lock();
  if (!deleted) {
    fuse_reply_err(req, errno_for(deleted.error()));
    return;
  }
  forget_listing(container);
  forget_listing(identifier);
  copies_.drop(identifier);
  // The node is found again, since the lock was free during the deletion. Handles already open
  // keep their own descriptor or buffer.
  if (Node* gone = nodes_.find(ino)) nodes_.detach(*gone);
  fuse_reply_err(req, 0);
}

void DomainTree::rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t new_parent,
                        const char* new_name, unsigned int flags) {
  // Swapping two names would take more than one change to the extension, so it is refused up
  // front.
  if ((flags & RENAME_EXCHANGE) != 0) {
    fuse_reply_err(req, EINVAL);
    return;
  }
  Lock lock(mutex_);
  auto source_found = resolve_child(lock, parent, name);
  if (!source_found) {
    fuse_reply_err(req, source_found.error());
    return;
  }
  // Kept as an inode, because resolving the target below may release the lock.
  fuse_ino_t source_ino = (*source_found)->ino;
  Node* destination_folder = nodes_.find(new_parent);
  if (destination_folder == nullptr || destination_folder->detached) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  if (!destination_folder->folder) {
    fuse_reply_err(req, ENOTDIR);
    return;
  }
  auto target_found = resolve_child(lock, new_parent, new_name);
  // ENOENT only means that the new name is free.
  if (!target_found && target_found.error() != ENOENT) {
    fuse_reply_err(req, target_found.error());
    return;
  }
  fuse_ino_t target_ino = target_found ? (*target_found)->ino : 0;
  Node* source = nodes_.find(source_ino);
  wait_settled(lock, source, source_ino);
  Node* target = target_ino ? nodes_.find(target_ino) : nullptr;
  wait_settled(lock, target, target_ino);
  // The way out for every later case. Either node may have been put into the tree by resolve_child
  // with no lookup on it, and is released here if unused. It touches the tree, so the lock must be
  // held when it is called.
  auto done = [&](int error) {
    nodes_.release_if_unused(source_ino);
    if (target_ino != 0) nodes_.release_if_unused(target_ino);
    fuse_reply_err(req, error);
  };
  if (source == nullptr) return done(ENOENT);
  if (target == source) return done(0);
  if (target != nullptr && (flags & RENAME_NOREPLACE) != 0) return done(EEXIST);
  // A file cannot replace a folder, nor a folder a file: the first gives EISDIR, the second
  // ENOTDIR.
  if (target != nullptr && target->folder != source->folder)
    return done(target->folder ? EISDIR : ENOTDIR);
  const Node* source_folder = nodes_.find(parent);
  destination_folder = nodes_.find(new_parent);
  if (source_folder == nullptr || destination_folder == nullptr) return done(ENOENT);
  const std::string source_container = source_folder->identifier;
  const std::string destination_container = destination_folder->identifier;

  if (source->local != Node::Local::None) {
    if (target != nullptr && target->local == Node::Local::None) {
      // A new file over an existing one: an editor's save. The existing file takes the new
      // contents and keeps its identity; the temporary name never reaches the service.
      if (!may(*target, kAllowsWriting)) return done(EPERM);
      if (!source->buffer) return done(EIO);
      ItemModification modification;
      modification.identifier = target->identifier;
      modification.contents = source->buffer->path;
      std::shared_ptr<WriteBuffer> buffer = source->buffer;
      buffer->dirty = false;
      // Keeps the creation thread from creating the temporary file meanwhile, and makes other
      // requests that change the file wait in wait_settled.
      source->creating = true;
      lock.unlock();
      auto item = calls_.modify_item(modification);
      lock.lock();
      source = nodes_.find(source_ino);
      if (source != nullptr) source->creating = false;
      changed_.notify_all();
      if (!item) {
        // The save failed: the file keeps its temporary name and its unsent contents.
        buffer->dirty = true;
        return done(errno_for(item.error()));
      }
      if (source == nullptr) return done(0);
      // The file's own node takes over the target's name and is then bound to the target's item,
      // so handles open on it remain valid.
      nodes_.rename(*source, new_parent, new_name);
      nodes_.bind(*source, *item);  // the target's node is detached
      if (!buffer->dirty) {
        buffer->keep_file = true;
        copies_.put(item->identifier, item->version.content, buffer->path, true);
        source->kernel_version = item->version.content;
        if (source->writers == 0) source->buffer.reset();
      }
      forget_listing(source_container);
      forget_listing(destination_container);
      return done(0);
    }
    // A target reached here is local as well, so replacing it and renaming the source both happen
    // in the tree alone.
    if (target != nullptr) nodes_.detach(*target);
    nodes_.rename(*source, new_parent, new_name);
    if (source->local == Node::Local::Excluded) {
      // Under another name the extension may take it: it is offered again.
      source->local = Node::Local::Pending;
      settle(*source);
    }
    return done(0);
  }

  // Only what differs is checked and sent. Going from a/x to b/x sets the parent and leaves the
  // filename unset, and needs no renaming capability.
  const bool renamed = std::string_view(name) != new_name;
  const bool moved = parent != new_parent;
  if (renamed && !may(*source, kAllowsRenaming)) return done(EPERM);
  if (moved && (!may(*source, kAllowsReparenting) || !may(*destination_folder, kAllowsWriting)))
    return done(EPERM);
  if (target != nullptr && target->local != Node::Local::None) {
    nodes_.detach(*target);
    target = nullptr;
  }
  const std::string source_identifier = source->identifier;
  if (target != nullptr) {
    // The name's present holder goes first, as a rename over it replaces it.
    if (!may(*target, kAllowsDeleting)) return done(EPERM);
    const std::string target_identifier = target->identifier;
    const bool target_folder = target->folder;
    lock.unlock();
    // As with rmdir, a folder can only be replaced when empty, since deleting it would take what
    // it holds.
    if (target_folder) {
      auto listing = list(target_identifier);
      if (!listing) {
        lock.lock();
        return done(errno_for(listing.error()));
      }
      if (!(*listing)->items.empty()) {
        lock.lock();
        return done(ENOTEMPTY);
      }
    }
    auto deleted = calls_.delete_item(target_identifier);
    lock.lock();
    // An item that is already gone leaves the name free just the same, so the rename goes on.
    if (!deleted && !is_no_such_item(deleted.error())) return done(errno_for(deleted.error()));
    copies_.drop(target_identifier);
    if (Node* gone = nodes_.find(target_ino)) nodes_.detach(*gone);
  }
  ItemModification modification;
  modification.identifier = source_identifier;
  if (renamed) modification.filename = new_name;
  if (moved) modification.parent = destination_container;
  lock.unlock();
  auto item = calls_.modify_item(modification);
  lock.lock();
  // Forgotten before the answer is looked at, so a failed rename also leads to a fresh
  // enumeration.
  forget_listing(source_container);
  forget_listing(destination_container);
  source = nodes_.find(source_ino);
  if (!item) {
    if (moved && is_no_such_item(item.error())) {
      // The item moves to another container: it leaves here, and the destination shows it
      // once the sync has brought it there.
      if (source != nullptr) nodes_.detach(*source);
      return done(0);
    }
    return done(errno_for(item.error()));
  }
  if (source != nullptr) {
    nodes_.rename(*source, new_parent, new_name);
    nodes_.bind(*source, *item);
  }
  return done(0);
}

void DomainTree::statfs(fuse_req_t req) {
  struct statvfs st {};
  st.f_bsize = 4096;
  st.f_frsize = 4096;
  // Fixed figures: 2^32 blocks of 4096 bytes are 16 TiB, all reported free, so that programs that
  // check for space first go ahead.
  st.f_blocks = st.f_bfree = st.f_bavail = 1ULL << 32;
  st.f_files = st.f_ffree = st.f_favail = 1ULL << 32;
  st.f_namemax = 255;
  fuse_reply_statfs(req, &st);
}

// --- pending creations ---

void DomainTree::create_pending() {
  Lock lock(mutex_);
  const auto now = Clock::now();
  // Inodes are gathered instead of pointers, since nodes can go away while the lock is released in
  // the loop.
  std::vector<fuse_ino_t> pending;
  for (const Node* found : nodes_.pending()) pending.push_back(found->ino);
  // Looked up again each time: the lock is let go while the extension creates a file.
  for (const fuse_ino_t ino : pending) {
    Node* node = nodes_.find(ino);
    if (node == nullptr || node->local != Node::Local::Pending) continue;
    // A file waits until its hold has passed since it was last settled, any retry time has come
    // and no writer is left. Reopening it for writing therefore puts it off until the next close
    // settles it again. Stopping sets all three aside.
    const bool due = stopping_ || (node->settled_at + kCreationHold <= now &&
                                   node->retry_at <= now && node->writers == 0);
    // An unset settled_at means that settle has not been reached for this file, so its contents
    // are not taken as finished.
    if (!due || node->creating || !node->buffer || node->settled_at == Clock::time_point{})
      continue;
    Node* folder = nodes_.find(node->parent);
    // With its folder gone there is no container to create the file in.
    if (folder == nullptr || folder->detached) {
      nodes_.detach(*node);
      continue;
    }
    const std::string container = folder->identifier;
    const std::string name = node->name;
    std::shared_ptr<WriteBuffer> buffer = node->buffer;
    // Cleared before the call, so that a write during it shows up as a new mark. creating makes
    // requests on the file wait and other rounds pass it by.
    buffer->dirty = false;
    node->creating = true;
    lock.unlock();
    auto item = calls_.create_item(container, name, std::filesystem::path(buffer->path));
    lock.lock();
    node = nodes_.find(ino);
    // Those woken in wait_settled cannot run before the mutex is free again, by which time
    // creating is cleared.
    changed_.notify_all();
    if (node == nullptr) continue;
    node->creating = false;
    if (!item) {
      buffer->dirty = true;
      // Three outcomes: an item excluded from sync stays local; an error that maps to EIO leaves
      // the file pending for another try in 5 seconds; any other refusal would repeat, so the file
      // stays local too.
      if (is_excluded_from_sync(item.error())) {
        node->local = Node::Local::Excluded;
      } else if (errno_for(item.error()) == EIO) {
        mount_log(
            fmt::format("creating {} failed, tried again later: {}", name, describe(item.error())));
        node->retry_at = Clock::now() + kCreationRetry;
      } else {
        mount_log(fmt::format("creating {} was refused; it stays in this folder alone: {}", name,
                              describe(item.error())));
        node->local = Node::Local::Excluded;
      }
      continue;
    }
    nodes_.bind(*node, *item);
    forget_listing(container);
    // The buffer still equals what was created, so it becomes the read copy of the new item. A
    // writer that has it open keeps the buffer until it closes.
    if (!buffer->dirty) {
      buffer->keep_file = true;
      copies_.put(item->identifier, item->version.content, buffer->path, true);
      node->kernel_version = item->version.content;
      if (node->writers == 0) node->buffer.reset();
    }
    // Written again while it was created: sent as a modification at its next close.
  }
}

void DomainTree::creation_loop() {
  Lock lock(mutex_);
  while (!stopping_) {
    // Waking at half the hold means a file is created at most about half a hold late. An earlier
    // wake does no harm, as create_pending checks for itself what is due.
    changed_.wait_for(lock, kCreationHold / 2);
    if (stopping_) break;
    // create_pending takes the mutex itself.
    lock.unlock();
    create_pending();
    lock.lock();
  }
}

// --- signals ---

void DomainTree::on_signal(const SignalReaction& reaction) {
  if (reaction.error) return;
  // The signal is answered once the kernel has dropped what changed (or after a bounded
  // wait), so that a listing made after the signal shows the change.
  Lock lock(mutex_);
  if (stopping_) return;
  reactions_.push_back(reaction);
  // Reactions are handled in the order they are queued and both counters grow by one each, so
  // noticed_ reaching the ticket means this one is done. Ticket 3 waits until noticed_ is 3.
  const std::uint64_t ticket = ++queued_;
  changed_.notify_all();
  changed_.wait_for(lock, kNoticeWait, [&] { return noticed_ >= ticket || stopping_; });
}

void DomainTree::notice_loop() {
  Lock lock(mutex_);
  while (!stopping_) {
    if (reactions_.empty()) {
      // Other events wake this wait as well, so the loop checks the queue again each time.
      changed_.wait(lock);
      continue;
    }
    SignalReaction reaction = std::move(reactions_.front());
    reactions_.pop_front();
    std::vector<Notice> notices;
    std::vector<std::shared_ptr<const Listing>> dropped;  // freed after the lock
    dropped.push_back(forget_listing(reaction.container));
    // A negative offset makes the kernel drop the folder's attributes but not its cached data.
    if (Node* container = nodes_.find_identifier(reaction.container))
      notices.push_back({false, container->ino, {}, -1});
    for (const std::string& id : reaction.changes.deleted) {
      copies_.drop(id);
      // A node still marked local is left alone. The notice is put together before detach, while
      // the node still has its parent and name.
      if (Node* node = nodes_.find_identifier(id); node && node->local == Node::Local::None) {
        notices.push_back({true, node->parent, node->name, 0});
        if (const Node* parent = nodes_.find(node->parent))
          dropped.push_back(forget_listing(parent->identifier));
        nodes_.detach(*node);
      }
    }
    if (reaction.full) {
      // A whole new enumeration names what is there but not what went away: every entry the
      // kernel may hold and the enumeration does not name is dropped, so that the next lookup
      // asks again (and finds nothing when the item is gone).
      std::unordered_set<std::string_view> named;
      named.reserve(reaction.changes.updated.size());
      for (const ItemProperties& item : reaction.changes.updated) named.insert(item.identifier);
      for (const Node* node : nodes_.named_items()) {
        if (!named.contains(node->identifier)) notices.push_back({true, node->parent, node->name, 0});
      }
      for (auto& [container, listing] : listings_) dropped.push_back(std::move(listing));
      listings_.clear();
      listed_items_ = 0;
    }
    for (const ItemProperties& item : reaction.changes.updated) {
      dropped.push_back(forget_listing(item.parent_identifier));
      Node* folder = nodes_.find_identifier(item.parent_identifier);
      // The new name may be cached in the kernel as not existing, from an earlier lookup, so it is
      // dropped even when no node has it.
      if (folder != nullptr) notices.push_back({true, folder->ino, item.filename, 0});
      Node* node = nodes_.find_identifier(item.identifier);
      // A file with a buffer is being written or has contents to send; its node keeps its name and
      // attributes for now.
      if (node == nullptr || node->buffer) continue;
      // The item was moved or renamed elsewhere. Its old name is dropped, and the node follows to
      // the new folder if the tree knows that folder, otherwise it is detached. The root has no
      // entry to move.
      if (node->ino != kRootInode &&
          (folder == nullptr || folder->ino != node->parent || node->name != item.filename)) {
        notices.push_back({true, node->parent, node->name, 0});
        if (folder != nullptr)
          nodes_.rename(*node, folder->ino, item.filename);
        else
          nodes_.detach(*node);
      }
      node = nodes_.find_identifier(item.identifier);
      if (node == nullptr) continue;
      // Compared before refresh brings in the item's new state.
      const bool new_contents = node->content_version != item.version.content;
      nodes_.refresh(*node, item);
      // Offset 0 drops all cached pages, needed when the contents changed; -1 drops only the
      // attributes and keeps pages that still hold.
      notices.push_back({false, node->ino, {}, new_contents ? 0 : -1});
    }
    // The kernel may hold a notification back until a request in progress ends, and that request
    // may need the mutex. Notifying under it could block both for good.
    lock.unlock();
    dropped.clear();
    notify(std::move(notices));
    lock.lock();
    // Raised only after the kernel was told, since on_signal returns on it.
    ++noticed_;
    changed_.notify_all();
  }
}

void DomainTree::notify(std::vector<Notice> notices) {
  fuse_session* session = nullptr;
  {
    // Taken briefly to read the session, so the caller must not hold the mutex.
    std::lock_guard lock(mutex_);
    session = session_;
  }
  if (session == nullptr) return;
  // Answers such as ENOENT (the kernel holds nothing of it) are expected and ignored.
  for (const Notice& notice : notices) {
    // An entry notice drops a name in a folder; the other kind drops an inode's attributes and,
    // from a non-negative offset on, its data.
    if (notice.entry) {
      (void)fuse_lowlevel_notify_inval_entry(session, notice.ino, notice.name.c_str(),
                                             notice.name.size());
    } else {
      (void)fuse_lowlevel_notify_inval_inode(session, notice.ino, notice.offset, 0);
    }
  }
}

// --- the operation table ---

namespace {

// Relies on the session having been created with a DomainTree pointer as its user data, as init
// below does too.
DomainTree& tree_of(fuse_req_t req) { return *static_cast<DomainTree*>(fuse_req_userdata(req)); }

fuse_lowlevel_ops make_operations() {
  fuse_lowlevel_ops ops{};
  ops.init = [](void* data, fuse_conn_info* conn) { static_cast<DomainTree*>(data)->init(conn); };
  ops.lookup = [](fuse_req_t req, fuse_ino_t parent, const char* name) {
    tree_of(req).lookup(req, parent, name);
  };
  ops.forget = [](fuse_req_t req, fuse_ino_t ino, std::uint64_t lookups) {
    tree_of(req).forget(ino, lookups);
    // A forget has no answer; this only ends the request.
    fuse_reply_none(req);
  };
  ops.forget_multi = [](fuse_req_t req, std::size_t count, fuse_forget_data* forgets) {
    for (std::size_t i = 0; i < count; ++i) tree_of(req).forget(forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(req);
  };
  ops.getattr = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    tree_of(req).getattr(req, ino);
  };
  ops.setattr = [](fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set,
                   fuse_file_info* fi) { tree_of(req).setattr(req, ino, attr, to_set, fi); };
  ops.opendir = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    tree_of(req).opendir(req, ino, fi);
  };
  ops.readdir = [](fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off,
                   fuse_file_info* fi) { tree_of(req).readdir(req, ino, size, off, fi, false); };
  ops.readdirplus = [](fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off,
                       fuse_file_info* fi) { tree_of(req).readdir(req, ino, size, off, fi, true); };
  ops.releasedir = [](fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    tree_of(req).releasedir(req, fi);
  };
  ops.open = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    tree_of(req).open(req, ino, fi);
  };
  // The requested mode is ignored here and in mkdir, as the bits shown come from the item's
  // capabilities and flags.
  ops.create = [](fuse_req_t req, fuse_ino_t parent, const char* name, mode_t, fuse_file_info* fi) {
    tree_of(req).create(req, parent, name, fi);
  };
  ops.read = [](fuse_req_t req, fuse_ino_t, std::size_t size, off_t off, fuse_file_info* fi) {
    tree_of(req).read(req, size, off, fi);
  };
  ops.write = [](fuse_req_t req, fuse_ino_t ino, const char* data, std::size_t size, off_t off,
                 fuse_file_info* fi) { tree_of(req).write(req, ino, data, size, off, fi); };
  ops.flush = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    tree_of(req).flush(req, ino, fi);
  };
  // The argument that asks for data only is ignored: fdatasync is used either way.
  ops.fsync = [](fuse_req_t req, fuse_ino_t, int, fuse_file_info* fi) {
    tree_of(req).fsync(req, fi);
  };
  ops.release = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    tree_of(req).release(req, ino, fi);
  };
  ops.mkdir = [](fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
    tree_of(req).mkdir(req, parent, name);
  };
  ops.unlink = [](fuse_req_t req, fuse_ino_t parent, const char* name) {
    tree_of(req).unlink(req, parent, name, false);
  };
  ops.rmdir = [](fuse_req_t req, fuse_ino_t parent, const char* name) {
    tree_of(req).unlink(req, parent, name, true);
  };
  ops.rename = [](fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t new_parent,
                  const char* new_name, unsigned int flags) {
    tree_of(req).rename(req, parent, name, new_parent, new_name, flags);
  };
  ops.statfs = [](fuse_req_t req, fuse_ino_t) { tree_of(req).statfs(req); };
  return ops;
}

}  // namespace

const fuse_lowlevel_ops& DomainTree::operations() {
  // Built once at the first call and kept until the program ends, so the reference stays valid for
  // any session.
  static const fuse_lowlevel_ops ops = make_operations();
  return ops;
}

}  // namespace kestro::platform::fileprovider::mount
