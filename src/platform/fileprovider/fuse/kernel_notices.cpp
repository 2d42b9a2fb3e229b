// Kernel notices: what the main application's signals changed is dropped from the kernel's
// entries, attributes and pages, so that the next request asks the tree again.
#include <cerrno>
#include <unordered_set>

#include "platform/fileprovider/fuse/domain_tree.h"
#include "platform/fileprovider/fuse/kernel_names.h"
#include "platform/fileprovider/fuse/requests.h"

namespace kestro::platform::fileprovider::mount {

namespace {

// A signal waits at most this long for its notifications to reach the kernel.
constexpr std::chrono::seconds kNoticeWait{5};

}  // namespace

void DomainTree::on_signal(const SignalReaction& reaction) {
  if (reaction.error) return;
  // The signal is answered once the kernel has dropped what changed (or after a bounded
  // wait), so that a listing made after the signal shows the change.
  Lock lock(mutex_);
  if (stopping_) return;
  reactions_.push_back(reaction);
  const std::uint64_t ticket = ++queued_;
  changed_.notify_all();
  changed_.wait_for(lock, kNoticeWait, [&] { return noticed_ >= ticket || stopping_; });
}

void DomainTree::notice_loop() {
  Lock lock(mutex_);
  while (!stopping_) {
    if (reactions_.empty()) {
      changed_.wait(lock);
      continue;
    }
    SignalReaction reaction = std::move(reactions_.front());
    reactions_.pop_front();
    std::vector<Notice> notices;
    std::vector<std::shared_ptr<const Listing>> dropped;  // freed after the lock
    dropped.push_back(forget_listing(reaction.container));
    if (Node* container = nodes_.find_identifier(reaction.container))
      notices.push_back({false, container->ino, {}, -1});
    if (reaction.full) {
      // A whole new enumeration names what is there but not what went away: every entry the
      // kernel may hold and the enumeration does not name is dropped, so that the next lookup
      // asks again (and finds nothing when the item is gone).
      std::unordered_set<std::string_view> named;
      named.reserve(reaction.changes.updated.size());
      for (const ItemProperties& item : reaction.changes.updated) named.insert(item.identifier);
      for (const Node* node : nodes_.named_items()) {
        if (!named.contains(node->identifier()) && !node->holds_name())
          notices.push_back({true, node->parent, std::string(node->name()), 0});
      }
      for (auto& [container, listing] : listings_) dropped.push_back(std::move(listing));
      listings_.clear();
      listed_items_ = 0;
    }
    // Updates first: an item that replaces one made here (its temporary identifier is among
    // the deleted) takes over that node, which keeps its inode.
    for (const ItemProperties& item : reaction.changes.updated) {
      dropped.push_back(forget_listing(item.parent_identifier));
      Node* folder = nodes_.find_identifier(item.parent_identifier);
      const std::string shown = kernel_name(item.filename, item.identifier);
      if (folder != nullptr) notices.push_back({true, folder->ino, shown, 0});
      Node* node = nodes_.find_identifier(item.identifier);
      if (node == nullptr && folder != nullptr) {
        Node* owner = nodes_.child(folder->ino, shown);
        if (owner != nullptr && is_temporary_identifier(owner->identifier()))
          node = &nodes_.put_item(folder->ino, item, Clock::now(), nullptr, &shown);
      }
      if (node == nullptr) continue;
      const bool elsewhere =
          node->ino != kRootInode &&
          (folder == nullptr || folder->ino != node->parent || node->name() != shown);
      if (elsewhere && !node->holds_name()) {
        notices.push_back({true, node->parent, std::string(node->name()), 0});
        if (folder != nullptr) {
          nodes_.rename(*node, folder->ino, shown);
        } else {
          // Moved to a folder the kernel holds nothing of.
          nodes_.detach(*node);
          continue;
        }
      }
      node = nodes_.find_identifier(item.identifier);
      if (node == nullptr) continue;
      const bool new_contents = !node->content_version_is(item.version.content);
      nodes_.refresh(*node, item);
      confirm_if_current(*node);
      // Pages of a file read from what was written here stay: they are what was written.
      notices.push_back({false, node->ino, {}, new_contents && !node->buffer() ? 0 : -1});
    }
    for (const std::string& id : reaction.changes.deleted) {
      Node* node = nodes_.find_identifier(id);
      // A node made here keeps its place until the service's item takes it over.
      if (node == nullptr || is_temporary_identifier(id)) continue;
      copies_.drop(id);
      if (const Node* parent = nodes_.find(node->parent))
        dropped.push_back(forget_listing(std::string(parent->identifier())));
      if (node->buffer() && (node->buffer()->dirty || node->writers > 0)) {
        // Written here and not yet taken: it stays, and is created anew.
        nodes_.make_local(*node);
        node->writing().settled_at = Clock::now();
        (void)record_write(*node);
        continue;
      }
      notices.push_back({true, node->parent, std::string(node->name()), 0});
      nodes_.detach(*node);
    }
    lock.unlock();
    // Freed before the signal is told it was noticed: the signal hands the heap's free memory
    // back after a large reaction, and this copy is part of it.
    reaction = SignalReaction{};
    dropped.clear();
    notify(std::move(notices));
    lock.lock();
    ++noticed_;
    changed_.notify_all();
  }
}

void DomainTree::notify(std::vector<Notice> notices) {
  fuse_session* session = nullptr;
  {
    std::lock_guard lock(mutex_);
    session = session_;
  }
  if (session == nullptr) return;
  // Answers such as ENOENT (the kernel holds nothing of it) are expected and ignored.
  for (const Notice& notice : notices) {
    if (notice.entry) {
      (void)fuse_lowlevel_notify_inval_entry(session, notice.ino, notice.name.c_str(),
                                             notice.name.size());
    } else {
      (void)fuse_lowlevel_notify_inval_inode(session, notice.ino, notice.offset, 0);
    }
  }
}

}  // namespace kestro::platform::fileprovider::mount
