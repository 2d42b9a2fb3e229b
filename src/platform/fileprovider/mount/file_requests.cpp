// Opening, reading and writing files: read copies of the items' contents, and write buffers
// of the journal that hold what programs write until the extension has it.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/fileprovider/mount/domain_tree.h"
#include "platform/fileprovider/mount/errno_map.h"
#include "platform/fileprovider/mount/limits.h"
#include "platform/fileprovider/mount/requests.h"

namespace kestro::platform::fileprovider::mount {

namespace {

// The kernel interrupted a request that waits for contents (on a thread of the session).
void interrupt_wait(fuse_req_t, void* waiter) {
  static_cast<ContentFetches::Waiter*>(waiter)->interrupt();
}

}  // namespace

tl::expected<FetchedContents, int> DomainTree::fetch_for(fuse_req_t req,
                                                         const std::string& identifier,
                                                         ContentFetches& fetches) {
  ContentFetches::Waiter waiter(fetches);
  // Called at once when the interrupt came first; never with a lock of the tree held, since
  // libfuse calls it under the request's own lock.
  if (req != nullptr) fuse_req_interrupt_func(req, &interrupt_wait, &waiter);
  auto fetched = fetches.wait(identifier, waiter);
  if (req != nullptr) fuse_req_interrupt_func(req, nullptr, nullptr);
  if (!fetched) {
    log(fmt::format("the read of {} was interrupted", identifier));
    return tl::unexpected(EINTR);
  }
  if (!*fetched) {
    log(fmt::format("fetching {} failed: {}", identifier, describe(fetched->error())));
    return tl::unexpected(errno_for(fetched->error()));
  }
  return std::move(**fetched);
}

tl::expected<DomainTree::ReadCopy, int> DomainTree::open_copy(Lock& lock, fuse_ino_t ino,
                                                              bool* same_version, fuse_req_t req,
                                                              bool may_defer) {
  Node* node = nodes_.find(ino);
  if (node == nullptr || node->detached) return tl::unexpected(ENOENT);
  const std::string identifier(node->identifier());
  lock.unlock();
  // The item's current version decides whether a known copy still serves.
  auto item = calls_.item(identifier);
  lock.lock();
  if (!item) return tl::unexpected(errno_for(item.error()));
  std::optional<std::string> path = copies_.find(identifier, item->version.content);
  int fd = path ? ::open(path->c_str(), O_RDONLY | O_CLOEXEC) : -1;
  // A copy removed behind the mount's back (the extension's sweep of old files) is fetched again.
  if (path && fd < 0) copies_.drop(identifier);
  std::vector<std::uint8_t> version = item->version.content;
  if (fd < 0 && is_temporary_identifier(identifier)) {
    // Not on the service yet: there is nothing to fetch (its written bytes, when this mount
    // wrote it, are read from its buffer). An empty file reads as empty.
    if (item->document_size.value_or(0) != 0) {
      log(fmt::format("{} is not on the service yet: it cannot be read here", identifier));
      return tl::unexpected(EIO);
    }
    fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return tl::unexpected(EIO);
  }
  // Large enough that a look at its start should not download it whole.
  const bool deferred = fd < 0 && may_defer &&
                        static_cast<std::uint64_t>(std::max<std::int64_t>(
                            0, item->document_size.value_or(0))) > kStartBytes;
  if (fd < 0 && !deferred) {
    lock.unlock();
    auto fetched = fetch_for(req, identifier);
    lock.lock();
    if (!fetched) return tl::unexpected(fetched.error());
    fd = ::open(fetched->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      log(fmt::format("cannot open the contents of {}: {}", identifier, std::strerror(errno)));
      return tl::unexpected(EIO);
    }
    version = fetched->item.version.content;
    path = fetched->path.string();
    // The fetch put it among the copies already; again, as the newest.
    copies_.put(identifier, version, *path, true);
    item = fetched->item;
  }
  node = nodes_.find(ino);
  if (node == nullptr) {
    ::close(fd);
    return tl::unexpected(ENOENT);
  }
  // The kernel is to read the contents: the node keeps its version's bytes from now on.
  node->use_contents();
  if (node->identifier() == identifier) nodes_.refresh(*node, *item);
  if (same_version != nullptr) *same_version = node->kernel_version() == version;
  node->set_kernel_version(version);
  // No copy stands behind an empty file not yet on the service.
  return ReadCopy{
      fd,
      identifier,
      path.value_or(std::string()),
      deferred,
      std::move(version),
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, item->document_size.value_or(0)))};
}

int DomainTree::fill_with_contents(Lock& lock, fuse_ino_t ino, Node*& node, WriteBuffer& buffer,
                                   fuse_req_t req) {
  auto copy = open_copy(lock, ino, nullptr, req);
  node = nodes_.find(ino);
  if (!copy) return copy.error();
  const Status filled = fill_write_buffer(buffer, copy->fd);
  ::close(copy->fd);
  if (!filled) {
    log(filled.error().message());
    return EIO;
  }
  return 0;
}

int DomainTree::ensure_buffer(Lock& lock, fuse_ino_t ino, Node*& node, bool empty, fuse_req_t req) {
  if (node->buffer()) return 0;
  auto made = journal_->new_buffer();
  if (!made) {
    log(made.error().message());
    return EIO;
  }
  // The buffer starts as the file's current contents (an open without O_TRUNC, an append).
  if (!empty && node->local == Node::Local::None) {
    if (const int failed = fill_with_contents(lock, ino, node, **made, req)) return failed;
    if (node == nullptr || node->detached) return ENOENT;
    if (node->buffer()) return 0;  // another writer made one meanwhile: that one holds the file
  }
  node->writing().buffer = *made;
  note_write_back(*node);
  return 0;
}

int DomainTree::open_handle(Lock& lock, fuse_ino_t ino, fuse_file_info* fi, fuse_req_t req) {
  Node* node = nodes_.find(ino);
  wait_settled(lock, node, ino);
  if (node == nullptr || node->detached) return ENOENT;
  if (node->folder) return EISDIR;
  const bool writer = (fi->flags & O_ACCMODE) != O_RDONLY;
  const bool truncate = (fi->flags & O_TRUNC) != 0;
  auto handle = std::make_unique<FileHandle>();
  handle->writer = writer;
  if (writer) {
    if (node->local == Node::Local::None && !may(*node, kAllowsWriting)) return EACCES;
    if (const int failed = ensure_buffer(lock, ino, node, truncate, req)) return failed;
    handle->buffer = node->buffer();
    if (truncate) {
      if (::ftruncate(node->buffer()->fd, 0) != 0) return errno;
      node->buffer()->dirty = true;
      ++node->buffer()->generation;
    }
    fi->keep_cache = 1;
  } else if (node->buffer()) {
    // Written here and not yet shown by the service: read what was written.
    handle->buffer = node->buffer();
    fi->keep_cache = 1;
  } else {
    if (!may(*node, kAllowsReading)) {
      // What the node knows may be from before downloads were allowed (the first mirror's end
      // changes no item, so no signal tells of it): the item is asked once before the refusal.
      const std::string identifier(node->identifier());
      lock.unlock();
      auto item = calls_.item(identifier);
      lock.lock();
      node = nodes_.find(ino);
      if (node == nullptr || node->detached) return ENOENT;
      if (item && node->identifier() == identifier) nodes_.refresh(*node, *item);
      if (!may(*node, kAllowsReading)) return EACCES;
    }
    bool same_version = false;
    auto copy = open_copy(lock, ino, &same_version, req, true);
    if (!copy) return copy.error();
    node = nodes_.find(ino);
    if (node == nullptr) {
      ::close(copy->fd);
      return ENOENT;
    }
    handle->fd = copy->fd;
    // The copy stays while the file is open.
    if (!copy->path.empty()) copies_.hold(copy->identifier, copy->path);
    handle->copy_identifier = std::move(copy->identifier);
    handle->copy_path = std::move(copy->path);
    handle->deferred = copy->deferred;
    handle->version = std::move(copy->version);
    handle->size = copy->size;
    if (handle->deferred) {
      std::vector<FileHandle*>& others = deferred_handles_[handle->copy_identifier];
      // A whole fetch under way for another handle is this one's too.
      for (FileHandle* other : others)
        if (other->share && !handle->share) handle->share = other->share;
      others.push_back(handle.get());
    }
    if (handle->deferred) {
      // Its first bytes now, in one small fetch that an interrupt ends (start_reads.cpp).
      const int failed = open_start_copy(lock, req, *handle);
      node = nodes_.find(ino);
      if (failed != 0 || node == nullptr) {
        let_go_copies(*handle);
        forget_deferred(*handle);
        return failed != 0 ? failed : ENOENT;
      }
    }
    fi->keep_cache = same_version ? 1 : 0;
  }
  ++node->open_handles;
  if (writer) ++node->writers;
  // A reader's close has nothing to put on disk: the kernel skips the flush and its round trip.
  fi->noflush = writer ? 0 : 1;
  fi->fh = reinterpret_cast<std::uint64_t>(handle.release());
  return 0;
}

void DomainTree::open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Lock lock(mutex_);
  if (const int failed = open_handle(lock, ino, fi, req)) {
    fuse_reply_err(req, failed);
    return;
  }
  lock.unlock();
  if (fuse_reply_open(req, fi) != 0) release(nullptr, ino, fi);
}

void DomainTree::create(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_file_info* fi) {
  Lock lock(mutex_);
  if (const int refused = refusal_to_add(nodes_.find(parent))) {
    fuse_reply_err(req, refused);
    return;
  }
  if (!kernel_can_hold(name)) {
    fuse_reply_err(req, EINVAL);
    return;
  }
  // The kernel asks to create a name it has no entry for; the folder may hold it already.
  auto existing = resolve_child(lock, parent, name);
  if (!existing && existing.error() != ENOENT) {
    fuse_reply_err(req, existing.error());
    return;
  }
  if (existing) {
    Node* node = *existing;
    const fuse_ino_t ino = node->ino;
    int failed = (fi->flags & O_EXCL) != 0 ? EEXIST : node->folder ? EISDIR : 0;
    if (failed == 0) failed = open_handle(lock, ino, fi, req);
    node = nodes_.find(ino);
    if (failed != 0 || node == nullptr) {
      if (node != nullptr) nodes_.release_if_unused(ino);
      fuse_reply_err(req, failed != 0 ? failed : ENOENT);
      return;
    }
    const fuse_entry_param entry = entry_of(*node);
    ++node->lookups;
    lock.unlock();
    if (fuse_reply_create(req, &entry, fi) != 0) {
      forget(ino, 1);
      release(nullptr, ino, fi);
    }
    return;
  }
  // A new file: under a name the service takes (an existing item's name opens as it is).
  if (const int refused = refusal_of_name(name)) {
    fuse_reply_err(req, refused);
    return;
  }
  Node* folder = nodes_.find(parent);
  if (folder == nullptr || folder->detached) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  auto made = journal_->new_buffer();
  if (!made) {
    log(made.error().message());
    fuse_reply_err(req, EIO);
    return;
  }
  (*made)->dirty = true;
  Node& node = nodes_.put_local(parent, name);
  node.writing().buffer = *made;
  node.open_handles = 1;
  node.writers = 1;
  auto handle = std::make_unique<FileHandle>();
  handle->buffer = node.buffer();
  handle->writer = true;
  fi->fh = reinterpret_cast<std::uint64_t>(handle.release());
  fi->keep_cache = 1;
  const fuse_entry_param entry = entry_of(node);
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
  if (handle->deferred) {
    read_deferred(req, size, offset, *handle);
    return;
  }
  fuse_bufvec data{};
  data.count = 1;
  data.buf[0].size = size;
  data.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  data.buf[0].fd = handle->buffer ? handle->buffer->fd : handle->fd;
  data.buf[0].pos = offset;
  fuse_reply_data(req, &data, FUSE_BUF_SPLICE_MOVE);
}

void DomainTree::write(fuse_req_t req, fuse_ino_t ino, const char* data, std::size_t size,
                       off_t offset, fuse_file_info* fi) {
  auto* handle = reinterpret_cast<FileHandle*>(fi->fh);
  if (!handle->buffer) {
    fuse_reply_err(req, EBADF);
    return;
  }
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = ::pwrite(handle->buffer->fd, data + written, size - written,
                               offset + static_cast<off_t>(written));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      std::lock_guard lock(mutex_);
      handle->failed = true;
      fuse_reply_err(req, error);
      return;
    }
    written += static_cast<std::size_t>(n);
  }
  {
    std::lock_guard lock(mutex_);
    handle->buffer->dirty = true;
    ++handle->buffer->generation;
    if (Node* node = nodes_.find(ino)) {
      node->modified = static_cast<double>(::time(nullptr));
    }
  }
  fuse_reply_write(req, written);
}

void DomainTree::flush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  auto* handle = reinterpret_cast<FileHandle*>(fi->fh);
  int error = 0;
  Lock lock(mutex_);
  Node* node = nodes_.find(ino);
  // Every writer's close puts what it wrote on disk, so that its close() = 0 holds; the last
  // writer's close sends it on.
  if (node != nullptr && !node->detached && handle->writer && handle->buffer &&
      handle->buffer == node->buffer() && handle->buffer->dirty) {
    // A writer whose write failed is told so at its close, and what it wrote is not committed.
    error = handle->failed ? EIO : commit_write(lock, ino);
    if (error != 0) handle->failed = true;
    node = nodes_.find(ino);
    if (node != nullptr && node->writers == 1) {
      if (error == 0) {
        finish_write(lock, ino);
      } else {
        // A new file nothing was kept of is not listed.
        drop_unkept(lock, *node);
      }
    }
  }
  lock.unlock();
  fuse_reply_err(req, error);
}

void DomainTree::drop_unkept(Lock& lock, Node& node) {
  if (node.local != Node::Local::Pending || !node.buffer()) return;
  // A record of the file in the journal is what an earlier close kept: it stays.
  if (journal_->has_record(node.buffer()->key)) return;
  log(fmt::format("{} was not kept at its close: it goes", node.name()));
  // The kernel lets its entry go before the close is answered, so that no one finds it after.
  pending_notices_.push_back({Notice{true, node.parent, std::string(node.name()), 0}});
  nodes_.detach(node);
  const std::uint64_t ticket = ++queued_;
  changed_.notify_all();
  changed_.wait_for(lock, kUnkeptDropWait, [&] { return noticed_ >= ticket || stopping_; });
}

void DomainTree::fsync(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  auto* handle = reinterpret_cast<FileHandle*>(fi->fh);
  if (handle->writer && handle->buffer) {
    Lock lock(mutex_);
    Node* node = nodes_.find(ino);
    const int error = node != nullptr && !node->detached && node->buffer() == handle->buffer
                          ? commit_write(lock, ino)
                          : (::fdatasync(handle->buffer->fd) == 0 ? 0 : errno);
    lock.unlock();
    fuse_reply_err(req, error);
    return;
  }
  fuse_reply_err(req, 0);
}

void DomainTree::release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  std::unique_ptr<FileHandle> handle(reinterpret_cast<FileHandle*>(fi->fh));
  Lock lock(mutex_);
  let_go_copies(*handle);
  // The last reader's leaving cancels the fetch it follows: with no lock held (below).
  std::shared_ptr<ContentFetches::Share> share = forget_deferred(*handle);
  Node* node = nodes_.find(ino);
  if (node != nullptr) {
    if (node->open_handles > 0) --node->open_handles;
    if (handle->writer && node->writers > 0) --node->writers;
    // The last writer's flush may have come while another writer was still open.
    // (What a mapping wrote after the close is committed here; a writer whose write or close
    // failed commits nothing.)
    if (handle->writer && node->writers == 0 && node->buffer() && node->buffer()->dirty &&
        !node->detached && !handle->failed) {
      if (commit_write(lock, ino) == 0) finish_write(lock, ino);
      node = nodes_.find(ino);
    }
    // A buffer opened for writing and never written is only a copy of the service's file.
    if (node != nullptr && node->writers == 0 && node->buffer() && !node->buffer()->dirty &&
        !node->write_back().recorded && node->local == Node::Local::None && !node->creating)
      node->drop_buffer();
    if (node != nullptr) nodes_.release_if_unused(ino);
  }
  handle.reset();
  lock.unlock();
  share.reset();
  if (req != nullptr) fuse_reply_err(req, 0);
}

}  // namespace kestro::platform::fileprovider::mount
