// What the request handlers of the tree share: the open handles and the checks made before
// the extension is asked. Internal to the mount's sources.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fileprovider/mount/domain_tree.h"

namespace kestro::platform::fileprovider::mount {

using Clock = std::chrono::steady_clock;

inline bool may(const Node& node, std::uint64_t capability) {
  return (node.capabilities & capability) != 0;
}

// What a request on `node` is answered before the extension is asked, 0 to go on: ENOENT for
// a node the tree let go, ENOTDIR for a file where a folder is needed, EPERM without the
// capability.
inline int refusal(const Node* node, std::uint64_t capability, bool needs_folder = false) {
  if (node == nullptr || node->detached) return ENOENT;
  if (needs_folder && !node->folder) return ENOTDIR;
  if (!may(*node, capability)) return EPERM;
  return 0;
}

// Whether the folder holds only what the service makes: the organisations' folders hold their
// workspaces and "Shared with me" the shares, as the root holds both. Their items say they take
// sub-items, as every folder's does, but the extension creates nothing in them and moves nothing
// there; what was made there would be accepted and never kept.
inline bool holds_service_containers_only(const Node& folder) {
  const std::string_view identifier = folder.identifier();
  return folder.ino == kRootInode || identifier.starts_with("org:") || identifier == "shares";
}

// Whether entries can be added to the folder (a new file or folder, a rename into it).
inline bool takes_new_entries(const Node& folder) {
  return folder.folder && may(folder, kAllowsWriting) && !holds_service_containers_only(folder);
}

// The same for adding an entry to a folder: a folder that takes none answers EACCES, as a
// folder without write permission does.
inline int refusal_to_add(const Node* folder) {
  if (folder == nullptr || folder->detached) return ENOENT;
  if (!folder->folder) return ENOTDIR;
  return takes_new_entries(*folder) ? 0 : EACCES;
}

// Whether the kernel can show a name as one entry of a folder.
inline bool kernel_can_hold(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= 255 &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// What a new name (of a new file or folder, or a rename's) is answered before anything is made,
// 0 to go on: EINVAL for a name the kernel cannot hold, and for one the service refuses, which
// would be accepted here and then never reach it: a name holding a control character (a
// newline, a tab, U+0000 to U+001F, U+007F), and a name of blanks alone.
inline int refusal_of_name(std::string_view name) {
  if (!kernel_can_hold(name)) return EINVAL;
  bool blank = true;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return EINVAL;
    if (c != ' ') blank = false;
  }
  return blank ? EINVAL : 0;
}

// A listing as opendir saw it: ".", "..", the extension's items, then the files of the mount
// alone in the folder.
struct DomainTree::DirHandle {
  fuse_ino_t folder = 0;
  std::shared_ptr<const Listing> listing;
  std::vector<std::pair<std::string, fuse_ino_t>> locals;

  std::size_t size() const { return 2 + listing->size() + locals.size(); }
};

struct DomainTree::FileHandle {
  int fd = -1;  // the read copy (none when the handle reads and writes the buffer)
  // The read copy's item and file, held among the copies while the handle is open.
  std::string copy_identifier;
  std::string copy_path;
  // A reader whose fetch waits for its first read (open_copy): the version it opened, and once
  // a read within the first bytes came, their copy (held among the start copies), how many
  // bytes it holds and its file. `fd` is set once a read needed the whole file. All of these
  // change under the tree's lock; `deferred` never does after the open.
  bool deferred = false;
  std::vector<std::uint8_t> version;
  int start_fd = -1;
  std::uint64_t start_length = 0;
  std::string start_path;
  // Past the first bytes, until the whole copy is there: the reader's share of the whole
  // fetch (from its first read past them to the release, or to the fetch's end), the fetch's
  // partial file open (its bytes stay readable when it is renamed or removed) and how many of
  // its bytes had arrived when last looked. The file's size at the open.
  std::shared_ptr<ContentFetches::Share> share;
  int partial_fd = -1;
  std::uint64_t partial_bytes = 0;
  std::uint64_t size = 0;
  std::shared_ptr<WriteBuffer> buffer;
  bool writer = false;
  // A write of this handle failed, or its close did: what it wrote is never committed.
  bool failed = false;
  ~FileHandle() {
    if (fd >= 0) ::close(fd);
    if (start_fd >= 0) ::close(start_fd);
    if (partial_fd >= 0) ::close(partial_fd);
  }
};

}  // namespace kestro::platform::fileprovider::mount
