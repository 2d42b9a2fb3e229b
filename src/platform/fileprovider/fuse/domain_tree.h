// The domain's tree as the kernel's FUSE requests see it: every request becomes the
// extension's own calls through `ExtensionCalls`, in this process, as the system's would.
//
//   lookup, getattr, opendir/readdirplus   item and enumerate_items (names, sizes, dates and
//                                          kinds from the items; capabilities give the mode
//                                          bits and what is refused with EPERM)
//   open/read                              fetch_contents on the first open of a version;
//                                          later opens read the local copy
//   create, write, last close              a new file is buffered and created (create_item
//                                          with its contents) once no one has written it for
//                                          `kCreationHold`; an existing file is sent with
//                                          modify_item at its last close
//   mkdir / rename / unlink, rmdir         create_item (a folder) / modify_item / delete_item
//
// A new file renamed over an existing one before it was created (an editor's save through a
// temporary name) becomes one modification of the existing file's contents, under its own
// name. A file the extension excludes from sync stays a file of the mount alone. Written data
// is buffered in temporary files of `temp_dir`, never in memory.
//
// Signals of the main application reach the tree through the host's signal listener: the
// changed items' cached entries and attributes (and, for new contents, cached pages) are
// invalidated in the kernel from a worker thread of the tree; the signal's answer waits for
// that (at most a few seconds). A whole new enumeration (the anchor had expired) names what is
// there but not what went away, so every entry it does not name is dropped as well.
//
// Caching: the kernel keeps entries and attributes for a few seconds (the timeouts below) and
// a file's pages while its content version stays; it keeps no listing, so every opendir lists
// the folder through the extension again. What changes through the mount the kernel updates
// itself; what changes on the service reaches it through the signals. A folder's node keeps
// its children's inodes in the order of its last listing, which the next listing checks
// before it looks an item up by identifier.
//
// Threads: the request handlers run on the session's worker threads; one lock guards the
// tree's tables and is never held across a call of the extension or a kernel notification.
#pragma once

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/fileprovider/extension_calls.h"
#include "platform/fileprovider/fuse/local_copies.h"
#include "platform/fileprovider/fuse/node_table.h"

namespace kestro::platform::fileprovider::mount {

inline constexpr std::chrono::milliseconds kCreationHold{500};
inline constexpr double kEntryTimeoutSeconds = 5.0;
inline constexpr double kAttrTimeoutSeconds = 5.0;

class DomainTree {
 public:
  DomainTree(ExtensionCalls& calls, std::filesystem::path temp_dir);
  ~DomainTree();  // stops the workers (creating what is still pending first)

  static const fuse_lowlevel_ops& operations();

  // The session the kernel notifications go to; null stops them (before it is destroyed).
  void set_session(fuse_session* session);
  // Creates every pending file now and stops the workers.
  void stop();

  // Request handlers (the operation table's entries call these).
  void init(fuse_conn_info* conn);
  void lookup(fuse_req_t req, fuse_ino_t parent, const char* name);
  void forget(fuse_ino_t ino, std::uint64_t lookups);
  void getattr(fuse_req_t req, fuse_ino_t ino);
  void setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info* fi);
  void opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  void readdir(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t offset, fuse_file_info* fi,
               bool plus);
  void releasedir(fuse_req_t req, fuse_file_info* fi);
  void open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  void create(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_file_info* fi);
  void read(fuse_req_t req, std::size_t size, off_t offset, fuse_file_info* fi);
  void write(fuse_req_t req, fuse_ino_t ino, const char* data, std::size_t size, off_t offset,
             fuse_file_info* fi);
  void flush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  void fsync(fuse_req_t req, fuse_file_info* fi);
  void release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  void mkdir(fuse_req_t req, fuse_ino_t parent, const char* name);
  void unlink(fuse_req_t req, fuse_ino_t parent, const char* name, bool folder);
  void rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t new_parent,
              const char* new_name, unsigned int flags);
  void statfs(fuse_req_t req);

 private:
  struct Listing {
    std::chrono::steady_clock::time_point at;
    std::vector<ItemProperties> items;  // never changed once the names below point into it
    std::unordered_map<std::string_view, std::size_t> by_name;
  };
  struct DirHandle;
  struct FileHandle;
  struct Notice {
    bool entry = false;  // an entry (parent, name) or an inode (ino, offset)
    fuse_ino_t ino = 0;
    std::string name;
    off_t offset = 0;
  };

  using Lock = std::unique_lock<std::mutex>;

  HostAnswer<std::shared_ptr<const Listing>> list(const std::string& container);
  std::shared_ptr<const Listing> recent_listing(const std::string& container);
  // The child's node (made with no lookup when the listing has it), or an errno.
  tl::expected<Node*, int> resolve_child(Lock& lock, fuse_ino_t parent, const std::string& name);
  fuse_entry_param entry_of(const Node& node) const;
  struct stat attributes_of(const Node& node) const;
  void reply_entry(fuse_req_t req, Node& node);
  void wait_settled(Lock& lock, Node*& node, fuse_ino_t ino);
  // Opens a read copy of the item at its current version; an fd or an errno.
  tl::expected<int, int> open_copy(Lock& lock, fuse_ino_t ino, bool* same_version);
  // Fills `buffer` with the file's current contents, fetched first when no local copy of its
  // version exists; 0 or the errno to answer. `node` is looked up again: the fetch lets the
  // lock go.
  int fill_with_contents(Lock& lock, fuse_ino_t ino, Node*& node, WriteBuffer& buffer);
  // Sends a remote file's buffer with modify_item; 0 or an errno.
  int send_contents(Lock& lock, fuse_ino_t ino);
  void settle(Node& node);
  // Takes a container's listing out of the kept ones; the caller lets go of it after the lock
  // (freeing a large listing under the lock would hold up every request).
  std::shared_ptr<const Listing> forget_listing(const std::string& container);

  void create_pending();
  void creation_loop();
  void on_signal(const SignalReaction& reaction);
  void notice_loop();
  void notify(std::vector<Notice> notices);

  // The host keeps its listeners for its life; the tree's listener reaches the tree only
  // while it exists.
  struct ListenerGate {
    std::mutex mutex;
    DomainTree* tree = nullptr;
  };

  ExtensionCalls& calls_;
  std::shared_ptr<ListenerGate> gate_ = std::make_shared<ListenerGate>();
  std::filesystem::path temp_dir_;
  const uid_t uid_;
  const gid_t gid_;

  std::mutex mutex_;
  std::condition_variable changed_;
  NodeTable nodes_;
  LocalCopies copies_;
  std::unordered_map<std::string, std::shared_ptr<const Listing>> listings_;
  std::size_t listed_items_ = 0;
  fuse_session* session_ = nullptr;
  bool stopping_ = false;
  std::deque<SignalReaction> reactions_;
  std::uint64_t queued_ = 0;
  std::uint64_t noticed_ = 0;
  std::thread creator_;
  std::thread noticer_;
};

}  // namespace kestro::platform::fileprovider::mount
