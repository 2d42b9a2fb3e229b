// The operation table: the kernel's requests to the tree's handlers, and the answers for what
// the mount does not do (domain_tree.h, "Limits").
#include <cerrno>

#include "platform/fileprovider/mount/domain_tree.h"

namespace kestro::platform::fileprovider::mount {

namespace {

// Gives libfuse plain function pointers that lead into one mount's tree. A lambda without captures
// is what converts to such a pointer, so none can hold the tree; each request finds it through the
// session's user data, which must therefore be the `DomainTree` itself. Supported requests go on
// to the tree with the request, which its handler then has to answer, while forgets and refused
// requests are answered right here. The table holds no mount's state.
DomainTree& tree_of(fuse_req_t req) { return *static_cast<DomainTree*>(fuse_req_userdata(req)); }

fuse_lowlevel_ops make_operations() {
  // Zeroed first, so that an operation not set below is a null pointer, which libfuse handles
  // itself (for most requests with ENOSYS), rather than a wild one.
  fuse_lowlevel_ops ops{};
  // No request exists yet at this point, so the tree comes straight from the user data and not
  // through `tree_of`.
  ops.init = [](void* data, fuse_conn_info* conn) { static_cast<DomainTree*>(data)->init(conn); };
  ops.lookup = [](fuse_req_t req, fuse_ino_t parent, const char* name) {
    tree_of(req).lookup(req, parent, name);
  };
  // The kernel waits for no answer to a forget, but `fuse_reply_none` must still be called, as it
  // frees the request. It comes last because `tree_of` reads `req`.
  ops.forget = [](fuse_req_t req, fuse_ino_t ino, std::uint64_t lookups) {
    tree_of(req).forget(ino, lookups);
    fuse_reply_none(req);
  };
  // One request carries the whole batch: with a count of 3 the tree forgets three times, and the
  // request is freed once, after the loop.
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
  ops.create = [](fuse_req_t req, fuse_ino_t parent, const char* name, mode_t, fuse_file_info* fi) {
    tree_of(req).create(req, parent, name, fi);
  };
  // The inode is dropped here, so the handler knows the file by `fi` alone.
  ops.read = [](fuse_req_t req, fuse_ino_t, std::size_t size, off_t off, fuse_file_info* fi) {
    tree_of(req).read(req, size, off, fi);
  };
  ops.write = [](fuse_req_t req, fuse_ino_t ino, const char* data, std::size_t size, off_t off,
                 fuse_file_info* fi) { tree_of(req).write(req, ino, data, size, off, fi); };
  ops.flush = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    tree_of(req).flush(req, ino, fi);
  };
  // The ignored int is the datasync flag: fdatasync gets the same full handling as fsync.
  ops.fsync = [](fuse_req_t req, fuse_ino_t ino, int, fuse_file_info* fi) {
    tree_of(req).fsync(req, ino, fi);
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
  // Shares the handler with `unlink`; `true` tells it that the kernel asked for a folder.
  ops.rmdir = [](fuse_req_t req, fuse_ino_t parent, const char* name) {
    tree_of(req).unlink(req, parent, name, true);
  };
  ops.rename = [](fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t new_parent,
                  const char* new_name, unsigned int flags) {
    tree_of(req).rename(req, parent, name, new_parent, new_name, flags);
  };
  ops.statfs = [](fuse_req_t req, fuse_ino_t) { tree_of(req).statfs(req); };
  // Neither links nor special files: the service holds folders and files alone.
  ops.link = [](fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) {
    fuse_reply_err(req, EPERM);
  };
  ops.symlink = [](fuse_req_t req, const char*, fuse_ino_t, const char*) {
    fuse_reply_err(req, EPERM);
  };
  // This refuses regular files too, so mknod(2) makes none; new files come through `create`.
  ops.mknod = [](fuse_req_t req, fuse_ino_t, const char*, mode_t, dev_t) {
    fuse_reply_err(req, EPERM);
  };
  ops.setxattr = [](fuse_req_t req, fuse_ino_t, const char*, const char*, std::size_t, int) {
    fuse_reply_err(req, ENOTSUP);
  };
  ops.getxattr = [](fuse_req_t req, fuse_ino_t, const char*, std::size_t) {
    fuse_reply_err(req, ENOTSUP);
  };
  ops.listxattr = [](fuse_req_t req, fuse_ino_t, std::size_t) { fuse_reply_err(req, ENOTSUP); };
  ops.removexattr = [](fuse_req_t req, fuse_ino_t, const char*) { fuse_reply_err(req, ENOTSUP); };
  return ops;
}

}  // namespace

const fuse_lowlevel_ops& DomainTree::operations() {
  // Built on the first call, which C++ makes safe between threads, and then shared for the
  // program's life.
  static const fuse_lowlevel_ops ops = make_operations();
  return ops;
}

}  // namespace kestro::platform::fileprovider::mount
