// The journal's entries of an earlier run: each is handed over again (to its item, else by its
// folder's path of names to the nearest folder of it still there), then awaited until the
// service has its bytes. A node of its item that a request finds meanwhile takes up its written
// bytes and reads from them, as a file written in this run does.
#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/fileprovider/mount/domain_tree.h"
#include "platform/fileprovider/mount/errno_map.h"
#include "platform/fileprovider/mount/limits.h"
#include "platform/fileprovider/mount/requests.h"
#include "platform/fileprovider/mount/written_bytes.h"

namespace kestro::platform::fileprovider::mount {

namespace {

// How deep below the root the first folders that hold files are: an organisation's workspace,
// a share of "Shared with me".
constexpr std::size_t kFirstFolderDepth = 2;

}  // namespace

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
  state.earlier_forgotten = entry.earlier_forgotten;
  state.recorded_parent = node.parent;
  state.recorded_name = entry.name;
  state.recorded_item = entry.item.value_or(std::string());
  note_write_back(node);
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
    changed_.notify_all();  // the hand-over thread may be sleeping without a tick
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
    changed_.notify_all();  // the hand-over thread may be sleeping without a tick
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
      (!earlier && !entry.earlier_forgotten &&
       now->version.content != bytes_of(entry.taken_from.value_or(std::string())))) {
    // The service has the bytes, or a later version of its own.
    log(fmt::format("{}, written before the last stop, is on the service", entry.name));
    journal_->remove(entry.key);
    return true;
  }
  return false;
}

}  // namespace kestro::platform::fileprovider::mount
