// The numbers that shape what the extension does: the sizes it reads and fetches in, how long
// it keeps its files and waits, and what SQLite may hold. Each line says what the figure buys
// and what it costs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kestro::extension {

// Listings and downloads.

// The items of a listing go to the observer this many at a time: a folder of any size is never
// held whole, against one call of the observer per batch.
inline constexpr std::size_t kEnumerationBatchSize = 1000;
// A download asks for its file in ranges of this many bytes: few requests for a large file,
// against this much held in memory and fetched again after a failed range.
inline constexpr std::int64_t kChunkSize = 4 * 1024 * 1024;
// The temporary folder is swept of old downloads at most this often: a fetch seldom pays for a
// walk of the folder, against leftovers kept this much longer.
inline constexpr auto kSweepInterval = std::chrono::seconds(600);
// A download's file older than this goes at a sweep: a reader still at it keeps its file,
// against disk held this long by a file nobody reads.
inline constexpr auto kSweepAge = std::chrono::seconds(3600);
// A sign-in that ends within this long counts as ended: no download starts with a token that
// runs out under it, against this much of the token's time given up.
inline constexpr auto kTokenMargin = std::chrono::seconds(300);
// The extension's end waits this long for its cancelled downloads to remove their partial
// files: no partial file is left behind, against an end this much slower.
inline constexpr std::chrono::seconds kDownloadsEndWait{2};

// Waits on the main application.

// A change of a just uploaded file waits this long for the sync to take it in (the default of
// `ExtensionEnvironment::settling_upload_wait`): the change goes to the service's item rather
// than a temporary one, against a change held up this long.
inline constexpr std::chrono::milliseconds kSettlingUploadWait{5000};
// That wait looks at the database this often: the change goes soon after the sync, against a
// query each time.
inline constexpr std::chrono::milliseconds kPoll{50};
// A sync anchor locked by its writer is read again after this long, once: the writer's short
// hold passes, against a read this much slower.
inline constexpr std::chrono::milliseconds kAnchorLockRetry{50};

// Memory.

// What SQLite may hold in the extension's process before it recycles pages of its caches (the
// default of `ExtensionEnvironment::sqlite_memory_limit`): the ten pooled connections otherwise
// filled a cache of up to 2 MiB each over a day of use, a third of the process. Listings read
// their pages once in order, so a larger cache bought them nothing measurable; what SQLite holds
// at the bound is what the process grows by after its start.
inline constexpr std::int64_t kSqliteMemoryLimit = std::int64_t{1} << 20;

}  // namespace kestro::extension
