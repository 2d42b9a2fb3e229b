// The write-back: what programs wrote is committed to the journal at their close or fsync and
// then goes to the extension (create_item for a new file once no one has written it for a
// moment, modify_item for an existing one at its last close, a held-back rename after its
// moment). What fails is kept and tried again with a growing wait; entries of an earlier run
// go first. The written bytes stay the file until the service's version of the item is them
// (write_state.h): record and buffer go then, never before.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

#include "platform/fileprovider/folder_icons.h"
#include "platform/fileprovider/fuse/domain_tree.h"
#include "platform/fileprovider/fuse/errno_map.h"
#include "platform/fileprovider/fuse/requests.h"
#include "platform/fileprovider/provider_errors.h"
#include "upload/sha256.h"

namespace kestro::platform::fileprovider::mount {

namespace {

constexpr std::chrono::seconds kFirstRetry{2};
constexpr std::chrono::seconds kLastRetry{300};
// Work still due right after a round (a hand-over that cannot go yet) is looked at again
// after this long, not at once.
constexpr std::chrono::milliseconds kHandoffTick{200};
// How long the hand-over thread sleeps when nothing at all waits (no file written, replayed or
// awaited, no emblem): whatever brings work wakes it, so this only bounds a missed wake-up.
constexpr std::chrono::seconds kIdleHandoffCheck{30};
// How often an earlier run's file that the extension has and no request took up is looked at.
constexpr std::chrono::seconds kAwaitedCheck{30};
// How deep below the root the first folders that hold files are: an organisation's workspace,
// a share of "Shared with me".
constexpr std::size_t kFirstFolderDepth = 2;
// The emblem of a file whose upload failed for good (an icon of the desktop's theme).
constexpr std::string_view kFailedEmblem = "emblem-important";
// How many earlier hand-overs of a file are remembered while the last one is awaited.
constexpr std::size_t kEarlierDigests = 8;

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

std::int64_t written_size_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

// A content version as the journal keeps it (its bytes as text), and back.
std::string text_of(const std::vector<std::uint8_t>& version) {
  return std::string(version.begin(), version.end());
}
std::vector<std::uint8_t> bytes_of(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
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
  nodes_.note_write_back(*node);
  changed_.notify_all();  // the hand-over thread may be sleeping without a tick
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
      if (state.earlier_digests.size() > kEarlierDigests)
        state.earlier_digests.erase(state.earlier_digests.begin());
    }
    state.state = next_state(state.state, WriteEvent::Taken);
    state.taken_from = node.content_version();
    state.taken_digest = buffer->committed_digest;
    state.awaits_change = !state.earlier_digests.empty() &&
                          version_is(node.content_version(), buffer->committed_digest);
    (void)record_write(node);
  }
  confirm_if_current(node);
}

void DomainTree::release_written(Node& node, bool as_read_copy) {
  WriteBack& state = node.writing();
  if (!state.buffer) return;
  if (as_read_copy && !node.identifier().empty()) {
    // The buffer is the service's version: it serves as the read copy.
    const std::vector<std::uint8_t> version = node.content_version().empty()
                                                  ? bytes_of(state.buffer->committed_digest)
                                                  : node.content_version();
    // Out of the journal's buffers: it is a copy of the service's file now.
    const std::string copy = journal_->copy_path(state.buffer->key).string();
    if (::rename(state.buffer->path.c_str(), copy.c_str()) == 0) state.buffer->path = copy;
    state.buffer->keep_file = true;
    copies_.put(std::string(node.identifier()), version, state.buffer->path, true);
    node.set_kernel_version(version);
  } else {
    // The kernel's pages are of the written bytes: the next open drops them.
    node.set_kernel_version({});
  }
  if (state.state == WriteState::Failed) show_failure(node, false);
  journal_->remove_record(state.buffer->key);
  state.buffer.reset();
  state.recorded = false;
  state.taken_from.clear();
  state.taken_digest.clear();
  state.earlier_digests.clear();
  state.awaits_change = false;
  state.state = WriteState::Confirmed;
}

void DomainTree::take_up_awaited(Node& node) {
  if (node.folder || node.buffer() || node.detached || node.local != Node::Local::None ||
      node.identifier().empty())
    return;
  const Node* folder = nodes_.find(node.parent);
  const std::string_view parent = folder != nullptr ? folder->identifier() : std::string_view();
  auto is_node = [&](const Replay& awaited) {
    const JournalEntry& entry = awaited.entry;
    if (entry.item && *entry.item == node.identifier()) return true;
    // A new file whose temporary identifier the service's item replaced while no node had it.
    return entry.item && is_temporary_identifier(*entry.item) &&
           !is_temporary_identifier(node.identifier()) && entry.parent == parent &&
           entry.name == node.name();
  };
  auto found = std::find_if(awaited_.begin(), awaited_.end(), is_node);
  if (found == awaited_.end()) return;
  const JournalEntry entry = std::move(found->entry);
  awaited_.erase(found);
  const std::string path = journal_->data_path(entry.key).string();
  const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    log(fmt::format("the written bytes of {} cannot be opened: {}", entry.name,
                    std::strerror(errno)));
    journal_->set_aside(entry.key);
    return;
  }
  auto buffer = std::make_shared<WriteBuffer>(entry.key, path, fd);
  buffer->committed_size = entry.size.value_or(written_size_of(path));
  buffer->committed_digest = entry.digest.value_or(digest_of(path));
  WriteBack& state = node.writing();
  state.buffer = std::move(buffer);
  state.state = entry.state;
  state.recorded = true;
  state.failed_handoffs = entry.tries;
  state.last_error = entry.last_error.value_or(std::string());
  if (entry.state == WriteState::Failed) show_failure(node, true);
  state.taken_from = bytes_of(entry.taken_from.value_or(std::string()));
  state.taken_digest = entry.digest.value_or(std::string());
  state.earlier_digests = entry.earlier_digests;
  state.recorded_parent = node.parent;
  state.recorded_name = entry.name;
  state.recorded_item = entry.item.value_or(std::string());
  nodes_.note_write_back(node);
  changed_.notify_all();  // the hand-over thread may be sleeping without a tick
}

void DomainTree::keep_apart(Node& node, std::string_view suffix) {
  WriteBack& state = node.writing();
  std::string name = std::string(node.name()) + std::string(suffix);
  for (int n = 2; nodes_.child(node.parent, name) != nullptr && n < 100; ++n)
    name = fmt::format("{}{} {}", node.name(), suffix, n);
  log(fmt::format("the service has a later version of {}: what was written is kept as {}",
                  node.name(), name));
  show_failure(node, false);
  Node& apart = nodes_.put_local(node.parent, name);
  WriteBack& kept = apart.writing();
  kept.buffer = std::move(state.buffer);
  kept.buffer->dirty = true;
  kept.state = next_state(state.state, WriteEvent::HandOverAgain);
  kept.settled_at = Clock::now();
  (void)record_write(apart);
  state.recorded = false;
  state.taken_from.clear();
  state.taken_digest.clear();
  state.earlier_digests.clear();
  state.state = WriteState::Confirmed;
  node.set_kernel_version({});
  changed_.notify_all();
}

void DomainTree::confirm_if_current(Node& node) {
  if (!node.buffer()) {
    if (!awaited_.empty()) take_up_awaited(node);
    if (!node.buffer()) return;
  }
  WriteBack& state = node.writing();
  // Written since (its close starts over), or not with the extension yet.
  if (!is_with_extension(state.state) || !state.buffer->committed() || node.detached ||
      node.local != Node::Local::None)
    return;
  if (state.recorded &&
      (state.recorded_item != node.identifier() || state.recorded_parent != node.parent ||
       state.recorded_name != node.name()))
    (void)record_write(node);
  const std::string_view identifier = node.identifier();
  if (identifier.empty()) return;
  // (A node taken up from an earlier run knows its version by its fingerprint alone until its
  // next refresh.)
  const std::string& digest = state.buffer->committed_digest;
  const bool ours =
      !is_temporary_identifier(identifier) &&
      (version_is(node.content_version(), digest) || node.content_version_is(bytes_of(digest)));
  const bool earlier = std::any_of(
      state.earlier_digests.begin(), state.earlier_digests.end(), [&](const std::string& d) {
        return version_is(node.content_version(), d) || node.content_version_is(bytes_of(d));
      });
  const bool later = !ours && !earlier && !is_temporary_identifier(identifier) &&
                     !node.content_version_is(state.taken_from);
  if (state.awaits_change) {
    if (!ours) state.awaits_change = false;
    return;
  }
  if (later) {
    if (state.state == WriteState::Failed) {
      // Never uploaded: the bytes stay beside the service's version.
      keep_apart(node, " (conflicted)");
      return;
    }
    log(fmt::format("the service has a later version of {} than the one written", node.name()));
    state.state = next_state(state.state, WriteEvent::Superseded);
    release_written(node, false);
    return;
  }
  if (!ours) {
    if (node.sync_error && state.state == WriteState::HandedOver) {
      state.state = next_state(state.state, WriteEvent::UploadFailed);
      state.last_error = "its upload failed for good (the transfers list says why)";
      (void)record_write(node);
      log(fmt::format("the upload of {} failed: what was written stays the file", node.name()));
      show_failure(node, true);
    }
    return;
  }
  state.state = next_state(state.state, WriteEvent::ServiceHasIt);
  // A writer still open, or a hand-over under way, keeps the buffer a moment longer.
  if (node.writers > 0 || node.creating) return;
  state.state = next_state(state.state, WriteEvent::Released);
  release_written(node, true);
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
        rebind_temporary(lock, folder_ino)) {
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
  if (state.earlier_digests.size() > kEarlierDigests)
    state.earlier_digests.erase(state.earlier_digests.begin(),
                                state.earlier_digests.end() - kEarlierDigests);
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

std::optional<std::string> DomainTree::find_folder(const JournalEntry& entry,
                                                   std::string& container, bool& recovered) {
  // By its identifier, or else by its path of names from the root.
  container = entry.parent;
  recovered = false;
  auto parent = calls_.item(container);
  if (parent) return std::nullopt;
  if (!is_no_such_item(parent.error())) return describe(parent.error());
  container = std::string(kRootContainerItemIdentifier);
  std::size_t depth = 0;
  for (const std::string& name : entry.parent_path) {
    auto listing = list(container);
    if (!listing) return describe(listing.error());
    const std::optional<std::size_t> found = (*listing)->find(name);
    const ItemProperties there = found ? (*listing)->item(*found) : ItemProperties{};
    if (!found || !is_folder_type(there.content_type)) {
      // Gone: the file goes to the nearest folder of its path that is still there, below the
      // root's organisations and "Shared with me" (which hold no files).
      if (depth < kFirstFolderDepth) return fmt::format("the folder {} is gone", name);
      recovered = true;
      return std::nullopt;
    }
    container = there.identifier;
    ++depth;
  }
  return std::nullopt;
}

bool DomainTree::replay(Lock& lock, Replay& replay) {
  JournalEntry& entry = replay.entry;
  const std::string path = journal_->data_path(entry.key).string();
  lock.unlock();
  if (!journal_->committed_bytes_intact(entry)) {
    lock.lock();
    // A writer cut short by an error (a kill, a lost connection) wrote after the last close
    // that returned 0, over those bytes: what is there was never committed.
    log(
        fmt::format("{}, written before the last stop, was changed by a write that never "
                    "ended: it is not handed over, and is kept aside in the journal",
                    entry.name));
    journal_->set_aside(entry.key);
    return true;
  }
  if (!entry.digest) {
    entry.digest = digest_of(path);
    entry.size = written_size_of(path);
  }
  const std::string digest = entry.digest.value_or(std::string());
  // The item that has the contents now; none when nothing is to be awaited.
  std::optional<ItemProperties> holder;
  auto attempt = [&]() -> std::optional<std::string> {
    if (entry.item && !is_temporary_identifier(*entry.item)) {
      ItemModification modification;
      modification.identifier = *entry.item;
      modification.contents = path;
      auto modified = calls_.modify_item(modification);
      if (modified) {
        holder = *modified;
        return std::nullopt;
      }
      if (!is_no_such_item(modified.error())) return describe(modified.error());
    }
    std::string container;
    bool recovered = false;
    if (auto failed = find_folder(entry, container, recovered)) return failed;
    auto listing = list(container);
    if (!listing) return describe(listing.error());
    std::string name = recovered ? entry.name + " (recovered)" : entry.name;
    if (const std::optional<std::size_t> found = (*listing)->find(name)) {
      const ItemProperties there = (*listing)->item(*found);
      if (is_folder_type(there.content_type)) {
        name += " (recovered)";
      } else {
        // Made already (its answer was lost with the process) or to be replaced.
        if (version_is(there.version.content, digest)) return std::nullopt;
        if (is_temporary_identifier(there.identifier) &&
            entry.item == std::optional<std::string>(there.identifier) &&
            there.document_size.value_or(-1) == entry.size.value_or(-2)) {
          holder = there;
          return std::nullopt;
        }
        ItemModification modification;
        modification.identifier = there.identifier;
        modification.contents = path;
        auto modified = calls_.modify_item(modification);
        if (!modified) return describe(modified.error());
        holder = *modified;
        return std::nullopt;
      }
    }
    auto created = calls_.create_item(container, name, std::filesystem::path(path));
    if (created) {
      holder = *created;
      return std::nullopt;
    }
    if (is_excluded_from_sync(created.error())) return std::nullopt;
    return describe(created.error());
  };
  std::optional<std::string> failed = attempt();
  lock.lock();
  if (!failed) {
    log(fmt::format("{}, written before the last stop, is handed over", entry.name));
    if (!holder || entry.size.value_or(0) == 0 || version_is(holder->version.content, digest)) {
      journal_->remove(entry.key);
      return true;
    }
    // Read from what was written until the service has it, as a file of this run is.
    entry.item = holder->identifier;
    entry.parent = holder->parent_identifier;
    entry.name = holder->filename;
    entry.state = next_state(entry.state, WriteEvent::Taken);
    entry.tries = 0;
    entry.last_error.reset();
    entry.taken_from = text_of(holder->version.content);
    (void)journal_->rewrite(entry);
    awaited_.push_back(Replay{std::move(entry), Clock::now() + kAwaitedCheck});
    return true;
  }
  ++replay.failures;
  entry.tries = replay.failures;
  entry.last_error = *failed;
  (void)journal_->rewrite(entry);
  const Clock::duration wait = retry_wait(replay.failures);
  replay.retry_at = Clock::now() + wait;
  log(
      fmt::format("handing over {}, written before the last stop, failed (try {}), tried again "
                  "in {} s: {}",
                  entry.name, replay.failures,
                  std::chrono::duration_cast<std::chrono::seconds>(wait).count(), *failed));
  return false;
}

bool DomainTree::check_awaited(Lock& lock, Replay& awaited) {
  JournalEntry& entry = awaited.entry;
  if (!entry.item) return true;
  const std::string identifier = *entry.item;
  lock.unlock();
  // What the item is now: the service's item that replaced a temporary one is found in its
  // folder under its name.
  std::optional<ItemProperties> now;
  std::optional<std::string> failed;
  if (auto item = calls_.item(identifier)) {
    now = *item;
  } else if (!is_no_such_item(item.error())) {
    failed = describe(item.error());
  } else if (is_temporary_identifier(identifier)) {
    std::string container;
    bool recovered = false;
    failed = find_folder(entry, container, recovered);
    if (!failed && !recovered) {
      if (auto listing = list(container); !listing) {
        failed = describe(listing.error());
      } else if (const std::optional<std::size_t> found = (*listing)->find(entry.name)) {
        ItemProperties there = (*listing)->item(*found);
        if (!is_folder_type(there.content_type) && !is_temporary_identifier(there.identifier))
          now = std::move(there);
      }
    }
  }
  lock.lock();
  awaited.retry_at = Clock::now() + kAwaitedCheck;
  if (failed) return false;
  if (!now) {
    // Neither the item nor the service's file is there: the bytes are handed over anew.
    log(fmt::format("{} is not on the service: it is handed over again", entry.name));
    entry.state = next_state(entry.state, WriteEvent::HandOverAgain);
    if (!is_temporary_identifier(identifier)) entry.item.reset();
    (void)journal_->rewrite(entry);
    replays_.push_back(Replay{std::move(entry)});
    return true;
  }
  if (is_temporary_identifier(now->identifier)) {
    const bool sync_error =
        now->decorations && std::find(now->decorations->begin(), now->decorations->end(),
                                      kSyncErrorDecoration) != now->decorations->end();
    if (sync_error && entry.state == WriteState::HandedOver) {
      entry.state = next_state(entry.state, WriteEvent::UploadFailed);
      (void)journal_->rewrite(entry);
    }
    return false;
  }
  const std::string digest = entry.digest.value_or(std::string());
  const bool earlier =
      std::any_of(entry.earlier_digests.begin(), entry.earlier_digests.end(),
                  [&](const std::string& d) { return version_is(now->version.content, d); });
  if (version_is(now->version.content, digest) ||
      (!earlier && now->version.content != bytes_of(entry.taken_from.value_or(std::string())))) {
    // The service has the bytes, or a later version of its own.
    log(fmt::format("{}, written before the last stop, is on the service", entry.name));
    journal_->remove(entry.key);
    return true;
  }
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

void DomainTree::show_failure(const Node& node, bool failed) {
  if (mount_point_.empty()) return;
  std::deque<std::string> names{std::string(node.name())};
  for (Node* at = nodes_.find(node.parent);
       at != nullptr && at->ino != kRootInode && names.size() < 4096; at = nodes_.find(at->parent))
    names.emplace_front(at->name());
  std::string path;
  for (const std::string& name : names) path += (path.empty() ? "" : "/") + name;
  emblems_due_.emplace_back(std::move(path), failed);
  changed_.notify_all();
}

void DomainTree::apply_emblems() {
  std::vector<std::pair<std::string, bool>> due;
  std::filesystem::path folder;
  {
    std::lock_guard lock(mutex_);
    due.swap(emblems_due_);
    folder = mount_point_;
  }
  // Through the mount itself, with the lock let go: GIO looks the file up there.
  for (const auto& [path, failed] : due) {
    const bool set = set_file_emblem(
        folder / path, failed ? std::optional<std::string>(kFailedEmblem) : std::nullopt);
    if (!set && failed) log(fmt::format("{} cannot show its emblem (no metadata service)", path));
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
