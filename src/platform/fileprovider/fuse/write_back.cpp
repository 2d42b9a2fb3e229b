// The write-back: what programs wrote goes to the journal at their close and then to the
// extension (create_item for a new file once no one has written it for a moment, modify_item
// for an existing one at its last close, a held-back rename after its moment). What fails is
// kept and tried again with a growing wait; entries of an earlier run go first.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

#include "platform/fileprovider/fuse/domain_tree.h"
#include "platform/fileprovider/fuse/errno_map.h"
#include "platform/fileprovider/fuse/requests.h"
#include "upload/sha256.h"

namespace kestro::platform::fileprovider::mount {

namespace {

constexpr std::chrono::seconds kFirstRetry{2};
constexpr std::chrono::seconds kLastRetry{300};
// Work still due right after a round (a hand-over that cannot go yet) is looked at again
// after this long, not at once.
constexpr std::chrono::milliseconds kHandoffTick{200};

Clock::duration retry_wait(std::uint32_t failures) {
  const std::uint32_t doublings = std::min<std::uint32_t>(failures > 0 ? failures - 1 : 0, 16);
  return std::min<Clock::duration>(kFirstRetry * (1LL << doublings), kLastRetry);
}

// The SHA-256 of a file's bytes, empty when it cannot be read.
std::string digest_of(const std::string& path) {
  return upload::Sha256::of_file(path).value_or(std::string());
}

// Whether a content version is the digest (the service's versions of files are their hashes).
bool version_is(const std::vector<std::uint8_t>& version, const std::string& digest) {
  if (digest.empty() || version.size() != digest.size()) return false;
  for (std::size_t i = 0; i < version.size(); ++i) {
    const auto c = static_cast<char>(version[i]);
    const char lower = c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != digest[i]) return false;
  }
  return true;
}

std::int64_t size_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

}  // namespace

JournalEntry DomainTree::journal_entry_of(const Node& node) {
  JournalEntry entry;
  entry.key = node.buffer() ? node.buffer()->key : std::string();
  entry.name = node.name();
  Node* parent = nodes_.find(node.parent);
  if (parent != nullptr) entry.parent = parent->identifier();
  std::deque<std::string> names;
  for (Node* at = parent; at != nullptr && at->ino != kRootInode && names.size() < 4096;
       at = nodes_.find(at->parent))
    names.emplace_front(at->name());
  entry.parent_path.assign(names.begin(), names.end());
  if (node.local == Node::Local::None && !node.identifier().empty()) entry.item = node.identifier();
  return entry;
}

int DomainTree::record_write(const Node& node) {
  if (!node.buffer() || node.local == Node::Local::Excluded) return 0;
  if (Status recorded = journal_->record(journal_entry_of(node), *node.buffer()); !recorded) {
    log(fmt::format("cannot keep what was written to {}: {}", node.name(),
                    recorded.error().chain()));
    return EIO;
  }
  changed_.notify_all();  // the hand-over thread sees what is due now
  return 0;
}

void DomainTree::finish_write(Lock& lock, fuse_ino_t ino) {
  Node* node = nodes_.find(ino);
  if (node == nullptr || node->detached) return;
  nodes_.note_write_back(*node);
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
  const Clock::duration wait = retry_wait(state.failed_handoffs);
  state.retry_at = Clock::now() + wait;
  changed_.notify_all();  // the hand-over thread waits for the retry
  log(fmt::format("{} failed (try {}), tried again in {} s: {}", what, state.failed_handoffs,
                  std::chrono::duration_cast<std::chrono::seconds>(wait).count(), describe(error)));
}

void DomainTree::taken(Node& node, const std::shared_ptr<WriteBuffer>& buffer,
                       std::uint64_t generation, std::string digest, const ItemProperties& item) {
  nodes_.bind(node, item);
  WriteBack& state = node.writing();
  state.failed_handoffs = 0;
  state.retry_at = {};
  if (state.buffer == buffer && buffer->generation == generation) {
    buffer->dirty = false;
    journal_->remove_record(buffer->key);
    state.awaited_digest = std::move(digest);
    state.awaited_from = node.content_version();
    state.awaited_since = Clock::now();
  }
  confirm_if_current(node);
}

void DomainTree::confirm_if_current(Node& node) {
  if (!node.buffer() || node.buffer()->dirty || node.write_back().awaited_digest.empty() ||
      node.writers > 0 || node.creating)
    return;
  WriteBack& state = node.writing();
  const bool written = version_is(node.content_version(), state.awaited_digest);
  const bool answered = node.content_version() != state.awaited_from;
  const bool too_long = Clock::now() - state.awaited_since > kAwaitLimit;
  if (!written && !answered && !too_long) return;
  if (written && !node.identifier().empty()) {
    // The buffer is the service's version: it serves as the read copy.
    state.buffer->keep_file = true;
    copies_.put(std::string(node.identifier()), node.content_version(), state.buffer->path, true);
    node.set_kernel_version(node.content_version());
  }
  state.buffer.reset();
  state.awaited_digest.clear();
  state.awaited_from.clear();
}

void DomainTree::hand_over_contents(Lock& lock, fuse_ino_t ino) {
  Node* node = nodes_.find(ino);
  if (node == nullptr || node->detached || node->creating || !node->buffer() ||
      !node->buffer()->dirty || node->local != Node::Local::None)
    return;
  std::shared_ptr<WriteBuffer> buffer = node->buffer();
  const std::uint64_t generation = buffer->generation;
  ItemModification modification;
  modification.contents = buffer->path;
  std::string digest;
  auto item = with_service_identifier(lock, ino, std::string(node->identifier()),
                                      [&](const std::string& identifier) {
                                        modification.identifier = identifier;
                                        digest = digest_of(buffer->path);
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
  taken(*node, buffer, generation, std::move(digest), *item);
  forget_listing(item->parent_identifier);
  nodes_.release_if_unused(ino);
}

void DomainTree::create_file(Lock& lock, fuse_ino_t ino) {
  Node* node = nodes_.find(ino);
  if (node == nullptr || node->creating || !node->buffer() || node->local != Node::Local::Pending)
    return;
  Node* folder = nodes_.find(node->parent);
  if (folder == nullptr || folder->identifier().empty()) return;
  const fuse_ino_t folder_ino = folder->ino;
  const std::string container(folder->identifier());
  const std::string name(node->name());
  std::shared_ptr<WriteBuffer> buffer = node->buffer();
  const std::uint64_t generation = buffer->generation;
  std::string digest;
  auto item = with_node_under_way(lock, ino, [&] {
    digest = digest_of(buffer->path);
    return calls_.create_item(container, name, std::filesystem::path(buffer->path));
  });
  node = nodes_.find(ino);
  if (node == nullptr) return;
  if (!item) {
    if (is_excluded_from_sync(item.error())) {
      log(fmt::format("{} is excluded from sync: it stays in this folder alone", name));
      nodes_.exclude(*node);
      journal_->remove_record(buffer->key);
      return;
    }
    if (is_no_such_item(item.error()) && is_temporary_identifier(container) &&
        rebind_temporary(lock, folder_ino)) {
      return;  // the folder has the service's identifier now: the next round uses it
    }
    handoff_failed(*node, fmt::format("creating {}", name), item.error());
    return;
  }
  if (node->local != Node::Local::Pending) return;
  taken(*node, buffer, generation, std::move(digest), *item);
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
  copies_.drop(std::string(original->identifier()));
  nodes_.adopt(*taker, *original);
  WriteBack& state = taker->writing();
  state.buffer->dirty = true;
  state.awaited_digest.clear();
  state.failed_handoffs = 0;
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

bool DomainTree::replay(Lock& lock, Replay& replay) {
  const JournalEntry& entry = replay.entry;
  const std::string path = journal_->data_path(entry.key).string();
  lock.unlock();
  // The answer of the hand-over: none when the extension has the contents.
  auto attempt = [&]() -> std::optional<std::string> {
    if (entry.item && !is_temporary_identifier(*entry.item)) {
      ItemModification modification;
      modification.identifier = *entry.item;
      modification.contents = path;
      auto modified = calls_.modify_item(modification);
      if (modified) return std::nullopt;
      if (!is_no_such_item(modified.error())) return describe(modified.error());
    }
    // The folder, by its identifier or else by its path of names from the root.
    std::string container = entry.parent;
    if (auto parent = calls_.item(container); !parent) {
      if (!is_no_such_item(parent.error())) return describe(parent.error());
      container = std::string(kRootContainerItemIdentifier);
      for (const std::string& name : entry.parent_path) {
        auto listing = list(container);
        if (!listing) return describe(listing.error());
        const std::optional<std::size_t> found = (*listing)->find(name);
        if (!found) return fmt::format("the folder {} is gone", name);
        container = (*listing)->item(*found).identifier;
      }
    }
    auto listing = list(container);
    if (!listing) return describe(listing.error());
    std::string name = entry.name;
    if (const std::optional<std::size_t> found = (*listing)->find(name)) {
      const ItemProperties there = (*listing)->item(*found);
      if (is_folder_type(there.content_type)) {
        name += " (recovered)";
      } else {
        // Made already (its answer was lost with the process) or to be replaced.
        if (version_is(there.version.content, digest_of(path))) return std::nullopt;
        if (is_temporary_identifier(there.identifier) &&
            there.document_size.value_or(-1) == size_of(path))
          return std::nullopt;
        ItemModification modification;
        modification.identifier = there.identifier;
        modification.contents = path;
        auto modified = calls_.modify_item(modification);
        return modified ? std::nullopt : std::optional(describe(modified.error()));
      }
    }
    auto created = calls_.create_item(container, name, std::filesystem::path(path));
    if (created || is_excluded_from_sync(created.error())) return std::nullopt;
    return describe(created.error());
  };
  std::optional<std::string> failed = attempt();
  lock.lock();
  if (!failed) {
    log(fmt::format("{}, written before the last stop, is handed over", entry.name));
    journal_->remove(entry.key);
    return true;
  }
  ++replay.failures;
  const Clock::duration wait = retry_wait(replay.failures);
  replay.retry_at = Clock::now() + wait;
  log(
      fmt::format("handing over {}, written before the last stop, failed (try {}), tried again "
                  "in {} s: {}",
                  entry.name, replay.failures,
                  std::chrono::duration_cast<std::chrono::seconds>(wait).count(), *failed));
  return false;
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
    if (node->local == Node::Local::Pending && node->buffer()) {
      const Clock::time_point settled_at = node->write_back().settled_at;
      const bool settled = settled_at != Clock::time_point{} && node->writers == 0 &&
                           settled_at + kCreationHold <= now;
      if (everything || (settled && may_retry)) create_file(lock, ino);
    } else if (node->local == Node::Local::None && node->buffer() && node->buffer()->dirty) {
      if (everything || (node->writers == 0 && may_retry)) hand_over_contents(lock, ino);
    }
    if ((node = nodes_.find(ino)) != nullptr) {
      confirm_if_current(*node);
      nodes_.release_if_unused(ino);
    }
  }
}

std::optional<Clock::time_point> DomainTree::next_handoff() {
  std::optional<Clock::time_point> next;
  const auto consider = [&](Clock::time_point at) {
    if (!next || at < *next) next = at;
  };
  for (const Replay& replay : replays_) consider(replay.retry_at);
  for (const fuse_ino_t ino : nodes_.with_write_back()) {
    const Node* node = nodes_.find(ino);
    // A node under way is announced when its call ends.
    if (node == nullptr || node->creating || node->detached) continue;
    const WriteBack& state = node->write_back();
    if (node->rename_held()) consider(std::max(state.renamed_at + kRenameHold, state.retry_at));
    if (node->local == Node::Local::Pending && node->buffer()) {
      if (state.settled_at != Clock::time_point{} && node->writers == 0)
        consider(std::max(state.settled_at + kCreationHold, state.retry_at));
    } else if (node->local == Node::Local::None && node->buffer() && node->buffer()->dirty) {
      if (node->writers == 0) consider(state.retry_at);
    }
    // A buffer that waited too long for the service's version goes.
    if (node->buffer() && !state.awaited_digest.empty())
      consider(state.awaited_since + kAwaitLimit + std::chrono::milliseconds(1));
  }
  return next;
}

void DomainTree::handoff_loop() {
  // It sleeps until the earliest hand-over is due (a hold's end, a retry, a buffer's wait), or
  // until a request or a signal changes what is to do: with nothing written, it never wakes.
  std::optional<Clock::time_point> round_ended;
  Lock lock(mutex_);
  while (!stopping_) {
    std::optional<Clock::time_point> due = next_handoff();
    if (due && round_ended) due = std::max(*due, *round_ended + kHandoffTick);
    if (!due) {
      changed_.wait(lock);
      continue;
    }
    if (*due > Clock::now()) {
      changed_.wait_until(lock, *due);
      continue;
    }
    lock.unlock();
    hand_over_due(false);
    lock.lock();
    round_ended = Clock::now();
  }
}

}  // namespace kestro::platform::fileprovider::mount
