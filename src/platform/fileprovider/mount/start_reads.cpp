// Reads of a large file with no copy here at its open (open_copy): its open fetches only the
// file's first bytes, in one small ranged fetch, so that a program that reads no further (a
// file manager sniffing its type, a thumbnailer reading a header) costs no download of the
// whole file; the first read past them fetches the whole file, whose copy then serves every
// later read of the handle. Readers of one file share each of the two fetches. The first bytes
// are fetched in the open, where an interrupt of the program ends the wait and cancels the
// fetch; the kernel sends most reads in the background, where it interrupts nothing.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fileprovider/mount/domain_tree.h"
#include "platform/fileprovider/mount/limits.h"
#include "platform/fileprovider/mount/requests.h"

namespace kestro::platform::fileprovider::mount {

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

int DomainTree::open_whole_copy(Lock& lock, fuse_req_t req, FileHandle& handle) {
  const std::string identifier = handle.copy_identifier;
  if (auto path = copies_.find(identifier, handle.version)) {
    if (take_whole_copy(handle, *path)) return 0;
    copies_.drop(identifier);  // removed behind the mount's back: fetched again
  }
  lock.unlock();
  auto fetched = fetch_for(req, identifier);
  lock.lock();
  if (!fetched) return fetched.error();
  if (handle.fd >= 0) return 0;  // another read of the handle took it meanwhile
  if (fetched->item.version.content != handle.version) {
    // The bytes already read are of the version opened: none of another may follow them.
    log(fmt::format("{} changed on the service while it was read", identifier));
    return EIO;
  }
  if (!take_whole_copy(handle, fetched->path.string())) {
    log(fmt::format("cannot open the contents of {}: {}", identifier, std::strerror(errno)));
    return EIO;
  }
  return 0;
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

void DomainTree::read_deferred(fuse_req_t req, std::size_t size, off_t offset, FileHandle& handle) {
  const std::uint64_t end = static_cast<std::uint64_t>(offset) + size;
  Lock lock(mutex_);
  int failed = 0;
  if (handle.fd < 0 && handle.start_fd < 0 && end <= kStartBytes)
    failed = open_start_copy(lock, req, handle);
  if (failed == 0 && handle.fd < 0 && (handle.start_fd < 0 || end > handle.start_length))
    failed = open_whole_copy(lock, req, handle);
  // Both stay open until the release, which comes after the handle's last read.
  const int fd = handle.fd >= 0 ? handle.fd : handle.start_fd;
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
