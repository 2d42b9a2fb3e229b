// Reads of a large file with no copy here at its open (open_copy): its open fetches only the
// file's first bytes, in one small ranged fetch, so that a program that reads no further (a
// file manager sniffing its type, a thumbnailer reading a header) costs no download of the
// whole file; the first read past them fetches the whole file, whose copy then serves every
// later read of the handle. Readers of one file share each of the two fetches. The first bytes
// are fetched in the open, where an interrupt of the program ends the wait and cancels the
// fetch.
//
// The kernel sends most reads in the background (its read-ahead), where it interrupts nothing,
// and a killed program's file is released only once they are answered. So a read past the
// first bytes waits only for its own bytes: the download's partial file is read as its ranges
// arrive (the extension's progress tells how many of its bytes are there, written in order), a
// killed reader's reads are answered within a range, and its release, the last of the file's
// readers, cancels the download. A handle holds its share of the fetch from its first read past
// the first bytes to its release, so that the fetch goes on between its reads. Only the
// finished download becomes the file's copy.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/fileprovider/mount/domain_tree.h"
#include "platform/fileprovider/mount/errno_map.h"
#include "platform/fileprovider/mount/limits.h"
#include "platform/fileprovider/mount/requests.h"

namespace kestro::platform::fileprovider::mount {

namespace {

// The kernel interrupted a read that follows a fetch (on a thread of the session).
void interrupt_follow(fuse_req_t, void* waiter) {
  static_cast<ContentFetches::Waiter*>(waiter)->interrupt();
}

}  // namespace

std::shared_ptr<ContentFetches::Share> DomainTree::forget_deferred(FileHandle& handle) {
  if (handle.deferred) {
    if (auto found = deferred_handles_.find(handle.copy_identifier);
        found != deferred_handles_.end()) {
      std::erase(found->second, &handle);
      if (found->second.empty()) deferred_handles_.erase(found);
    }
  }
  return std::move(handle.share);
}

void DomainTree::let_go_copies(FileHandle& handle) {
  if (!handle.copy_path.empty()) copies_.let_go(handle.copy_identifier, handle.copy_path);
  if (!handle.start_path.empty()) start_copies_.let_go(handle.copy_identifier, handle.start_path);
  handle.copy_path.clear();
  handle.start_path.clear();
}

bool DomainTree::take_whole_copy(FileHandle& handle, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  handle.fd = fd;
  handle.copy_path = path;
  copies_.hold(handle.copy_identifier, path);
  return true;
}

int DomainTree::open_start_copy(Lock& lock, fuse_req_t req, FileHandle& handle) {
  const std::string identifier = handle.copy_identifier;
  if (auto path = copies_.find(identifier, handle.version); path && take_whole_copy(handle, *path))
    return 0;
  const auto take_start = [&](const std::string& path, std::uint64_t length) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    handle.start_fd = fd;
    handle.start_path = path;
    handle.start_length = length;
    start_copies_.hold(identifier, path);
    return true;
  };
  if (auto path = start_copies_.find(identifier, handle.version)) {
    struct stat status {};
    if (::stat(path->c_str(), &status) == 0 &&
        take_start(*path, static_cast<std::uint64_t>(status.st_size)))
      return 0;
    start_copies_.drop(identifier);
  }
  lock.unlock();
  auto fetched = fetch_for(req, identifier, start_fetches_);
  lock.lock();
  if (!fetched) return fetched.error();
  if (handle.fd >= 0 || handle.start_fd >= 0) return 0;  // another read got there first
  if (fetched->item.version.content != handle.version) {
    log(fmt::format("{} changed on the service while it was read", identifier));
    return EIO;
  }
  const std::string path = fetched->path.string();
  // A copy evicted before it could be opened leaves the read to the whole fetch.
  if (fetched->start_only)
    (void)take_start(path, *fetched->start_only);
  else
    (void)take_whole_copy(handle, path);
  return 0;
}

tl::expected<int, int> DomainTree::follow_whole_copy(Lock& lock, fuse_req_t req, FileHandle& handle,
                                                     std::uint64_t bytes) {
  const std::string identifier = handle.copy_identifier;
  for (;;) {
    if (handle.fd >= 0) return handle.fd;
    // What arrived before serves without a wait.
    if (handle.partial_fd >= 0 && bytes <= handle.partial_bytes) return handle.partial_fd;
    if (!handle.share) {
      if (auto path = copies_.find(identifier, handle.version)) {
        if (take_whole_copy(handle, *path)) return handle.fd;
        copies_.drop(identifier);  // removed behind the mount's back: fetched again
      }
    }
    lock.unlock();
    // A share taken here lasts until the release (or the fetch's end), so that the fetch goes
    // on between the reads; the release of the last reader cancels it.
    std::shared_ptr<ContentFetches::Share> taken;
    if (!handle.share) taken = fetches_.share(identifier);
    lock.lock();
    if (taken && !handle.share) {
      for (FileHandle* other : deferred_handles_[identifier])
        if (!other->share) other->share = taken;
      handle.share = taken;
    }
    // This read's own reference: another read of the handle may let the handle's go.
    std::shared_ptr<ContentFetches::Share> share = handle.share;
    lock.unlock();
    taken.reset();  // another read of the handle took one meanwhile
    ContentFetches::Waiter waiter(fetches_);
    if (req != nullptr) fuse_req_interrupt_func(req, &interrupt_follow, &waiter);
    auto arrival = fetches_.wait_for(*share, bytes, waiter);
    if (req != nullptr) fuse_req_interrupt_func(req, nullptr, nullptr);
    share.reset();  // not the last: the handle holds it, or its fetch ended
    lock.lock();
    if (!arrival) {
      log(fmt::format("the read of {} was interrupted", identifier));
      return tl::unexpected(EINTR);
    }
    if (handle.fd >= 0) return handle.fd;  // another read of the handle took the copy
    if (arrival->answer && !*arrival->answer) {
      log(fmt::format("fetching {} failed: {}", identifier, describe(arrival->answer->error())));
      // The next read past the first bytes fetches anew (the share of an ended fetch cancels
      // nothing).
      handle.share.reset();
      return tl::unexpected(errno_for(arrival->answer->error()));
    }
    const ItemProperties& item = arrival->answer ? (*arrival->answer)->item : arrival->so_far.item;
    if (item.version.content != handle.version) {
      // The bytes already read are of the version opened: none of another may follow them.
      log(fmt::format("{} changed on the service while it was read", identifier));
      return tl::unexpected(EIO);
    }
    if (arrival->answer) {
      if (!take_whole_copy(handle, (*arrival->answer)->path.string())) {
        log(fmt::format("cannot open the contents of {}: {}", identifier, std::strerror(errno)));
        return tl::unexpected(EIO);
      }
      handle.share.reset();
      return handle.fd;
    }
    if (handle.partial_fd < 0) {
      const int fd = ::open(arrival->so_far.file.c_str(), O_RDONLY | O_CLOEXEC);
      // Renamed as the fetch ended, or removed as it failed: its answer tells which.
      if (fd < 0) {
        bytes = UINT64_MAX;
        continue;
      }
      handle.partial_fd = fd;
    }
    handle.partial_bytes = std::max(handle.partial_bytes, arrival->so_far.bytes);
  }
}

void DomainTree::read_deferred(fuse_req_t req, std::size_t size, off_t offset, FileHandle& handle) {
  const std::uint64_t end = static_cast<std::uint64_t>(offset) + size;
  Lock lock(mutex_);
  int failed = 0;
  if (handle.fd < 0 && handle.start_fd < 0 && end <= kStartBytes)
    failed = open_start_copy(lock, req, handle);
  // Every fd stays open until the release, which comes after the handle's last read.
  int fd = handle.fd >= 0 ? handle.fd : handle.start_fd;
  if (failed == 0 && handle.fd < 0 && (handle.start_fd < 0 || end > handle.start_length)) {
    // A read of a partial file never passes what arrived: up to the read's end, or the file's.
    auto followed = follow_whole_copy(lock, req, handle, std::min(end, handle.size));
    if (followed)
      fd = *followed;
    else
      failed = followed.error();
  }
  lock.unlock();
  if (failed != 0) {
    fuse_reply_err(req, failed);
    return;
  }
  fuse_bufvec data{};
  data.count = 1;
  data.buf[0].size = size;
  data.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  data.buf[0].fd = fd;
  data.buf[0].pos = offset;
  fuse_reply_data(req, &data, FUSE_BUF_SPLICE_MOVE);
}

}  // namespace kestro::platform::fileprovider::mount
