// The domain's tree as the kernel's FUSE requests see it: every request becomes the
// extension's own calls through `ExtensionCalls`, in this process, as the system's would.
//
//   lookup, getattr, opendir/readdirplus   item, children_named and enumerate_items (names,
//                                          sizes, dates and kinds from the items; capabilities
//                                          give the mode bits and what is refused) listings.cpp
//   open/read                              fetch_contents on the first open of a version
//                                          (content_fetches.h); later opens read the local
//                                          copy (local_copies.h)              file_requests.cpp
//   create, write, close                   written into the write journal; a new file is
//                                          created (create_item) once no one has written it
//                                          for `kCreationHold`, an existing file is sent
//                                          (modify_item) at its last close     write_back.cpp
//   mkdir / rename / unlink, rmdir         create_item (a folder) / modify_item / delete_item
//                                                                              name_changes.cpp
//   the main application's signals        kernel notices                     kernel_notices.cpp
//
// What is written is never lost: before a writer's close or fsync returns 0 the contents and
// where they belong are on disk (write_journal.h), and they stay there until the service's
// version of the file is them; a hand-over that fails is tried again with a growing wait, at
// the stop, and at the next start. Only what a close or fsync committed is handed over. A file
// with written contents reads from them, with their size, until the mount sees the item under
// the service's identifier with their SHA-256 as its version (write_state.h), however long
// the upload queue takes and across restarts; the mount never fetches a temporary identifier.
// A file written and not yet created keeps its place, its name and its inode whatever listings
// and signals say.
//
// Each save ends as one change: a file renamed over an existing one (an editor's save through
// a temporary name) becomes one modification of the existing item; a rename within a folder is
// held back for `kRenameHold`, so that an editor that renames the original away, writes the
// new file and deletes the original (vim) also ends as one modification.
//
// Limits: what the mount does not do.
//   - Modes, owners and times are the items' own: chmod, chown and utimes change nothing
//     (and report success, so that cp -p, rsync -a and tar go on).
//   - No links (link, symlink: EPERM), no device files or FIFOs (mknod: EPERM), no extended
//     attributes (ENOTSUP), no RENAME_EXCHANGE (EINVAL).
//   - statfs answers fixed figures: the service's quota is not the mount's business.
//   - Nothing is made at the root (EACCES): it holds the organisations and "Shared with me".
//   - A file the extension excludes from sync stays a file of this mount alone, for as long
//     as the mount runs.
//
// Caching: the kernel keeps entries and attributes for a few seconds (limits.h) and
// a file's pages while its content version stays; it keeps no listing. The mount keeps a
// folder's last listing instead, for the opens and lookups of that folder, until something
// changes it (a signal's part naming the folder, one of its items or an item that it lists, or
// a change made through the mount), until it has gone unused as long as the kernel's entries of
// the folder do (`kIdleEntryRelease`, `kLargeFolderRelease`), or until the kept listings
// together pass their bound (the least recently used go first). What must be current whatever
// was kept (an empty folder's deletion, the journal's replays, a temporary identifier's
// replacement) lists the folder anew. The node table keeps a listed folder's children's inodes
// in the order of its last listing, which the next listing checks before it looks an item up by
// identifier.
//
// Threads: the request handlers run on the session's worker threads; one lock guards the
// tree's tables and is never held across a call of the extension or a kernel notification.
// A hand-over thread sends what is due; a notice thread tells the kernel what signals changed;
// each fetch of contents runs on a thread of its own, so that a reader the kernel interrupts
// (its program got a signal or was killed) ends at once with EINTR (content_fetches.h).
#pragma once

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/fileprovider/extension_calls.h"
#include "platform/fileprovider/host_front.h"
#include "platform/fileprovider/mount/content_fetches.h"
#include "platform/fileprovider/mount/errno_map.h"
#include "platform/fileprovider/mount/local_copies.h"
#include "platform/fileprovider/mount/node_table.h"
#include "platform/fileprovider/mount/write_journal.h"

namespace kestro::platform::fileprovider::mount {

class DomainTree {
 public:
  // `earlier` are the journal's entries of an earlier run: handed over first.
  DomainTree(ExtensionCalls& calls, std::unique_ptr<WriteJournal> journal,
             std::vector<JournalEntry> earlier, MountLog log);
  ~DomainTree();  // stops the workers (handing over what is still pending first)

  static const fuse_lowlevel_ops& operations();

  // The session the kernel notifications go to; null stops them (before it is destroyed).
  void set_session(fuse_session* session);
  // Where the tree is mounted: a written file whose upload failed for good gets the
  // sync-error emblem there (GIO's metadata::emblems); none sets no emblems.
  void set_mount_point(std::filesystem::path folder);
  // Hands over everything now and stops the workers.
  void stop();
  // Ends every wait for contents (its reader gets EINTR) and cancels the fetches: before the
  // session's workers are joined.
  void end_fetches();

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
  void fsync(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  void release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  void mkdir(fuse_req_t req, fuse_ino_t parent, const char* name);
  void unlink(fuse_req_t req, fuse_ino_t parent, const char* name, bool folder);
  void rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t new_parent,
              const char* new_name, unsigned int flags);
  void statfs(fuse_req_t req);

 private:
  // A folder's items as compact records (item_records.h), packed batch by batch into a few
  // large blocks that go back whole once the listing is freed: a listing holds little more
  // than its items' records. A record keeps what the mount reads of an item: not its parent
  // (the listed folder), its metadata version, child count or decorations, nor a file's
  // content type (the mount only tells folders from files), which its items come back
  // without. Each item is found by the offset of its record in its block; the name the kernel
  // sees of it (kernel_names.h) is the record's own filename, kept apart only for the few
  // items shown under another; `find` looks names up in an open-addressed table of item
  // indexes. Built by `add_batch` before it is shared; read-only afterwards.
  class Listing {
   public:
    std::chrono::steady_clock::time_point at;

    // Appends a batch of the extension's items, each named uniquely among the names so far.
    void add_batch(std::vector<ItemProperties> batch);
    std::size_t size() const { return starts_.size(); }
    bool empty() const { return starts_.empty(); }
    ItemProperties item(std::size_t index) const;
    // The same into `into`, reusing its room (readdir reads one item after the other).
    void read_item(std::size_t index, ItemProperties& into) const;
    std::string_view name(std::size_t index) const;
    // The index of the item shown under `name`.
    std::optional<std::size_t> find(std::string_view name) const;
    // Whether an item of the listing may have the identifier (never a wrong no; `seal` first).
    bool may_hold(std::string_view identifier) const;
    // Ends the building: the identifiers' fingerprints sorted for `may_hold`.
    void seal();
    // The memory the listing holds, about.
    std::size_t bytes() const;

   private:
    struct Block {
      std::string records;
      std::size_t first = 0;  // the index of its first item
    };
    // From where the record of the item starts (its end is the reader's business).
    std::string_view record(std::size_t index) const;
    // Where a name's probes start in the table of names.
    std::size_t slot_of(std::string_view name) const;
    // Puts the item into the table of names (which is large enough).
    void place(std::uint32_t index);
    // Makes the table of names room for `items`.
    void make_room(std::size_t items);

    std::vector<Block> blocks_;
    std::vector<std::uint32_t> starts_;  // each item's record's offset in its block
    std::unordered_map<std::uint32_t, std::string> renamed_;  // shown under another name
    // Open addressing: each slot holds an item's index + 1, or 0 when empty; a power of two
    // long, at most three quarters full.
    std::vector<std::uint32_t> slots_;
    // The items' identifiers' 64-bit hashes, sorted: which kept listing a change may touch.
    std::vector<std::uint64_t> identifiers_;
  };
  // A listing kept for the folder's later opens and lookups, and its last use.
  struct KeptListing {
    std::shared_ptr<const Listing> listing;
    std::chrono::steady_clock::time_point used;
  };
  // A listing being made: a change of its folder meanwhile keeps it from being kept.
  struct ListingUnderWay {
    const std::string* container;
    bool changed = false;
  };
  struct DirHandle;
  struct FileHandle;
  struct Notice {
    bool entry = false;  // an entry (parent, name) or an inode (ino, offset)
    fuse_ino_t ino = 0;
    std::string name;
    off_t offset = 0;
  };
  // An entry of an earlier run still to hand over.
  struct Replay {
    JournalEntry entry;
    std::chrono::steady_clock::time_point retry_at{};
    std::uint32_t failures = 0;
  };

  using Lock = std::unique_lock<std::mutex>;

  // listings.cpp
  // A new listing of the folder from the extension (kept for later ones when it may be);
  // `overlapped`, when given, tells whether a change that may touch it came while it was read.
  HostAnswer<std::shared_ptr<const Listing>> list(const std::string& container,
                                                  bool* overlapped = nullptr);
  // The folder's kept listing, or else a new one, read again (a few times at most) while
  // changes came during the reading: what opendir shows.
  HostAnswer<std::shared_ptr<const Listing>> listing_to_show(const std::string& container);
  // The folder's kept listing (marked as used), or none.
  std::shared_ptr<const Listing> kept_listing(const std::string& container);
  // Takes a container's listing out of the kept ones; the caller lets go of it after the lock
  // (freeing a large listing under the lock would hold up every request). A listing of it under
  // way is not kept either.
  std::shared_ptr<const Listing> forget_listing(const std::string& container);
  // The same for every kept listing, into `dropped`.
  void forget_all_listings(std::vector<std::shared_ptr<const Listing>>& dropped);
  // The same for every kept listing that may list the item (it moved or went away from there).
  void forget_listings_holding(std::string_view identifier,
                               std::vector<std::shared_ptr<const Listing>>& dropped);
  // Takes out the listings unused for as long as the kernel's entries of their folders last;
  // answers when the next one is due (none: nothing kept).
  std::optional<std::chrono::steady_clock::time_point> forget_unused_listings(
      std::chrono::steady_clock::time_point now,
      std::vector<std::shared_ptr<const Listing>>& dropped);
  // The child's node (made with no lookup when the listing has it), or an errno. With no
  // recent listing of the folder, an item's own name is asked for alone (children_named).
  tl::expected<Node*, int> resolve_child(Lock& lock, fuse_ino_t parent, const std::string& name);
  // A node made here under a temporary identifier that the service's item has replaced
  // takes the item's identifier, found in its folder's listing under the node's name on the
  // service (a held rename's name before the rename); whether it did.
  bool rebind_temporary(Lock& lock, fuse_ino_t ino);
  // A call made under the node's temporary identifier `sent` found no such item: whether the
  // node has another identifier to ask under now, given meanwhile (a signal, another request
  // bound it while the call was under way) or found by `rebind_temporary`.
  bool follows_replaced(Lock& lock, fuse_ino_t ino, const std::string& sent);
  // Whether the folder, listed empty under its `temporary` identifier, has the service's
  // identifier now (it is rebound when the service's folder has replaced it).
  bool replaced_meanwhile(Lock& lock, fuse_ino_t ino, const std::string& temporary);

  // domain_tree.cpp
  fuse_entry_param entry_of(const Node& node) const;
  struct stat attributes_of(const Node& node) const;
  void reply_entry(fuse_req_t req, Node& node);
  void wait_settled(Lock& lock, Node*& node, fuse_ino_t ino);

  // file_requests.cpp
  struct ReadCopy {
    int fd = -1;
    std::string identifier;
    std::string path;
    // No copy yet: the fetch waits for the first read (`fd` none); the version opened.
    bool deferred = false;
    std::vector<std::uint8_t> version;
    std::uint64_t size = 0;  // the item's at the open
  };
  // Opens a read copy of the item at its current version, fetching it when there is none; the
  // copy or an errno. A fetch waits for `req` (none: a wait no interrupt ends), and ends with
  // EINTR when the kernel interrupts it (its program got a signal or was killed). With
  // `may_defer`, a file larger than `kStartBytes` with no copy is not fetched here: the caller
  // fetches its first bytes, and the reads past them the whole file (read_deferred).
  tl::expected<ReadCopy, int> open_copy(Lock& lock, fuse_ino_t ino, bool* same_version,
                                        fuse_req_t req, bool may_defer = false);
  // The item's contents as the extension fetched them (by `fetches`: the whole contents, or
  // their first bytes), or an errno; called without the lock.
  tl::expected<FetchedContents, int> fetch_for(fuse_req_t req, const std::string& identifier,
                                               ContentFetches& fetches);
  tl::expected<FetchedContents, int> fetch_for(fuse_req_t req, const std::string& identifier) {
    return fetch_for(req, identifier, fetches_);
  }
  // A read of a handle whose whole fetch was deferred: within the first bytes, from their copy;
  // else from the whole file's, fetched for the first such read and read as it arrives.
  void read_deferred(fuse_req_t req, std::size_t size, off_t offset, FileHandle& handle);
  // Give the handle the copy of its file's first bytes, or its whole copy when that is what
  // there is or came; 0 or an errno.
  int open_start_copy(Lock& lock, fuse_req_t req, FileHandle& handle);
  // The descriptor that holds the file's first `bytes` bytes: the whole copy, or the whole
  // fetch's partial file once they arrived there (the handle's share of the fetch waits for
  // `req`); or an errno.
  tl::expected<int, int> follow_whole_copy(Lock& lock, fuse_req_t req, FileHandle& handle,
                                           std::uint64_t bytes);
  // Takes the file at `path` as the handle's whole copy (held); false when it cannot be opened.
  bool take_whole_copy(FileHandle& handle, const std::string& path);
  // The handle's copies are no longer held by it.
  void let_go_copies(FileHandle& handle);
  // The handle is no longer among the deferred ones; its share of the whole fetch, which the
  // caller lets go with no lock held (the last one cancels the fetch).
  std::shared_ptr<ContentFetches::Share> forget_deferred(FileHandle& handle);
  // Fills `buffer` with the file's current contents; 0 or the errno to answer. `node` is
  // looked up again: the fetch lets the lock go.
  int fill_with_contents(Lock& lock, fuse_ino_t ino, Node*& node, WriteBuffer& buffer,
                         fuse_req_t req);
  // Gives an existing file a write buffer (its contents unless `empty`); 0 or an errno.
  int ensure_buffer(Lock& lock, fuse_ino_t ino, Node*& node, bool empty, fuse_req_t req = nullptr);
  // A handle of the file for open and for create of an existing name; 0 or an errno.
  int open_handle(Lock& lock, fuse_ino_t ino, fuse_file_info* fi, fuse_req_t req);
  // After a close that could not keep what was written: a new file no close ever kept goes
  // (it is not listed, and nothing of it reaches the service).
  void drop_unkept(Lock& lock, Node& node);

  // write_back.cpp
  JournalEntry journal_entry_of(const Node& node);
  // Writes the node's journal record as it stands (nothing while nothing was committed); 0 or
  // the errno.
  int record_write(Node& node);
  // Marks a node as having write-back work and wakes the hand-over thread, which sleeps while
  // no node has any.
  void note_write_back(const Node& node) {
    nodes_.note_write_back(node);
    changed_.notify_all();
  }
  // A writer's close or fsync: what the buffer holds is committed (its size and SHA-256) and
  // recorded; 0 or the errno for close(). The lock is let go while the bytes are hashed.
  int commit_write(Lock& lock, fuse_ino_t ino);
  // After the last writer's close, or a truncation by path: a new file waits its moment, an
  // existing file's contents are handed over now.
  void finish_write(Lock& lock, fuse_ino_t ino);
  void hand_over_contents(Lock& lock, fuse_ino_t ino);
  void create_file(Lock& lock, fuse_ino_t ino);
  void send_held_rename(Lock& lock, fuse_ino_t ino);
  // The extension took the buffer's committed contents (as they were at `generation`) for
  // `item`.
  void taken(Node& node, const std::shared_ptr<WriteBuffer>& buffer, std::uint64_t generation,
             const ItemProperties& item);
  void handoff_failed(Node& node, std::string_view what, const ProviderError& error);
  // The file at `taker` becomes the item of `original` (an editor's save): one modification.
  void adopt(Lock& lock, fuse_ino_t taker, fuse_ino_t original);
  // Hands over what is due (everything, ignoring the holds and waits, at the stop).
  void hand_over_due(bool everything);
  // At the stop: the buffers of files not yet confirmed stay on disk for the next start.
  void keep_written_files();
  // Every tick: the stale listings let go, and what is due handed over.
  void handoff_loop();

  // write_confirmation.cpp
  // Moves the written file's state on from what the node shows of its item now: confirmed
  // once it is the service's item with the written digest as its version (the buffer becomes
  // the read copy, the record goes), failed when its upload failed for good, and let go when
  // the service has a later version (kept apart first when it was never uploaded). A node
  // that is an earlier run's file still awaited takes up its buffer first.
  void confirm_if_current(Node& node);
  // The buffer goes (as the read copy when it is the service's version) with its record.
  void release_written(Node& node, bool as_read_copy);
  // The written bytes become a new file beside the node, named with `suffix`.
  void keep_apart(Node& node, std::string_view suffix);
  // The file's emblem follows its state (failed or not), set by the hand-over thread.
  void show_failure(const Node& node, bool failed);
  void apply_emblems();

  // earlier_writes.cpp
  void take_up_awaited(Node& node);
  // The folder an earlier run's entry belongs to (by identifier, else by its path of names):
  // none, or the error. `recovered`: the folder is gone and `container` is the nearest folder
  // of its path that is left.
  std::optional<std::string> find_folder(const JournalEntry& entry, std::string& container,
                                         bool& recovered);
  bool replay(Lock& lock, Replay& replay);
  // An earlier run's file the extension has and no node took up: whether it is done with.
  bool check_awaited(Lock& lock, Replay& awaited);

  // name_changes.cpp
  // A folder moved to another container (the extension let it go): when files below it wait
  // to be created, it moves to its new place here with the folders down to them, each under
  // an identifier of one made here, and whether it did (else it is to be detached).
  bool await_moved_folder(fuse_ino_t ino, fuse_ino_t new_parent, const std::string& new_name);

  // kernel_notices.cpp
  void on_signal(const SignalReaction& part);
  // What a part of a signal changed in the tables, as the notices the kernel is to get; the
  // listings it makes stale go to `dropped`.
  std::vector<Notice> notices_of(const SignalReaction& part,
                                 std::vector<std::shared_ptr<const Listing>>& dropped);
  void notice_loop();
  // The files' entries of `folder` are to be dropped at `at` (replacing an earlier time).
  void release_entries_at(fuse_ino_t folder, std::chrono::steady_clock::time_point at);
  // How long after a use of `folder` its files' entries are dropped.
  std::chrono::steady_clock::duration entry_release_after(fuse_ino_t folder);
  // The notices that drop the entries of the folders whose release is due (and forgets them);
  // the names of the due folders of which the kernel held no entry any more go to `let_go`.
  std::vector<Notice> due_entry_releases(std::chrono::steady_clock::time_point now,
                                         std::vector<std::string>& let_go);
  void notify(std::vector<Notice> notices);

  void log(std::string_view line) const;

  // Runs a call of the extension with the lock let go, the node marked as under way meanwhile
  // (requests on it wait for it: wait_settled). The node is to be looked up again after.
  template <class Call>
  auto with_node_under_way(Lock& lock, fuse_ino_t ino, Call&& call) {
    if (Node* node = nodes_.find(ino)) node->creating = true;
    lock.unlock();
    auto answer = call();
    lock.lock();
    if (Node* node = nodes_.find(ino)) node->creating = false;
    changed_.notify_all();
    return answer;
  }

  // As `with_node_under_way`, the call given the node's `identifier`. A node made here may still
  // carry its temporary identifier after the service's item replaced it (its upload ended and the
  // sync took the item in before this mount heard of it): it is bound to that item and the call
  // made again, so that a rename, an edit or a deletion just after an upload reaches the item.
  template <class Call>
  auto with_service_identifier(Lock& lock, fuse_ino_t ino, std::string identifier, Call&& call) {
    const Node* node = nullptr;
    auto answer = with_node_under_way(lock, ino, [&] { return call(identifier); });
    if (!answer && is_no_such_item(answer.error()) && is_temporary_identifier(identifier) &&
        follows_replaced(lock, ino, identifier) && (node = nodes_.find(ino)) != nullptr) {
      identifier = node->identifier();
      answer = with_node_under_way(lock, ino, [&] { return call(identifier); });
    }
    return answer;
  }

  // The host keeps its listeners for its life; the tree's listener reaches the tree only
  // while it exists.
  struct ListenerGate {
    std::mutex mutex;
    DomainTree* tree = nullptr;
  };

  ExtensionCalls& calls_;
  std::shared_ptr<ListenerGate> gate_ = std::make_shared<ListenerGate>();
  std::unique_ptr<WriteJournal> journal_;
  MountLog log_;
  const uid_t uid_;
  const gid_t gid_;

  std::mutex mutex_;
  std::condition_variable changed_;
  NodeTable nodes_;
  LocalCopies copies_;
  // The copies of files' first bytes, for readers that read no further.
  LocalCopies start_copies_{kStartCopiesLimit};
  // After the lock and the copies: their threads put what they fetched into the copies.
  ContentFetches fetches_;
  ContentFetches start_fetches_;
  // The open handles whose whole fetch was deferred, by item: the kernel's page cache serves
  // the reads of one file's handles alike (one handle's read-ahead fills the pages another
  // reads), so that a share of the whole fetch taken by one is held by all of them until their
  // releases.
  std::unordered_map<std::string, std::vector<FileHandle*>> deferred_handles_;
  std::unordered_map<std::string, KeptListing> listings_;
  std::size_t kept_bytes_ = 0;
  std::vector<ListingUnderWay*> listings_under_way_;
  // When the notice thread next looks for unused listings (none: nothing kept).
  std::optional<std::chrono::steady_clock::time_point> next_listing_expiry_;
  std::vector<Replay> replays_;
  // An earlier run's files that the extension has, not yet confirmed: a node of the item
  // takes one up (and reads from its buffer).
  std::vector<Replay> awaited_;
  std::filesystem::path mount_point_;
  // Emblems to set (true) or clear, by the file's path below the mount point.
  std::vector<std::pair<std::string, bool>> emblems_due_;
  fuse_session* session_ = nullptr;
  bool stopping_ = false;
  bool miscount_logged_ = false;  // a forget of more lookups than a node held was logged
  // The notices of signals, for the notice thread to send.
  std::deque<std::vector<Notice>> pending_notices_;
  // Folders whose files' entries the notice thread drops, and when (with the folder's name, for
  // the log, should the kernel forget the folder first); the earliest of those.
  struct EntryRelease {
    std::chrono::steady_clock::time_point at;
    std::string folder;
  };
  std::unordered_map<fuse_ino_t, EntryRelease> entry_releases_;
  std::optional<std::chrono::steady_clock::time_point> next_entry_release_;
  std::uint64_t queued_ = 0;
  std::uint64_t noticed_ = 0;
  std::thread handoff_;
  std::thread noticer_;
};

}  // namespace kestro::platform::fileprovider::mount
