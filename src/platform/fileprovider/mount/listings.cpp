// Listings and lookups: the extension's enumerations of a folder, kept for the opens and
// lookups that follow them until something changes the folder, and the nodes made from them.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <unordered_set>

#include "platform/fileprovider/freed_memory.h"
#include "platform/fileprovider/item_records.h"
#include "platform/fileprovider/mount/domain_tree.h"
#include "platform/fileprovider/mount/errno_map.h"
#include "platform/fileprovider/mount/kernel_names.h"
#include "platform/fileprovider/mount/limits.h"
#include "platform/fileprovider/mount/requests.h"

namespace kestro::platform::fileprovider::mount {

namespace {

std::uint64_t identifier_hash(std::string_view identifier) {
  return std::hash<std::string_view>{}(identifier);
}

// A kept listing of `items` lasts, unused, as long as the kernel's entries of its folder.
Clock::duration keep_time(std::size_t items) {
  return items >= kLargeFolderChildren ? Clock::duration(kLargeFolderRelease)
                                       : Clock::duration(kIdleEntryRelease);
}

}  // namespace

void DomainTree::Listing::add_batch(std::vector<ItemProperties> batch) {
  if (batch.empty()) return;
  // The names first, unique among the earlier batches' and each other (`shown` is reserved
  // whole, so that `in_batch` can point into it).
  std::vector<std::string> shown;
  shown.reserve(batch.size());
  std::unordered_set<std::string_view> in_batch;
  const auto is_taken = [&](std::string_view name) {
    return find(name).has_value() || in_batch.contains(name);
  };
  std::size_t record_bytes = 0;
  identifiers_.reserve(identifiers_.size() + batch.size());
  for (ItemProperties& item : batch) {
    identifiers_.push_back(identifier_hash(item.identifier));
    shown.push_back(unique_kernel_name(item.filename, item.identifier, is_taken));
    in_batch.insert(shown.back());
    item.parent_identifier.clear();
    if (!is_folder_type(item.content_type)) item.content_type.clear();
    item.version.metadata.clear();
    item.child_item_count.reset();
    // Of the decorations only the sync error is kept (the mount shows it): most items have none.
    if (item.decorations && std::find(item.decorations->begin(), item.decorations->end(),
                                      kSyncErrorDecoration) != item.decorations->end())
      item.decorations = std::vector<std::string>{std::string(kSyncErrorDecoration)};
    else
      item.decorations.reset();
    record_bytes += item_record_size(item);
  }
  // A batch's records go into a block of their own, of their exact length; its offsets are
  // 32-bit, as are the indexes of a listing's items (a folder holds far fewer).
  Block& block = blocks_.emplace_back();
  block.first = size();
  block.records.reserve(record_bytes);
  make_room(size() + batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const auto index = static_cast<std::uint32_t>(size());
    starts_.push_back(static_cast<std::uint32_t>(block.records.size()));
    append_item_record(block.records, batch[i]);
    if (shown[i] != batch[i].filename) renamed_.emplace(index, std::move(shown[i]));
    place(index);
  }
}

std::string_view DomainTree::Listing::record(std::size_t index) const {
  // The last block that starts at or before the item.
  auto block = std::upper_bound(blocks_.begin(), blocks_.end(), index,
                                [](std::size_t i, const Block& b) { return i < b.first; });
  --block;
  return std::string_view(block->records).substr(starts_[index]);
}

std::string_view DomainTree::Listing::name(std::size_t index) const {
  if (!renamed_.empty()) {
    if (auto found = renamed_.find(static_cast<std::uint32_t>(index)); found != renamed_.end())
      return found->second;
  }
  // The records were written by `add_batch`: they always read back.
  return read_item_record_filename(record(index)).value_or(std::string_view());
}

void DomainTree::Listing::make_room(std::size_t items) {
  if (items * 4 <= slots_.size() * 3) return;
  std::size_t slots = slots_.empty() ? 16 : slots_.size();
  while (items * 4 > slots * 3) slots *= 2;
  slots_.assign(slots, 0);
  for (std::size_t index = 0; index < size(); ++index) place(static_cast<std::uint32_t>(index));
}

std::size_t DomainTree::Listing::slot_of(std::string_view name) const {
  return std::hash<std::string_view>{}(name) & (slots_.size() - 1);
}

void DomainTree::Listing::place(std::uint32_t index) {
  std::size_t slot = slot_of(name(index));
  while (slots_[slot] != 0) slot = (slot + 1) & (slots_.size() - 1);
  slots_[slot] = index + 1;
}

ItemProperties DomainTree::Listing::item(std::size_t index) const {
  ItemProperties out;
  read_item(index, out);
  return out;
}

void DomainTree::Listing::read_item(std::size_t index, ItemProperties& into) const {
  // The records were written by `add_batch`: they always read back.
  if (!read_item_record(record(index), into)) into = ItemProperties{};
}

std::optional<std::size_t> DomainTree::Listing::find(std::string_view name) const {
  if (slots_.empty()) return std::nullopt;
  for (std::size_t slot = slot_of(name); slots_[slot] != 0;
       slot = (slot + 1) & (slots_.size() - 1)) {
    const std::size_t index = slots_[slot] - 1;
    if (this->name(index) == name) return index;
  }
  return std::nullopt;
}

bool DomainTree::Listing::may_hold(std::string_view identifier) const {
  return std::binary_search(identifiers_.begin(), identifiers_.end(), identifier_hash(identifier));
}

void DomainTree::Listing::seal() {
  std::sort(identifiers_.begin(), identifiers_.end());
  identifiers_.shrink_to_fit();
}

std::size_t DomainTree::Listing::bytes() const {
  std::size_t total = sizeof(Listing) + blocks_.capacity() * sizeof(Block) +
                      starts_.capacity() * sizeof(std::uint32_t) +
                      slots_.capacity() * sizeof(std::uint32_t) +
                      identifiers_.capacity() * sizeof(std::uint64_t);
  for (const Block& block : blocks_) total += block.records.capacity();
  for (const auto& [index, name] : renamed_)
    total += sizeof(index) + sizeof(name) + name.capacity();
  return total;
}

HostAnswer<std::shared_ptr<const DomainTree::Listing>> DomainTree::list(
    const std::string& container, bool* overlapped) {
  // Told apart from the kept one: a change of the folder meanwhile keeps it from being kept.
  ListingUnderWay under_way{&container};
  {
    // The container's previous listing goes first, so that the new one takes the memory it
    // leaves instead of new pages (it is freed after the lock).
    std::shared_ptr<const Listing> previous;
    std::lock_guard lock(mutex_);
    if (auto found = listings_.find(container); found != listings_.end()) {
      previous = std::move(found->second.listing);
      kept_bytes_ -= previous->bytes();
      listings_.erase(found);
    }
    listings_under_way_.push_back(&under_way);
  }
  auto listing = std::make_shared<Listing>();
  // Its items are at least as recent as the start of the enumeration.
  listing->at = Clock::now();
  // Each batch is packed in as the extension hands it over: the extension's items never pile
  // up beside the listing.
  const ItemBatchReceiver receiver = [&](std::vector<ItemProperties> batch) {
    listing->add_batch(std::move(batch));
  };
  std::optional<Page> page;
  do {
    auto answer = calls_.enumerate_items_in_batches(container, page, receiver);
    if (!answer) {
      std::lock_guard lock(mutex_);
      std::erase(listings_under_way_, &under_way);
      return tl::unexpected(answer.error());
    }
    page = std::move(answer->next_page);
  } while (page && !page->empty());
  listing->seal();
  std::shared_ptr<const Listing> shared = std::move(listing);
  const std::size_t bytes = shared->bytes();
  // The listings this one replaces are freed after the lock.
  std::vector<std::shared_ptr<const Listing>> dropped;
  std::lock_guard lock(mutex_);
  std::erase(listings_under_way_, &under_way);
  if (overlapped != nullptr) *overlapped = under_way.changed;
  // A folder made here is listed anew each time: its identifier is about to change.
  if (under_way.changed || bytes > kMaxKeptBytes / 4 || is_temporary_identifier(container))
    return shared;
  const Clock::time_point now = Clock::now();
  if (auto found = listings_.find(container); found != listings_.end()) {
    kept_bytes_ -= found->second.listing->bytes();
    dropped.push_back(std::move(found->second.listing));
    listings_.erase(found);
  }
  if (kept_bytes_ + bytes > kMaxKeptBytes) {
    // Room: the least recently used go, down to well below the bound, so that a walk of more
    // than it holds sorts them once every few listings rather than at each.
    std::vector<std::pair<Clock::time_point, const std::string*>> by_use;
    by_use.reserve(listings_.size());
    for (const auto& [kept_container, kept] : listings_)
      by_use.emplace_back(kept.used, &kept_container);
    std::sort(by_use.begin(), by_use.end());
    std::vector<std::string> going;
    std::size_t left = kept_bytes_;
    for (const auto& [used, kept_container] : by_use) {
      if (left + bytes <= kKeptBytesAfterRoom) break;
      left -= listings_.at(*kept_container).listing->bytes();
      going.push_back(*kept_container);
    }
    for (const std::string& gone : going) dropped.push_back(forget_listing(gone));
  }
  listings_[container] = KeptListing{shared, now};
  kept_bytes_ += bytes;
  const Clock::time_point expiry = now + keep_time(shared->size());
  if (!next_listing_expiry_ || expiry < *next_listing_expiry_) {
    next_listing_expiry_ = expiry;
    changed_.notify_all();
  }
  return shared;
}

HostAnswer<std::shared_ptr<const DomainTree::Listing>> DomainTree::listing_to_show(
    const std::string& container) {
  {
    std::lock_guard lock(mutex_);
    if (std::shared_ptr<const Listing> kept = kept_listing(container)) return kept;
  }
  // A listing read while an item changed may show it as it was: a file created meanwhile
  // missing, or a renamed one under its old name after its node has gone.
  for (int attempt = 1;; ++attempt) {
    bool overlapped = false;
    auto listing = list(container, &overlapped);
    if (!listing || !overlapped || attempt == kListingAttempts) return listing;
  }
}

std::shared_ptr<const DomainTree::Listing> DomainTree::kept_listing(const std::string& container) {
  // Where files written here are on their way (or an earlier run's are still to be handed over
  // or confirmed), what the extension says of them changes with their uploads (their
  // identifiers, their sync errors): such a folder is listed afresh.
  const Node* folder = nodes_.find_identifier(container);
  if (!replays_.empty() || !awaited_.empty() ||
      (folder != nullptr && nodes_.writes_in(folder->ino)))
    return nullptr;
  auto found = listings_.find(container);
  if (found == listings_.end()) return nullptr;
  found->second.used = Clock::now();
  return found->second.listing;
}

std::shared_ptr<const DomainTree::Listing> DomainTree::forget_listing(
    const std::string& container) {
  for (ListingUnderWay* under_way : listings_under_way_)
    if (*under_way->container == container) under_way->changed = true;
  auto found = listings_.find(container);
  if (found == listings_.end()) return nullptr;
  std::shared_ptr<const Listing> listing = std::move(found->second.listing);
  kept_bytes_ -= listing->bytes();
  listings_.erase(found);
  return listing;
}

void DomainTree::forget_all_listings(std::vector<std::shared_ptr<const Listing>>& dropped) {
  for (ListingUnderWay* under_way : listings_under_way_) under_way->changed = true;
  for (auto& [container, kept] : listings_) dropped.push_back(std::move(kept.listing));
  listings_.clear();
  kept_bytes_ = 0;
}

void DomainTree::forget_listings_holding(std::string_view identifier,
                                         std::vector<std::shared_ptr<const Listing>>& dropped) {
  // A listing under way may have read the item where it was.
  for (ListingUnderWay* under_way : listings_under_way_) under_way->changed = true;
  for (auto it = listings_.begin(); it != listings_.end();) {
    if (!it->second.listing->may_hold(identifier)) {
      ++it;
      continue;
    }
    kept_bytes_ -= it->second.listing->bytes();
    dropped.push_back(std::move(it->second.listing));
    it = listings_.erase(it);
  }
}

std::optional<Clock::time_point> DomainTree::forget_unused_listings(
    Clock::time_point now, std::vector<std::shared_ptr<const Listing>>& dropped) {
  std::optional<Clock::time_point> next;
  for (auto it = listings_.begin(); it != listings_.end();) {
    const Clock::time_point expiry = it->second.used + keep_time(it->second.listing->size());
    if (expiry > now) {
      if (!next || expiry < *next) next = expiry;
      ++it;
      continue;
    }
    kept_bytes_ -= it->second.listing->bytes();
    dropped.push_back(std::move(it->second.listing));
    it = listings_.erase(it);
  }
  return next;
}

tl::expected<Node*, int> DomainTree::resolve_child(Lock& lock, fuse_ino_t parent,
                                                   const std::string& name) {
  Node* folder = nodes_.find(parent);
  if (folder == nullptr || folder->detached) return tl::unexpected(ENOENT);
  if (!folder->folder) return tl::unexpected(ENOTDIR);
  // What is being written here is found whatever the extension lists.
  auto held = [&]() -> Node* {
    Node* known = nodes_.child(parent, name);
    return known != nullptr && (known->holds_name() || known->buffer()) ? known : nullptr;
  };
  if (Node* known = held()) return known;
  // The item's node, made from what the extension answered (`shown`: the name the kernel sees).
  auto take = [&](const ItemProperties& item, Clock::time_point seen,
                  const std::string& shown) -> tl::expected<Node*, int> {
    Node& node = nodes_.put_item(parent, item, seen, nullptr, &shown);
    confirm_if_current(node);
    if (node.parent != parent || node.name() != name) {
      // The item's node stands under another name here (a rename still held back).
      nodes_.release_if_unused(node.ino);
      return tl::unexpected(ENOENT);
    }
    return &node;
  };
  std::string container(folder->identifier());
  std::shared_ptr<const Listing> listing = kept_listing(container);
  if (!listing && is_own_name(name) && !is_temporary_identifier(container)) {
    // A name that is an item's own is looked up by itself, with one query of the extension
    // instead of a listing of the whole folder. Two children of that name are told apart by
    // their order in the listing, so they are left to it, as is anything the look-up fails.
    const Clock::time_point seen = Clock::now();
    lock.unlock();
    auto named = calls_.children_named(container, name);
    lock.lock();
    if (named && named->size() <= 1) {
      if (nodes_.find(parent) == nullptr) return tl::unexpected(ENOENT);
      if (Node* known = held()) return known;
      if (named->empty()) return tl::unexpected(ENOENT);
      const ItemProperties& item = named->front();
      if (kernel_name(item.filename, item.identifier) == name) return take(item, seen, name);
    }
  }
  if (!listing) {
    lock.unlock();
    auto listed = list(container);
    lock.lock();
    if (!listed && is_no_such_item(listed.error()) && is_temporary_identifier(container) &&
        follows_replaced(lock, parent, container)) {
      folder = nodes_.find(parent);
      if (folder != nullptr) container = folder->identifier();
      lock.unlock();
      listed = list(container);
      lock.lock();
    }
    if (!listed) return tl::unexpected(errno_for(listed.error()));
    listing = std::move(*listed);
  }
  if (listing->empty() && is_temporary_identifier(container) &&
      replaced_meanwhile(lock, parent, container)) {
    // The folder reached the service after its listing began: it is asked under the service's
    // identifier.
    folder = nodes_.find(parent);
    if (folder == nullptr) return tl::unexpected(ENOENT);
    container = folder->identifier();
    lock.unlock();
    auto listed = list(container);
    lock.lock();
    if (!listed) return tl::unexpected(errno_for(listed.error()));
    listing = std::move(*listed);
  }
  if (nodes_.find(parent) == nullptr) return tl::unexpected(ENOENT);
  if (Node* known = held()) return known;
  const std::optional<std::size_t> found = listing->find(name);
  if (!found) return tl::unexpected(ENOENT);
  return take(listing->item(*found), listing->at, std::string(listing->name(*found)));
}

bool DomainTree::replaced_meanwhile(Lock& lock, fuse_ino_t ino, const std::string& temporary) {
  // A folder made here lists empty once the service's folder has replaced it (its items went
  // over to the service's identifier): one look-up of the folder itself tells it from a folder
  // that is still empty.
  lock.unlock();
  auto item = calls_.item(temporary);
  lock.lock();
  if (item || !is_no_such_item(item.error())) return false;
  const Node* node = nodes_.find(ino);
  if (node == nullptr || node->identifier() != temporary) return node != nullptr;
  return rebind_temporary(lock, ino);
}

bool DomainTree::follows_replaced(Lock& lock, fuse_ino_t ino, const std::string& sent) {
  const Node* node = nodes_.find(ino);
  if (node == nullptr || node->detached) return false;
  if (node->identifier() != sent) return !node->identifier().empty();
  return rebind_temporary(lock, ino);
}

bool DomainTree::rebind_temporary(Lock& lock, fuse_ino_t ino) {
  Node* node = nodes_.find(ino);
  if (node == nullptr || node->detached || !is_temporary_identifier(node->identifier()))
    return false;
  const Node* folder = nodes_.find(node->parent);
  if (folder == nullptr || folder->ino == ino) return false;
  const std::string temporary(node->identifier());
  // Whether a signal or another request gave the node the service's identifier meanwhile.
  auto taken_over = [&] {
    return !node->identifier().empty() && !is_temporary_identifier(node->identifier());
  };
  if (is_temporary_identifier(folder->identifier())) {
    // A folder made here too: its own identifier may have changed first, and only the
    // listing of its folder tells.
    rebind_temporary(lock, folder->ino);
    node = nodes_.find(ino);
    if (node == nullptr || node->detached) return false;
    if (node->identifier() != temporary) return taken_over();
    folder = nodes_.find(node->parent);
    if (folder == nullptr || is_temporary_identifier(folder->identifier())) return false;
  }
  const std::string container(folder->identifier());
  const fuse_ino_t parent = folder->ino;
  lock.unlock();
  auto listing = list(container);
  lock.lock();
  node = nodes_.find(ino);
  if (!listing || node == nullptr || nodes_.find(parent) == nullptr) return false;
  if (node->identifier() != temporary) return taken_over();
  const std::optional<std::size_t> found =
      (*listing)->find(node->rename_held() ? node->held_name() : node->name());
  if (!found) return false;
  const ItemProperties item = (*listing)->item(*found);
  if (is_temporary_identifier(item.identifier) || is_folder_type(item.content_type) != node->folder)
    return false;
  // The node keeps its inode and the name the kernel knows (a held rename keeps the new one); a
  // node the listing may have made for the item meanwhile goes.
  nodes_.bind(*node, item);
  log(fmt::format("{} is {} on the service now", temporary, item.identifier));
  return true;
}

void DomainTree::lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Lock lock(mutex_);
  auto child = resolve_child(lock, parent, name);
  if (!child) {
    if (child.error() == ENOENT) {
      // A negative entry: the kernel need not ask again for a while (a signal undoes it).
      fuse_entry_param none{};
      none.entry_timeout = kEntryTimeoutSeconds;
      fuse_reply_entry(req, &none);
      return;
    }
    fuse_reply_err(req, child.error());
    return;
  }
  if (!(*child)->folder) release_entries_at(parent, Clock::now() + entry_release_after(parent));
  reply_entry(req, **child);
}

void DomainTree::opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Lock lock(mutex_);
  Node* node = nodes_.find(ino);
  if (const int refused = refusal(node, kAllowsReading, true)) {
    fuse_reply_err(req, refused);
    return;
  }
  std::string container(node->identifier());
  lock.unlock();
  auto listing = listing_to_show(container);
  const bool gone = listing ? (*listing)->empty() : is_no_such_item(listing.error());
  if (gone && is_temporary_identifier(container)) {
    // A folder made here, whose listing may have been asked just as the service's folder
    // replaced it (it then lists empty) or was asked after (no such item).
    lock.lock();
    const bool rebound =
        listing ? replaced_meanwhile(lock, ino, container) : rebind_temporary(lock, ino);
    node = nodes_.find(ino);
    const bool renamed = node != nullptr && node->identifier() != container;
    if (node != nullptr) container = node->identifier();
    lock.unlock();
    if (rebound || renamed) listing = list(container);
  }
  if (!listing) {
    fuse_reply_err(req, errno_for(listing.error()));
    return;
  }
  auto handle = std::make_unique<DirHandle>();
  handle->folder = ino;
  handle->listing = std::move(*listing);
  lock.lock();
  for (Node* local : nodes_.local_children(ino))
    handle->locals.emplace_back(local->name(), local->ino);
  // A file created while the listing was read may be missing from it: what is written here is
  // shown whatever the extension lists.
  for (Node* written : nodes_.written_children(ino))
    if (written->local == Node::Local::None && is_temporary_identifier(written->identifier()) &&
        !handle->listing->find(written->name()) &&
        !handle->listing->may_hold(written->identifier()))
      handle->locals.emplace_back(written->name(), written->ino);
  lock.unlock();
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
  const std::size_t items = handle->listing->size();
  // Only children are dropped below, so the folder's node stays put, and with it the order of
  // its last listing.
  Node* listed_folder = nodes_.find(ino);
  std::vector<std::uint64_t>* order =
      listed_folder != nullptr ? &nodes_.listed_order(*listed_folder) : nullptr;
  // One item and name, read again for each entry into the same room.
  ItemProperties item;
  std::string shown;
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
      dot.attr.st_ino = i == 0 || folder == nullptr ? ino : folder->parent;
      dot.attr.st_mode = S_IFDIR;
      const char* name = i == 0 ? "." : "..";
      needed = plus ? fuse_add_direntry_plus(req, at, room, name, &dot, next)
                    : fuse_add_direntry(req, at, room, name, &dot.attr, next);
      if (needed > room) break;
      used += needed;
      continue;
    }
    Node* node = nullptr;
    if (i - 2 < items) {
      const std::size_t index = i - 2;
      handle->listing->read_item(index, item);
      shown.assign(handle->listing->name(index));
      Node* hint = nullptr;
      if (order != nullptr && index < order->size()) hint = nodes_.find((*order)[index]);
      node = &nodes_.put_item(ino, item, handle->listing->at, hint, &shown);
      confirm_if_current(*node);
      if (order != nullptr) {
        if (index < order->size())
          (*order)[index] = node->ino;
        else if (index == order->size())
          order->push_back(node->ino);
      }
      // An item whose name a file being written here holds, or whose node stands elsewhere
      // (a rename not yet on the service), is shown where its node is. One listed under its
      // temporary identifier and the service's both is shown once, by the service's.
      if (node->parent != ino || nodes_.child(ino, node->name()) != node ||
          (node->identifier() != item.identifier &&
           handle->listing->may_hold(node->identifier()))) {
        nodes_.release_if_unused(node->ino);
        continue;
      }
    } else {
      node = nodes_.find(handle->locals[i - 2 - items].second);
      if (node == nullptr || node->detached || node->parent != ino) continue;
    }
    const fuse_entry_param param = entry_of(*node);
    needed = plus ? fuse_add_direntry_plus(req, at, room, node->name_c_str(), &param, next)
                  : fuse_add_direntry(req, at, room, node->name_c_str(), &param.attr, next);
    if (needed > room) {
      nodes_.release_if_unused(node->ino);
      break;
    }
    used += needed;
    if (plus) {
      ++node->lookups;
      counted.push_back(node->ino);
    } else {
      nodes_.release_if_unused(node->ino);  // a plain listing hands out no lookup
    }
  }
  // At the end of the listing the order kept for the next one is as long as this one.
  if (i >= handle->size() && order != nullptr && order->size() > items) order->resize(items);
  lock.unlock();
  if (fuse_reply_buf(req, buffer.get(), used) != 0 && !counted.empty()) {
    lock.lock();
    for (fuse_ino_t counted_ino : counted) nodes_.forget(counted_ino, 1);
  }
}

Clock::duration DomainTree::entry_release_after(fuse_ino_t folder) {
  // A huge folder's kept listing says it is one: a lookup after its listing (`ls -l` once the
  // entries it gave have timed out) keeps the huge folder's shorter hold.
  const Node* node = nodes_.find(folder);
  if (node == nullptr) return kIdleEntryRelease;
  auto found = listings_.find(std::string(node->identifier()));
  return found != listings_.end() && found->second.listing->size() >= kLargeFolderChildren
             ? Clock::duration(kLargeFolderRelease)
             : Clock::duration(kIdleEntryRelease);
}

void DomainTree::releasedir(fuse_req_t req, fuse_file_info* fi) {
  std::unique_ptr<DirHandle> handle(reinterpret_cast<DirHandle*>(fi->fh));
  fuse_reply_err(req, 0);
  {
    // The entries this listing gave the kernel are dropped a while after its last listing.
    std::lock_guard lock(mutex_);
    const bool huge = handle->listing->size() >= kLargeFolderChildren;
    release_entries_at(handle->folder,
                       Clock::now() + (huge ? kLargeFolderRelease : kIdleEntryRelease));
  }
  // A large listing that no one else keeps is freed here, and its memory goes back.
  const bool large =
      handle->listing.use_count() == 1 && handle->listing->size() >= kLargeListingItems;
  handle.reset();
  if (large) runtime::return_freed_memory();
}

}  // namespace kestro::platform::fileprovider::mount
