/*
 * Builds and stops the tree's machinery, and answers the kernel's requests about attributes,
 * truncation and file system figures. The constructor sorts an earlier run's journal entries and
 * starts two background threads before signals may reach the tree; `stop` ends the fetches, then
 * the threads, then hands over what is left. A handler finds its node by inode under `mutex_`, and
 * finds it again after each step that lets the lock go, since the old pointer may be dangling by
 * then. Entry and attribute replies here both draw on `attributes_of`, so the kernel gets one view
 * of a node.
 */
#include "platform/fileprovider/mount/domain_tree.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <utility>

#include "platform/fileprovider/mount/errno_map.h"
#include "platform/fileprovider/mount/limits.h"
#include "platform/fileprovider/mount/requests.h"

namespace kestro::platform::fileprovider::mount {

namespace {

// Rounds down rather than towards zero, because tv_nsec must not be negative: -0.25 becomes -1 s
// and 750,000,000 ns.
timespec to_timespec(double seconds) {
  timespec out{};
  const double whole = std::floor(seconds);
  out.tv_sec = static_cast<time_t>(whole);
  out.tv_nsec = static_cast<long>((seconds - whole) * 1e9);
  return out;
}

// The process's temporary folder, where the extension's fetched files are.
std::filesystem::path temporary_folder() {
  std::error_code error;
  std::filesystem::path folder = std::filesystem::temp_directory_path(error);
  return error ? std::filesystem::path("/tmp") : folder;
}

}  // namespace

// The fetch callbacks capture `this` and run later on the fetches' threads, so they take the lock
// themselves.
DomainTree::DomainTree(ExtensionCalls& calls, std::unique_ptr<WriteJournal> journal,
                       std::vector<JournalEntry> earlier, MountLog log)
    : calls_(calls),
      journal_(std::move(journal)),
      log_(std::move(log)),
      uid_(::getuid()),
      gid_(::getgid()),
      nodes_(std::string(kRootContainerItemIdentifier)),
      copies_(configured_cache_limit(temporary_folder(), log_)),
      fetches_(calls,
               [this](const std::string& identifier, const FetchedContents& fetched) {
                 std::lock_guard lock(mutex_);
                 copies_.put(identifier, fetched.item.version.content, fetched.path.string(), true);
                 // The whole copy serves the first bytes too.
                 start_copies_.drop(identifier);
               }),
      start_fetches_(
          [&calls](const std::string& identifier, const runtime::CancellationToken& cancel,
                   const ContentsProgress&) {
            return calls.fetch_contents_start(identifier, kStartBytes, cancel);
          },
          [this](const std::string& identifier, const FetchedContents& fetched) {
            std::lock_guard lock(mutex_);
            // An extension that fetches no part of a file hands over the whole of it.
            LocalCopies& kept = fetched.start_only ? start_copies_ : copies_;
            kept.put(identifier, fetched.item.version.content, fetched.path.string(), true);
          }) {
  for (JournalEntry& entry : earlier) {
    // The extension has what an entry handed over: it is awaited, not handed over again.
    const bool with_extension = is_with_extension(entry.state) && entry.item.has_value();
    // A confirmed entry has nothing left to send or await, so only its journal record is removed.
    if (entry.state == WriteState::Confirmed) {
      journal_->remove(entry.key);
      continue;
    }
    (with_extension ? awaited_ : replays_).push_back(Replay{std::move(entry)});
  }
  // The gate is open and both threads run before the listener is added, so the first signal finds
  // a complete tree. The listener holds its own share of the gate, which therefore outlives the
  // tree.
  gate_->tree = this;
  handoff_ = std::thread([this] { handoff_loop(); });
  noticer_ = std::thread([this] { notice_loop(); });
  calls_.add_signal_listener([gate = gate_](const SignalReaction& reaction) {
    std::lock_guard lock(gate->mutex);
    if (gate->tree != nullptr) gate->tree->on_signal(reaction);
  });
}

DomainTree::~DomainTree() {
  {
    // Taking the gate's mutex waits for a signal being handled now; later ones find null and leave
    // the tree alone.
    std::lock_guard lock(gate_->mutex);
    gate_->tree = nullptr;
  }
  stop();
}

void DomainTree::end_fetches() {
  fetches_.stop();
  start_fetches_.stop();
}

void DomainTree::stop() {
  // Stopped before `mutex_` is taken, because a fetch that is just finishing needs that lock to
  // store its copy.
  fetches_.stop();
  start_fetches_.stop();
  {
    std::lock_guard lock(mutex_);
    // A mount calls this before the destructor does, so the second call ends here and the last
    // hand-over runs once.
    if (stopping_) return;
    stopping_ = true;
    session_ = nullptr;
  }
  changed_.notify_all();
  // Joined with the lock let go: both threads need it to see `stopping_` and finish.
  if (handoff_.joinable()) handoff_.join();
  if (noticer_.joinable()) noticer_.join();
  // What was not handed over yet goes now; what fails, and what the service does not show yet,
  // stays in the journal for the next start.
  hand_over_due(true);
  keep_written_files();
}

void DomainTree::set_session(fuse_session* session) {
  std::lock_guard lock(mutex_);
  // Once stopping, a session is no longer accepted, so no notification can go to one about to be
  // destroyed.
  session_ = stopping_ ? nullptr : session;
}

void DomainTree::set_mount_point(std::filesystem::path folder) {
  std::lock_guard lock(mutex_);
  mount_point_ = std::move(folder);
}

void DomainTree::log(std::string_view line) const {
  if (log_) log_(line);
}

// Only the owner's bits are ever set: a readable and writable folder shows 0700, a plain file with
// the same rights 0600. A folder counts as writable only if it also takes new entries.
struct stat DomainTree::attributes_of(const Node& node) const {
  struct stat st {};
  st.st_ino = node.ino;
  st.st_uid = uid_;
  st.st_gid = gid_;
  const bool readable = may(node, kAllowsReading);
  const bool writable = may(node, kAllowsWriting) && (node.flags & kUserWritable) != 0 &&
                        (!node.folder || takes_new_entries(node));
  mode_t mode = 0;
  if (readable) mode |= S_IRUSR;
  if (writable) mode |= S_IWUSR;
  if (node.folder) {
    // Searching a folder needs the execute bit, so it follows the right to read.
    st.st_mode = S_IFDIR | mode | (readable ? S_IXUSR : 0);
    st.st_nlink = 2;
  } else {
    st.st_mode = S_IFREG | mode | ((node.flags & kUserExecutable) != 0 ? S_IXUSR : 0);
    st.st_nlink = 1;
    std::int64_t size = node.size;
    // What was written is what the file holds, until the service shows it.
    if (node.buffer()) {
      // If fstat fails, the size stays the item's own.
      struct stat buffered {};
      if (::fstat(node.buffer()->fd, &buffered) == 0) size = buffered.st_size;
    }
    st.st_size = static_cast<off_t>(size);
    // Counted in units of 512 bytes, rounded up: 1000 bytes give 2 blocks.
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

// Call with the lock held: the kernel may forget the inode as soon as the reply is out, and
// `forget` must not run before the lookup is counted.
void DomainTree::reply_entry(fuse_req_t req, Node& node) {
  const fuse_entry_param entry = entry_of(node);
  // The lookup is counted only when the kernel received it.
  if (fuse_reply_entry(req, &entry) == 0) {
    ++node.lookups;
  } else {
    // The kernel will send no forget for an entry it did not receive, so a node nothing else uses
    // is let go here.
    nodes_.release_if_unused(node.ino);
  }
}

// Waits out a call marked by `with_node_under_way`, which wakes the waiters when it ends. `node`
// is null afterwards when the inode went away meanwhile.
void DomainTree::wait_settled(Lock& lock, Node*& node, fuse_ino_t ino) {
  while (node != nullptr && node->creating) {
    changed_.wait(lock);
    node = nodes_.find(ino);
  }
}

void DomainTree::init(fuse_conn_info* conn) {
  // Every listing carries its entries' attributes, so that `ls -l` asks nothing more.
  conn->want |= FUSE_CAP_READDIRPLUS;
  // With the automatic mode on, the kernel would choose plain listings for some reads.
  conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
  // An open with O_TRUNC arrives as one open, not a truncation followed by the open.
  if ((conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) != 0) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  if ((conn->capable & FUSE_CAP_SPLICE_WRITE) != 0) conn->want |= FUSE_CAP_SPLICE_WRITE;
  if ((conn->capable & FUSE_CAP_SPLICE_MOVE) != 0) conn->want |= FUSE_CAP_SPLICE_MOVE;
}

void DomainTree::forget(fuse_ino_t ino, std::uint64_t lookups) {
  std::lock_guard lock(mutex_);
  if (!nodes_.forget(ino, lookups) && !miscount_logged_) {
    miscount_logged_ = true;  // once: the kernel would repeat it for every such node
    log(fmt::format("the kernel forgot {} lookup(s) of inode {}, more than it was given", lookups,
                    ino));
  }
}

void DomainTree::getattr(fuse_req_t req, fuse_ino_t ino) {
  Lock lock(mutex_);
  Node* node = nodes_.find(ino);
  if (node == nullptr) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  // These nodes are answered from the table: what the mount itself knows of them is ahead of the
  // service, or the item was asked for less than `kAttributeReuse` ago.
  const bool current = ino == kRootInode || node->local != Node::Local::None || node->buffer() ||
                       node->detached || node->rename_held() ||
                       Clock::now() - node->refreshed_at < kAttributeReuse;
  if (!current) {
    // Copied, because the node may be gone or renamed to another identifier once the lock is
    // released.
    const std::string identifier(node->identifier());
    lock.unlock();
    auto item = calls_.item(identifier);
    lock.lock();
    node = nodes_.find(ino);
    if (node == nullptr) {
      fuse_reply_err(req, ENOENT);
      return;
    }
    if (!item && is_no_such_item(item.error()) && is_temporary_identifier(identifier)) {
      // Made here and since given the service's identifier: the node follows it.
      if (follows_replaced(lock, ino, identifier) && (node = nodes_.find(ino)) != nullptr) {
        const std::string rebound(node->identifier());
        lock.unlock();
        item = calls_.item(rebound);
        lock.lock();
      }
      // Looked up once more, as both the rebinding and the second call let the lock go.
      node = nodes_.find(ino);
      if (node == nullptr) {
        fuse_reply_err(req, ENOENT);
        return;
      }
    }
    if (!item) {
      fuse_reply_err(req, errno_for(item.error()));
      return;
    }
    // Another request may have bound the node to a different item during the call; the answer is
    // then not applied, and the node's present attributes are sent.
    if (node->identifier() == item->identifier) {
      nodes_.refresh(*node, *item);
      confirm_if_current(*node);
    }
  }
  const struct stat st = attributes_of(*node);
  fuse_reply_attr(req, &st, kAttrTimeoutSeconds);
}

// Only a size change has an effect. It goes into the write buffer, and is committed here or left
// to the writer's close.
void DomainTree::setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set,
                         fuse_file_info* fi) {
  Lock lock(mutex_);
  Node* node = nodes_.find(ino);
  wait_settled(lock, node, ino);
  if (node == nullptr || node->detached) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  if ((to_set & FUSE_SET_ATTR_SIZE) != 0) {
    if (node->folder) {
      fuse_reply_err(req, EISDIR);
      return;
    }
    if (!may(*node, kAllowsWriting)) {
      fuse_reply_err(req, EPERM);
      return;
    }
    // The kernel passes `fi` only for a truncation through an open file; its `fh` is the handle's
    // address.
    auto* handle = fi != nullptr ? reinterpret_cast<FileHandle*>(fi->fh) : nullptr;
    // A truncation by path, with no writer open: the contents change and go out at once.
    const bool by_path = (handle == nullptr || !handle->buffer) && node->writers == 0;
    // Cutting to 0 starts from an empty buffer and needs no fetch; cutting to 100 needs the old
    // contents first. The lock may be let go meanwhile, so `node` is passed by reference and can
    // change.
    if (const int failed = ensure_buffer(lock, ino, node, attr->st_size == 0, req)) {
      fuse_reply_err(req, failed);
      return;
    }
    std::shared_ptr<WriteBuffer> buffer =
        handle != nullptr && handle->buffer ? handle->buffer : node->buffer();
    if (::ftruncate(buffer->fd, attr->st_size) != 0) {
      fuse_reply_err(req, errno);
      return;
    }
    buffer->dirty = true;
    // Lets a hand-over already under way tell that the contents changed after it took them.
    ++buffer->generation;
    node->modified = static_cast<double>(::time(nullptr));
    note_write_back(*node);
    if (by_path) {
      // No close will follow to commit this change, so it must be in the journal before success is
      // reported.
      if (const int failed = commit_write(lock, ino)) {
        fuse_reply_err(req, failed);
        return;
      }
      finish_write(lock, ino);
    }
    // Committing lets the lock go while it hashes, so the earlier pointer is not used again.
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

void DomainTree::statfs(fuse_req_t req) {
  struct statvfs st {};
  st.f_bsize = 4096;
  st.f_frsize = 4096;
  // 2^32 blocks of 4096 bytes make 16 TiB, all shown as free, so programs that check for room
  // first go ahead.
  st.f_blocks = st.f_bfree = st.f_bavail = 1ULL << 32;
  st.f_files = st.f_ffree = st.f_favail = 1ULL << 32;
  st.f_namemax = 255;
  fuse_reply_statfs(req, &st);
}

}  // namespace kestro::platform::fileprovider::mount
