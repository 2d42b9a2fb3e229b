// Content download: the answer to the system's fetch of a file's contents. The file's row
// gives what to fetch; the access token comes from the app-group copy of the sign-in; the
// contents arrive in sequential ranges of 4 MiB into the extension's temporary folder, under a
// name that carries the content hash (so a cached copy is reused only for the same contents);
// each fetch records one `transfer_history` row ("in_progress", then "completed" or "failed").
//
// Each fetch writes its own partial file (so two fetches of one file never write into each
// other) and renames it to the destination after a full sync; every failure removes it. Each
// answer must hold exactly the bytes of its range; the one exception is the whole file as the
// answer to the first range of a file of several ranges (a service that ignored the range),
// which completes the download. A transfer that moves no byte for the stall limit fails.
//
// An answer longer than its range (the whole file) goes to the partial file as it arrives, so
// a fetch holds at most one range in memory. A file larger than the temporary folder's free
// space fails with `OutOfSpace` before any request; a cancelled fetch (`cancel`: nobody waits
// for it any more) aborts its transfer and fails with `Cancelled`.
//
// The process keeps its downloads' files only while it runs: `remove_downloaded_copies` clears
// the temporary folder of them when the extension starts, `end_downloads` when it ends.
//
// Errors are `ExtensionError`s; the download steps fail with a message that the fetch turns
// into `ServerUnreachable`. Runs on the calling thread (one fetch per thread, no limit);
// the temporary folder's sweep is shared under a lock that concurrent fetches skip.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error/error.h"
#include "core/runtime/cancellation_token.h"
#include "extension/errors.h"
#include "kestro/api/error.h"
#include "platform/objc/runtime.h"

namespace kestro::extension {

struct DownloadTarget {
  enum class Kind { Workspace, Share };
  Kind kind = Kind::Workspace;
  std::string container_id;  // the workspace id, or the share's custom_name
  std::string file_id;
};

// What a download has so far: the partial file and how many of the contents' bytes it holds
// from the start (each range once written whole, in order: no hole below them). Called on the
// download's thread; the file may be renamed or removed once the download ends.
using ContentsArrived =
    std::function<void(const std::filesystem::path& partial, std::int64_t bytes)>;

// The destination path and the file's item. `arrived` (may be empty) is told the partial
// file's progress, with the item, as each range is written.
ExtensionResult<std::pair<std::filesystem::path, objc::Id>> fetch_contents_task(
    std::string_view identifier, const runtime::CancellationToken& cancel,
    const std::function<void(const objc::Id& item, const std::filesystem::path& partial,
                             std::int64_t bytes)>& arrived = {});

// A part of a file's contents: `file` holds the contents' bytes from `start` on, `length` of
// them, at their own offsets.
struct FetchedRange {
  std::filesystem::path file;
  objc::Id item;
  std::int64_t start = 0;
  std::int64_t length = 0;
};

// The bytes of `length` from `start` (less what lies past the end) in one ranged request, into
// a file of this fetch's own that the caller removes; a whole copy already downloaded is handed
// over instead, as is the whole file that a service ignoring the range sends. A file larger
// than the free space fails with `OutOfSpace` as its whole fetch would. Records no transfer: a
// program that looks at a file's first bytes has not downloaded it.
ExtensionResult<FetchedRange> fetch_range_task(std::string_view identifier, std::int64_t start,
                                               std::int64_t length,
                                               const runtime::CancellationToken& cancel);

tl::expected<std::string, std::string> read_auth_token();

ExtensionResult<std::filesystem::path> stream_download(
    const DownloadTarget& target, std::string_view token, const std::filesystem::path& temp_dir,
    std::string_view hash, std::string_view name, std::int64_t expected_size,
    const runtime::CancellationToken& cancel, const ContentsArrived& arrived = {});

tl::expected<void, std::string> download_chunks(std::string_view token,
                                                const std::filesystem::path& destination,
                                                std::int64_t expected_size,
                                                const DownloadTarget& target,
                                                const runtime::CancellationToken& cancel,
                                                const ContentsArrived& arrived = {});

Result<api::ApiErrorResponse> parse_api_error_body(std::string_view text);

// The destination's file name: "wsfile"/"shfile", "_", the sanitised file id, "_", the
// sanitised hash and ".", the sanitised extension of `name` (nothing without one).
std::string destination_file_name(DownloadTarget::Kind kind, std::string_view file_id,
                                  std::string_view hash, std::string_view name);

// Removes the downloaded copies and partial files ("wsfile_..." and "shfile_...") from the top
// of `temp_dir`; the folder's other files and folders (staged uploads, the mount's writes) stay.
void remove_downloaded_copies(const std::filesystem::path& temp_dir);

// Cancels every fetch under way in this process, waits up to `wait` for them to end (each
// removes its partial file), then removes the downloaded copies from the temporary folder.
void end_downloads(std::chrono::milliseconds wait);

// For tests: forgets when the temporary folder was last swept.
void reset_download_sweep_for_testing();

}  // namespace kestro::extension
