// The numbers that shape what the mount does: how long it holds changes back, how long the
// kernel keeps what it was told, how long it waits and retries, and how much it keeps. Each
// line says what the figure buys and what it costs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kestro::platform::fileprovider::mount {

// Holds: changes kept back a moment so that a program's save ends as one change.

// A new file is created once no one has written it for this long: a program that writes a
// file in several opens makes one file, at the cost of this much delay before it is created.
inline constexpr std::chrono::milliseconds kCreationHold{500};
// A rename within a folder waits this long: an editor's save by renames (vim) ends as one
// modification, at the cost of this much delay for a plain rename.
inline constexpr std::chrono::milliseconds kRenameHold{500};

// What the kernel and the tree keep of what they were told.

// The kernel keeps an entry this long: fewer lookups, against a change of the service that no
// signal told going unseen for as long.
inline constexpr double kEntryTimeoutSeconds = 5.0;
// The kernel keeps attributes this long: fewer getattrs, against sizes and dates as old.
inline constexpr double kAttrTimeoutSeconds = 5.0;
// getattr answers from a node refreshed this recently: fewer calls of the extension, against
// attributes this much older.
inline constexpr std::chrono::seconds kAttributeReuse{1};
// The kernel keeps an entry (and its inode, and so the inode's node here) until it is short of
// memory, long after its timeout, so over a day of use the nodes would grow towards the whole
// tree. The files' entries of a folder are dropped `kIdleEntryRelease` after the last lookup of
// a file in it or listing of it ended; those of a folder of at least `kLargeFolderChildren`
// `kLargeFolderRelease` after its last listing ended (after `ls -l` has looked at them all), so
// that the nodes of a huge folder listed once go soon. The kernel asks again past its entry
// timeout anyway; what a dropped entry costs is the inode's cached pages.
//
// Idle entries go after this long: the tree's memory stays bounded, against the cached pages
// of files not looked at for as long.
inline constexpr std::chrono::seconds kIdleEntryRelease{60};
// A folder of at least this many children counts as huge: its nodes go sooner, against its
// entries asked for again when it is listed once more.
inline constexpr std::size_t kLargeFolderChildren = 10'000;
// A huge folder's entries go this long after its last listing: the memory of a walk returns
// soon, against its pages held no longer.
inline constexpr std::chrono::seconds kLargeFolderRelease{30};
// A node the kernel forgot (its entry dropped above, or let go under memory pressure) leaves its
// inode to the item, for this many items (the most recently forgotten): the item's next node
// has the same inode, so that a program that compares inodes (git's index, a backup's check
// for hard links) sees the same file, against about 200 bytes for each item remembered (3 MB
// at most, a small part of what a listing of a huge folder takes at its peak).
inline constexpr std::size_t kRememberedInodes = 1u << 14;
// The kept listings hold at most this much memory together (the folders of a walk of 100,000
// nodes); a listing of more than a quarter of it is not kept: fewer listings asked for again,
// against this much memory.
inline constexpr std::size_t kMaxKeptBytes = 32u << 20;
// When the bound is passed, the least recently used go until the kept ones hold this much: a
// trim now and then rather than at every listing, against a quarter of the bound let go at once.
inline constexpr std::size_t kKeptBytesAfterRoom = kMaxKeptBytes / 4 * 3;

// How many times an opendir reads a folder's listing while changes keep coming during the
// reading; the last one is shown as it is.
inline constexpr int kListingAttempts = 3;
// Beyond this many checks of kept listings for the items of one part of a signal, every kept
// listing goes instead (one check is a binary search in one listing): a signal's time bounded,
// against listings asked for again.
inline constexpr std::size_t kMaxHoldingChecks = 1u << 20;

// The read copies (local_copies.h).

// The copies' bound when no setting gives one and the disk is large: fewer downloads again,
// against this much disk.
inline constexpr std::uint64_t kDefaultCacheLimit = std::uint64_t{4} << 30;
// The least bound a setting or a small disk gives: room for the files being read, against
// that much disk.
inline constexpr std::uint64_t kLeastCacheLimit = std::uint64_t{1} << 20;
// At most this many copies, whatever their sizes: a bounded table and folder of copies,
// against small files fetched again.
inline constexpr std::size_t kMaxCopies = 512;

// A reader of a file larger than this with no copy here yet gets the file's first bytes, this
// many, in one small fetch, and the whole file is fetched only once it reads past them: a look
// at a file's start (its type sniffed, a header read) costs this much, not the whole download,
// against a second request for a reader that reads on. The kernel's read-ahead of a small first
// read stays within it.
inline constexpr std::uint64_t kStartBytes = 128 * 1024;
// The copies of files' first bytes take at most this much disk together: a file looked at again
// soon is not asked again, against this much disk beside the read copies' bound.
inline constexpr std::uint64_t kStartCopiesLimit = std::uint64_t{8} << 20;

// Retries and waits.

// A failed hand-over is tried again after this long, doubled at each failure up to
// `kLastRetry`: a passing fault is soon over, against calls of the extension while it lasts.
inline constexpr std::chrono::seconds kFirstRetry{2};
// The longest wait between tries: a lasting fault costs a call this often, against this much
// delay once it has passed.
inline constexpr std::chrono::seconds kLastRetry{300};
// Work still due right after a round (a hand-over that cannot go yet) is looked at again
// after this long, not at once: no busy loop, against this much delay.
inline constexpr std::chrono::milliseconds kHandoffTick{200};
// How long the hand-over thread sleeps when nothing at all waits (no file written, replayed or
// awaited, no emblem): whatever brings work wakes it, so this only bounds a missed wake-up,
// against an idle mount's thread waking five times a second.
inline constexpr std::chrono::seconds kIdleHandoffCheck{30};
// How often an earlier run's file that the extension has and no request took up is looked at:
// its record goes soon after the service has it, against a call of the extension each time.
inline constexpr std::chrono::seconds kAwaitedCheck{30};
// How many earlier hand-overs of a file are remembered one by one while the last one is
// awaited: their uploads, which land first, are told from a later save elsewhere, against a
// longer journal record. Past it the file only knows that older ones were let go, and takes no
// version for a later save until the service has the last bytes.
inline constexpr std::size_t kEarlierDigests = 8;
// A signal waits at most this long for its notifications to reach the kernel: its answer is
// never held for good by a stuck kernel, against an answer before the kernel has dropped it all.
inline constexpr std::chrono::seconds kNoticeWait{5};
// A close of a file that was never kept waits at most this long for the kernel to drop its
// entry: no one finds the file after, against a close held up this long by a stuck kernel.
inline constexpr std::chrono::seconds kUnkeptDropWait{5};
// Freed memory goes back to the system this long after entries or listings were dropped (the
// kernel forgets their inodes over these moments): one return for many drops, against memory
// held as long.
inline constexpr std::chrono::seconds kFreedMemoryDelay{2};
// How long the stop waits for the session to end after the unmount before it aborts the
// kernel's connection: programs' last requests are answered, against a stop this much slower.
inline constexpr std::chrono::seconds kStopWait{3};

// Threads and walks.

// The session's worker threads at most: requests that wait for the service do not hold up the
// others, against a thread's memory each.
inline constexpr unsigned int kMaxWorkerThreads = 32;
// Idle worker threads kept: a burst of requests starts at once, against their memory at rest.
inline constexpr unsigned int kIdleWorkerThreads = 4;
// A walk up a file's folders stops after this many: a cycle in the tables cannot hold a
// request for good, against paths deeper than this being cut.
inline constexpr std::size_t kMaxFolderDepth = 4096;

}  // namespace kestro::platform::fileprovider::mount
