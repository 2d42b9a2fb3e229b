// Until the service has what was written: a written file's node is held against the item the
// extension shows for it. Once that is the service's item with the written bytes' SHA-256 as
// its content version, the buffer becomes the item's read copy and the record goes; a later
// version of the service's own lets the written one go (kept apart beside it first when it was
// never uploaded); an upload that failed for good marks the file with an emblem (write_state.h).
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <deque>

#include "platform/fileprovider/folder_icons.h"
#include "platform/fileprovider/mount/domain_tree.h"
#include "platform/fileprovider/mount/limits.h"
#include "platform/fileprovider/mount/requests.h"
#include "platform/fileprovider/mount/written_bytes.h"

namespace kestro::platform::fileprovider::mount {

namespace {

// The emblem of a file whose upload failed for good (an icon of the desktop's theme).
constexpr std::string_view kFailedEmblem = "emblem-important";

}  // namespace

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
  state.earlier_forgotten = false;
  state.awaits_change = false;
  state.state = WriteState::Confirmed;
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
  state.earlier_forgotten = false;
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
  const bool later = !ours && !earlier && !state.earlier_forgotten &&
                     !is_temporary_identifier(identifier) &&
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

void DomainTree::show_failure(const Node& node, bool failed) {
  if (mount_point_.empty()) return;
  std::deque<std::string> names{std::string(node.name())};
  for (Node* at = nodes_.find(node.parent);
       at != nullptr && at->ino != kRootInode && names.size() < kMaxFolderDepth;
       at = nodes_.find(at->parent))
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

}  // namespace kestro::platform::fileprovider::mount
