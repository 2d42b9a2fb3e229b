// The write-back of this run's writes: what programs wrote is committed to the journal at their
// close or fsync and then goes to the extension (create_item for a new file once no one has
// written it for a moment, modify_item for an existing one at its last close, a held-back rename
// after its moment). What fails is kept and tried again with a growing wait; entries of an
// earlier run go first (earlier_writes.cpp). The written bytes stay the file until the service's
// version of the item is them (write_confirmation.cpp): record and buffer go then, never before.
#include <fmt/format.h>

#include <cerrno>
#include <deque>

#include "platform/fileprovider/mount/domain_tree.h"
#include "platform/fileprovider/mount/errno_map.h"
#include "platform/fileprovider/mount/limits.h"
#include "platform/fileprovider/mount/requests.h"
#include "platform/fileprovider/mount/written_bytes.h"
#include "platform/fileprovider/provider_errors.h"

namespace kestro::platform::fileprovider::mount {

namespace {

// Keeps the last `kEarlierDigests` of the earlier bytes taken; the file remembers that older
// ones were let go.
void keep_last_earlier_digests(WriteBack& state) {
  if (state.earlier_digests.size() <= kEarlierDigests) return;
  state.earlier_digests.erase(state.earlier_digests.begin(),
                              state.earlier_digests.end() - kEarlierDigests);
  state.earlier_forgotten = true;
}

}  // namespace

JournalEntry DomainTree::journal_entry_of(const Node& node) {
  JournalEntry entry;
  entry.key = node.buffer() ? node.buffer()->key : std::string();
  entry.name = node.name();
  Node* parent = nodes_.find(node.parent);
  if (parent != nullptr) entry.parent = parent->identifier();
  std::deque<std::string> names;
  for (Node* at = parent; at != nullptr && at->ino != kRootInode && names.size() < kMaxFolderDepth;
       at = nodes_.find(at->parent))
    names.emplace_front(at->name());
  entry.parent_path.assign(names.begin(), names.end());
  if (node.local == Node::Local::None && !node.identifier().empty()) entry.item = node.identifier();
  if (const std::shared_ptr<WriteBuffer>& buffer = node.buffer()) {
    entry.size = buffer->committed_size;
    entry.digest = buffer->committed_digest;
  }
  const WriteBack& state = node.write_back();
  entry.state = state.state;
  entry.tries = state.failed_handoffs;
  if (!state.last_error.empty()) entry.last_error = state.last_error;
  if (is_with_extension(state.state)) entry.taken_from = text_of(state.taken_from);
  entry.earlier_digests = state.earlier_digests;
  entry.earlier_forgotten = state.earlier_forgotten;
  return entry;
}

int DomainTree::record_write(Node& node) {
  if (!node.buffer() || node.local == Node::Local::Excluded) return 0;
  // Nothing committed yet: nothing that a close promised to keep.
  if (node.buffer()->committed_digest.empty()) return 0;
  if (Status recorded = journal_->record(journal_entry_of(node), *node.buffer()); !recorded) {
    log(fmt::format("cannot keep what was written to {}: {}", node.name(),
                    recorded.error().chain()));
    return EIO;
  }
  WriteBack& state = node.writing();
  state.recorded = true;
  state.recorded_parent = node.parent;
  state.recorded_name = node.name();
  state.recorded_item = node.identifier();
  changed_.notify_all();  // the hand-over thread sees what is due now
  return 0;
}

int DomainTree::commit_write(Lock& lock, fuse_ino_t ino) {
  Node* node = nodes_.find(ino);
  if (node == nullptr || !node->buffer() || node->local == Node::Local::Excluded) return 0;
  std::shared_ptr<WriteBuffer> buffer = node->buffer();
  if (buffer->dirty && !buffer->committed()) {
    // Hashed with the lock let go: a large file would hold up every request meanwhile.
    const std::uint64_t generation = buffer->generation;
    lock.unlock();
    const std::int64_t size = written_size_of(buffer->path);
    const std::string digest = digest_of(buffer->path);
    lock.lock();
    node = nodes_.find(ino);
    if (node == nullptr || node->buffer() != buffer) return 0;
    if (digest.empty() || size < 0) {
      log(fmt::format("cannot read back what was written to {}", node->name()));
      return EIO;
    }
    if (buffer->generation == generation) {
      buffer->committed_generation = generation;
      buffer->committed_size = size;
      buffer->committed_digest = digest;
      WriteBack& state = node->writing();
      if (state.state == WriteState::Failed) show_failure(*node, false);
      state.state = next_state(state.state, WriteEvent::Committed);
      state.failed_handoffs = 0;
      state.last_error.clear();
      state.retry_at = {};
    } else {
      // Another writer wrote meanwhile: its own close commits what it wrote.
      log(fmt::format("{} was written again while its close was recorded", node->name()));
    }
  }
  return record_write(*node);
}

void DomainTree::finish_write(Lock& lock, fuse_ino_t ino) {
  Node* node = nodes_.find(ino);
  if (node == nullptr || node->detached) return;
  note_write_back(*node);
  if (node->local == Node::Local::Pending) {
    // Created once no one has written it for a moment (a program that writes a file in
    // several opens makes one file).
    node->writing().settled_at = Clock::now();
    changed_.notify_all();
    return;
  }
  if (node->local == Node::Local::None) hand_over_contents(lock, ino);
}

void DomainTree::handoff_failed(Node& node, std::string_view what, const ProviderError& error) {
  WriteBack& state = node.writing();
  ++state.failed_handoffs;
  state.last_error = describe(error);
  if (error.domain == kCocoaErrorDomain && error.code == kFeatureUnsupported &&
      state.state == WriteState::Written) {
    // Refused for good: the bytes stay the file here, marked, until it is saved again.
    state.state = next_state(state.state, WriteEvent::Refused);
    state.retry_at = Clock::time_point::max();
    (void)record_write(node);
    show_failure(node, true);
    log(fmt::format("{} was refused (try {}): what was written stays the file here: {}", what,
                    state.failed_handoffs, state.last_error));
    return;
  }
  const Clock::duration wait = retry_wait(state.failed_handoffs);
  state.retry_at = Clock::now() + wait;
  (void)record_write(node);
  log(fmt::format("{} failed (try {}), tried again in {} s: {}", what, state.failed_handoffs,
                  std::chrono::duration_cast<std::chrono::seconds>(wait).count(),
                  state.last_error));
}

void DomainTree::taken(Node& node, const std::shared_ptr<WriteBuffer>& buffer,
                       std::uint64_t generation, const ItemProperties& item) {
  nodes_.bind(node, item);
  WriteBack& state = node.writing();
  state.failed_handoffs = 0;
  state.retry_at = {};
  state.last_error.clear();
  if (state.buffer == buffer && buffer->generation == generation) {
    buffer->dirty = false;
    // An earlier hand-over of other bytes may still be on its way.
    if (!state.taken_digest.empty() && state.taken_digest != buffer->committed_digest) {
      state.earlier_digests.push_back(state.taken_digest);
      keep_last_earlier_digests(state);
    }
    state.state = next_state(state.state, WriteEvent::Taken);
    state.taken_from = node.content_version();
    state.taken_digest = buffer->committed_digest;
    state.awaits_change = (!state.earlier_digests.empty() || state.earlier_forgotten) &&
                          version_is(node.content_version(), buffer->committed_digest);
    (void)record_write(node);
  }
  confirm_if_current(node);
}

void DomainTree::hand_over_contents(Lock& lock, fuse_ino_t ino) {
  Node* node = nodes_.find(ino);
  if (node == nullptr || node->detached || node->creating || !node->buffer() ||
      !node->buffer()->dirty || !node->buffer()->committed() || node->local != Node::Local::None)
    return;
  std::shared_ptr<WriteBuffer> buffer = node->buffer();
  const std::uint64_t generation = buffer->generation;
  ItemModification modification;
  modification.contents = buffer->path;
  auto item = with_service_identifier(lock, ino, std::string(node->identifier()),
                                      [&](const std::string& identifier) {
                                        modification.identifier = identifier;
                                        return calls_.modify_item(modification);
                                      });
  node = nodes_.find(ino);
  if (node == nullptr) return;
  if (!item) {
    if (is_no_such_item(item.error()) && node->identifier() == modification.identifier &&
        !node->detached) {
      // The item went away on the service meanwhile: what was written is a new file here.
      log(fmt::format("{} is no longer on the service; {} is created anew", modification.identifier,
                      node->name()));
      nodes_.make_local(*node);
      node->writing().settled_at = Clock::now();
      (void)record_write(*node);
      return;
    }
    handoff_failed(*node, fmt::format("sending the contents of {}", node->name()), item.error());
    return;
  }
  taken(*node, buffer, generation, *item);
  forget_listing(item->parent_identifier);
  nodes_.release_if_unused(ino);
}

void DomainTree::create_file(Lock& lock, fuse_ino_t ino) {
  Node* node = nodes_.find(ino);
  if (node == nullptr || node->creating || !node->buffer() || !node->buffer()->committed() ||
      node->local != Node::Local::Pending)
    return;
  Node* folder = nodes_.find(node->parent);
  if (folder == nullptr || folder->identifier().empty()) return;
  const fuse_ino_t folder_ino = folder->ino;
  const std::string container(folder->identifier());
  const std::string name(node->name());
  std::shared_ptr<WriteBuffer> buffer = node->buffer();
  const std::uint64_t generation = buffer->generation;
  auto item = with_node_under_way(lock, ino, [&] {
    return calls_.create_item(container, name, std::filesystem::path(buffer->path));
  });
  node = nodes_.find(ino);
  if (node == nullptr) return;
  if (!item) {
    if (is_excluded_from_sync(item.error())) {
      log(fmt::format("{} is excluded from sync: it stays in this folder alone", name));
      nodes_.exclude(*node);
      journal_->remove_record(buffer->key);
      node->writing().recorded = false;
      return;
    }
    if (is_no_such_item(item.error()) && is_temporary_identifier(container) &&
        follows_replaced(lock, folder_ino, container)) {
      return;  // the folder has the service's identifier now: the next round uses it
    }
    if (is_no_such_item(item.error()) && !is_temporary_identifier(container) &&
        node->write_back().recorded && node->writers == 0) {
      // The folder is gone on the service: the file goes where its path of names still leads,
      // as an earlier run's file does.
      log(fmt::format("the folder of {} is gone on the service", name));
      JournalEntry entry = journal_entry_of(*node);
      buffer->keep_file = true;
      nodes_.detach(*node);
      replays_.push_back(Replay{std::move(entry)});
      return;
    }
    handoff_failed(*node, fmt::format("creating {}", name), item.error());
    return;
  }
  if (node->local != Node::Local::Pending) return;
  taken(*node, buffer, generation, *item);
  forget_listing(container);
}

void DomainTree::send_held_rename(Lock& lock, fuse_ino_t ino) {
  Node* node = nodes_.find(ino);
  if (node == nullptr || node->creating || !node->rename_held()) return;
  ItemModification modification;
  modification.filename = node->name();
  auto item = with_service_identifier(lock, ino, std::string(node->identifier()),
                                      [&](const std::string& identifier) {
                                        modification.identifier = identifier;
                                        return calls_.modify_item(modification);
                                      });
  node = nodes_.find(ino);
  if (node == nullptr) return;
  if (!item && !is_no_such_item(item.error())) {
    handoff_failed(*node, fmt::format("renaming {}", node->name()), item.error());
    return;
  }
  node->end_held_rename();
  if (item) {
    forget_listing(item->parent_identifier);
    if (node->identifier() == item->identifier) nodes_.refresh(*node, *item);
  }
  nodes_.release_if_unused(ino);
}

void DomainTree::adopt(Lock& lock, fuse_ino_t taker_ino, fuse_ino_t original_ino) {
  Node* taker = nodes_.find(taker_ino);
  Node* original = nodes_.find(original_ino);
  if (taker == nullptr || original == nullptr || !taker->buffer()) return;
  // A new file already created under a temporary identifier is given up for the original.
  const std::string temporary =
      taker->local == Node::Local::None && is_temporary_identifier(taker->identifier())
          ? std::string(taker->identifier())
          : std::string();
  // What the original still waited for is replaced by the new contents; its uploads still on
  // their way are the item's earlier versions.
  if (original->buffer() && original->write_back().recorded)
    journal_->remove_record(original->buffer()->key);
  std::vector<std::string> earlier = original->write_back().earlier_digests;
  const bool forgotten = original->write_back().earlier_forgotten;
  if (!original->write_back().taken_digest.empty())
    earlier.push_back(original->write_back().taken_digest);
  copies_.drop(std::string(original->identifier()));
  nodes_.adopt(*taker, *original);
  WriteBack& state = taker->writing();
  state.buffer->dirty = true;
  state.state = next_state(state.state, WriteEvent::HandOverAgain);
  state.taken_from.clear();
  state.taken_digest.clear();
  state.earlier_digests = std::move(earlier);
  state.earlier_forgotten = forgotten;
  keep_last_earlier_digests(state);
  state.failed_handoffs = 0;
  state.last_error.clear();
  state.retry_at = {};
  state.settled_at = {};
  (void)record_write(*taker);
  if (taker->writers == 0) hand_over_contents(lock, taker_ino);
  if (!temporary.empty()) {
    lock.unlock();
    auto gone = calls_.delete_item(temporary);
    lock.lock();
    if (!gone && !is_no_such_item(gone.error()))
      log(fmt::format("the new file {} stays beside the saved one: {}", temporary,
                      describe(gone.error())));
    // The kept listings that showed it go (after the lock).
    std::vector<std::shared_ptr<const Listing>> showed_it;
    forget_listings_holding(temporary, showed_it);
    lock.unlock();
    showed_it.clear();
    lock.lock();
  }
}

void DomainTree::hand_over_due(bool everything) {
  Lock lock(mutex_);
  const auto now = Clock::now();
  for (std::size_t i = 0; i < replays_.size();) {
    if ((everything || replays_[i].retry_at <= now) && replay(lock, replays_[i])) {
      replays_.erase(replays_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  // An earlier run's files that no request has taken up yet are looked at now and then.
  for (std::size_t i = 0; !everything && i < awaited_.size();) {
    if (awaited_[i].retry_at <= now && check_awaited(lock, awaited_[i])) {
      awaited_.erase(awaited_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  // Looked up again each time: the lock is let go while the extension takes a file.
  for (const fuse_ino_t ino : nodes_.with_write_back()) {
    Node* node = nodes_.find(ino);
    if (node == nullptr || node->creating || node->detached) continue;
    const bool may_retry = everything || node->write_back().retry_at <= now;
    if (node->rename_held() && may_retry &&
        (everything || now - node->write_back().renamed_at >= kRenameHold)) {
      send_held_rename(lock, ino);
      node = nodes_.find(ino);
      if (node == nullptr || node->creating) continue;
    }
    // Only bytes a close or fsync committed are handed over, also at the stop.
    if (node->local == Node::Local::Pending && node->buffer() && node->buffer()->committed()) {
      const Clock::time_point settled_at = node->write_back().settled_at;
      const bool settled = settled_at != Clock::time_point{} && node->writers == 0 &&
                           settled_at + kCreationHold <= now;
      if (everything || (settled && may_retry)) create_file(lock, ino);
    } else if (node->local == Node::Local::None && node->buffer() && node->buffer()->dirty &&
               node->buffer()->committed()) {
      if (everything || (node->writers == 0 && may_retry)) hand_over_contents(lock, ino);
    }
    if ((node = nodes_.find(ino)) != nullptr) {
      confirm_if_current(*node);
      nodes_.release_if_unused(ino);
    }
  }
}

void DomainTree::keep_written_files() {
  Lock lock(mutex_);
  for (const fuse_ino_t ino : nodes_.with_write_back()) {
    Node* node = nodes_.find(ino);
    if (node != nullptr && node->buffer() && node->write_back().recorded)
      node->buffer()->keep_file = true;
  }
}

void DomainTree::handoff_loop() {
  Lock lock(mutex_);
  while (!stopping_) {
    // Ticking only while there is work: an idle mount's thread would wake five times a second.
    const bool idle =
        replays_.empty() && awaited_.empty() && emblems_due_.empty() && !nodes_.has_write_back();
    changed_.wait_for(lock, idle ? Clock::duration(kIdleHandoffCheck) : kHandoffTick);
    if (stopping_) break;
    lock.unlock();
    hand_over_due(false);
    apply_emblems();
    lock.lock();
  }
}

}  // namespace kestro::platform::fileprovider::mount
