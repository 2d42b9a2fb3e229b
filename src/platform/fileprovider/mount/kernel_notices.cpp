// Kernel notices: what the main application's signals changed is dropped from the kernel's
// entries, attributes and pages, so that the next request asks the tree again.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <unordered_set>

#include "platform/fileprovider/freed_memory.h"
#include "platform/fileprovider/mount/domain_tree.h"
#include "platform/fileprovider/mount/kernel_names.h"
#include "platform/fileprovider/mount/limits.h"
#include "platform/fileprovider/mount/requests.h"

namespace kestro::platform::fileprovider::mount {

void DomainTree::on_signal(const SignalReaction& part) {
  // Each part is answered once the kernel has dropped what it changed (or after a bounded
  // wait), so that a listing made after the signal shows the change. The part is read here,
  // on the signal's thread, and only its notices are queued: a part is never copied.
  std::vector<std::shared_ptr<const Listing>> dropped;  // freed after the lock
  Lock lock(mutex_);
  if (stopping_) return;
  std::vector<Notice> notices;
  if (!part.error) notices = notices_of(part, dropped);
  // What a failed enumeration would have named is not known: no kept listing is trusted.
  else
    forget_all_listings(dropped);
  if (notices.empty()) return;
  pending_notices_.push_back(std::move(notices));
  const std::uint64_t ticket = ++queued_;
  changed_.notify_all();
  changed_.wait_for(lock, kNoticeWait, [&] { return noticed_ >= ticket || stopping_; });
}

std::vector<DomainTree::Notice> DomainTree::notices_of(
    const SignalReaction& part, std::vector<std::shared_ptr<const Listing>>& dropped) {
  std::vector<Notice> notices;
  // The kept listings that show what changed go: those of the folders the items are in now and
  // those that list them (they moved from there, or went away). Past a bound of checks all go.
  const std::size_t items = part.changes.updated.size() + part.changes.deleted.size();
  const bool forget_all = items * listings_.size() > kMaxHoldingChecks || (part.last && part.full);
  if (forget_all) forget_all_listings(dropped);
  if (part.last) {
    dropped.push_back(forget_listing(part.container));
    if (Node* container = nodes_.find_known(part.container))
      notices.push_back({false, container->ino, {}, -1});
  }
  if (part.last && part.full) {
    // A whole new enumeration names what is there but not what went away: every entry the
    // kernel may hold that the enumeration did not refresh (nor a request since it began) is
    // dropped, so that the next lookup asks again (and finds nothing when the item is gone).
    for (const Node* node : nodes_.named_items()) {
      if (node->refreshed_at < part.started && !node->holds_name())
        notices.push_back({true, node->parent, std::string(node->name()), 0});
    }
  }
  // Updates first: an item that replaces one made here (its temporary identifier is among
  // the deleted) takes over that node, which keeps its inode.
  for (const ItemProperties& item : part.changes.updated) {
    dropped.push_back(forget_listing(item.parent_identifier));
    if (!forget_all) forget_listings_holding(item.identifier, dropped);
    // An item under a temporary identifier whose node has the service's since is from before
    // that: the node stays as it is.
    if (nodes_.find_former(item.identifier) != nullptr) continue;
    // A folder made here may still be named by its temporary identifier: its listing under the
    // service's goes too.
    Node* folder = nodes_.find_known(item.parent_identifier);
    if (folder != nullptr && folder->identifier() != item.parent_identifier)
      dropped.push_back(forget_listing(std::string(folder->identifier())));
    const std::string shown = kernel_name(item.filename, item.identifier);
    // The kernel's entry of the name is dropped, unless the node there stays the item's (a file
    // made here that the service's item takes over keeps its entry, and so its inode).
    Node* named_before = folder != nullptr ? nodes_.child(folder->ino, shown) : nullptr;
    const std::size_t entry_notice = notices.size();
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
    if (named_before == node && folder != nullptr && nodes_.child(folder->ino, shown) == node)
      notices.erase(notices.begin() + static_cast<std::ptrdiff_t>(entry_notice));
    confirm_if_current(*node);
    // Pages of a file read from what was written here stay: they are what was written.
    notices.push_back({false, node->ino, {}, new_contents && !node->buffer() ? 0 : -1});
  }
  for (const std::string& id : part.changes.deleted) {
    if (!forget_all) forget_listings_holding(id, dropped);
    Node* node = nodes_.find_identifier(id);
    // A node made here keeps its place until the service's item takes it over.
    if (node == nullptr || is_temporary_identifier(id)) continue;
    copies_.drop(id);
    if (const Node* parent = nodes_.find(node->parent))
      dropped.push_back(forget_listing(std::string(parent->identifier())));
    if (node->buffer() &&
        (node->buffer()->dirty || node->writers > 0 || node->write_back().recorded)) {
      // Written here and not yet the service's: it stays, and is created anew.
      nodes_.make_local(*node);
      node->writing().settled_at = Clock::now();
      (void)record_write(*node);
      continue;
    }
    notices.push_back({true, node->parent, std::string(node->name()), 0});
    nodes_.detach(*node);
  }
  return notices;
}

void DomainTree::release_entries_at(fuse_ino_t folder, Clock::time_point at) {
  const Node* node = nodes_.find(folder);
  entry_releases_[folder] = EntryRelease{at, node != nullptr ? std::string(node->name()) : ""};
  if (!next_entry_release_ || at < *next_entry_release_) {
    next_entry_release_ = at;
    changed_.notify_all();
  }
}

std::vector<DomainTree::Notice> DomainTree::due_entry_releases(Clock::time_point now,
                                                               std::vector<std::string>& let_go) {
  std::vector<Notice> notices;
  if (!next_entry_release_ || *next_entry_release_ > now) return notices;
  std::vector<fuse_ino_t> due;
  std::vector<std::string> due_names;
  next_entry_release_.reset();
  for (auto it = entry_releases_.begin(); it != entry_releases_.end();) {
    if (it->second.at > now) {
      if (!next_entry_release_ || it->second.at < *next_entry_release_)
        next_entry_release_ = it->second.at;
      ++it;
      continue;
    }
    due.push_back(it->first);
    due_names.push_back(std::move(it->second.folder));
    it = entry_releases_.erase(it);
  }
  if (due.empty()) return notices;
  for (const fuse_ino_t folder : due)
    if (const Node* node = nodes_.find(folder)) nodes_.forget_listed_order(*node);
  // Files only: a folder's entry may be someone's working folder. What is open, written or
  // renamed here keeps its entry.
  const std::unordered_set<fuse_ino_t> folders(due.begin(), due.end());
  std::unordered_set<fuse_ino_t> held;
  for (const Node* node : nodes_.named_items()) {
    if (node->folder || !folders.contains(node->parent)) continue;
    if (node->lookups != 0) held.insert(node->parent);
    if (node->lookups == 0 || node->open_handles != 0 || node->holds_name() || node->buffer())
      continue;
    notices.push_back({true, node->parent, std::string(node->name()), 0});
  }
  // Under memory pressure the kernel lets unused entries go by itself (the folder's own too,
  // and with it the folder's node here): nothing is left to drop.
  for (std::size_t i = 0; i < due.size(); ++i)
    if (!held.contains(due[i])) let_go.push_back(std::move(due_names[i]));
  return notices;
}

void DomainTree::notice_loop() {
  // After entries were dropped, the kernel forgets their inodes over the next moments; the
  // heap's free memory goes back once it has.
  std::optional<Clock::time_point> trim_at;
  Lock lock(mutex_);
  while (!stopping_) {
    const Clock::time_point now = Clock::now();
    std::vector<std::string> let_go;
    std::vector<Notice> released = due_entry_releases(now, let_go);
    if (!let_go.empty()) {
      lock.unlock();
      log(fmt::format(
          "the kernel held no file entries of {} folder(s) any more: {}{}", let_go.size(),
          fmt::join(let_go.begin(), let_go.begin() + std::min<std::size_t>(let_go.size(), 3), ", "),
          let_go.size() > 3 ? ", ..." : ""));
      lock.lock();
    }
    if (!released.empty()) {
      const std::size_t count = released.size();
      lock.unlock();
      notify(std::move(released));
      log(fmt::format("dropped {} entries of folders from the kernel", count));
      lock.lock();
      trim_at = Clock::now() + kFreedMemoryDelay;
      continue;
    }
    if (next_listing_expiry_ && *next_listing_expiry_ <= now) {
      // Listings unused for as long as the kernel's entries of their folders go with them.
      std::vector<std::shared_ptr<const Listing>> unused;
      next_listing_expiry_ = forget_unused_listings(now, unused);
      if (unused.empty()) continue;
      lock.unlock();
      unused.clear();
      lock.lock();
      if (!trim_at) trim_at = Clock::now() + kFreedMemoryDelay;
      continue;
    }
    if (trim_at && *trim_at <= now) {
      trim_at.reset();
      lock.unlock();
      runtime::return_freed_memory();
      lock.lock();
      continue;
    }
    if (pending_notices_.empty()) {
      std::optional<Clock::time_point> wake = trim_at;
      if (next_entry_release_ && (!wake || *next_entry_release_ < *wake))
        wake = next_entry_release_;
      if (next_listing_expiry_ && (!wake || *next_listing_expiry_ < *wake))
        wake = next_listing_expiry_;
      if (wake)
        changed_.wait_until(lock, *wake);
      else
        changed_.wait(lock);
      continue;
    }
    std::vector<Notice> notices = std::move(pending_notices_.front());
    pending_notices_.pop_front();
    lock.unlock();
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
