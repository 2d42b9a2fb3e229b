/*
 * Brings stored file contents to local disk, as whole files or as single ranges.
 * fetch_contents_task resolves an identifier to a row and a token, opens a history row, gives its
 * connection back and has stream_download reuse a finished copy or fill a partial file that is
 * renamed once complete. fetch_range_task shares the lookup but writes one range into a file of
 * its own, unless a whole copy is there. Both receive bytes through fetch_chunk and register a
 * RunningFetch, so that end_downloads can cancel them and wait before it removes the copies.
 */
#include "extension/download.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/json/json.h"
#include "core/log/fd_line_writer.h"
#include "core/time/clock.h"
#include "core/time/parse.h"
#include "db/helpers/transfer_history_rows.h"
#include "extension/api_access.h"
#include "extension/data/containers.h"
#include "extension/data/names.h"
#include "extension/data/nodes.h"
#include "extension/data/transfer_status.h"
#include "extension/identifiers.h"
#include "extension/items.h"
#include "extension/limits.h"
#include "extension/log.h"
#include "extension/state.h"
#include "kestro/api/request.h"
#include "path/owner_only.h"

namespace kestro::extension {

namespace fs = std::filesystem;

namespace {

// Limits how often the temporary folder is scanned. `mutex` guards `last`, which is empty until
// the first sweep, so the first download of a process sweeps.
struct Sweep {
  std::mutex mutex;
  // Steady time, so that a change of the wall clock neither stops the sweeps nor brings them on
  // early.
  std::optional<std::chrono::steady_clock::time_point> last;
};
// Deliberately not destroyed: a worker thread still running at process exit must not meet a
// destroyed mutex.
Sweep& sweep_state() {
  static auto* s = new Sweep();  // lives until the process ends
  return *s;
}

// The fetches under way in this process, for the extension's end to cancel and wait for.
struct Running {
  // Guards `fetches` and `next`; `ended` is waited on with it.
  std::mutex mutex;
  std::condition_variable ended;
  std::vector<std::pair<std::uint64_t, runtime::CancellationToken>> fetches;
  // Gives each fetch an identifier of its own, so that its end removes its own entry even when two
  // fetches were given the same token.
  std::uint64_t next = 0;
};
Running& running() {
  static auto* r = new Running();  // lives until the process ends
  return *r;
}

// Keeps a fetch registered for as long as the object lives. The tasks declare it before their
// other locals, so it is destroyed last: once the entry is gone, the task's connections and
// history update are done too. It cannot be copied, since a copy's end would remove the entry of a
// fetch still running.
class RunningFetch {
 public:
  explicit RunningFetch(const runtime::CancellationToken& cancel) {
    std::lock_guard lock(running().mutex);
    id_ = running().next++;
    running().fetches.emplace_back(id_, cancel);
  }
  ~RunningFetch() {
    {
      std::lock_guard lock(running().mutex);
      std::erase_if(running().fetches, [&](const auto& fetch) { return fetch.first == id_; });
    }
    // Notified after the lock is released, so the woken waiter does not block on it at once; the
    // condition variable outlives this object because running() is not destroyed.
    running().ended.notify_all();
  }
  RunningFetch(const RunningFetch&) = delete;
  RunningFetch& operator=(const RunningFetch&) = delete;

 private:
  std::uint64_t id_ = 0;
};

// Also used for local failures (no state, no token, a disk error), so only the message tells those
// from a server that did not answer.
ExtensionError unreachable(std::string message) {
  return {ExtensionErrorKind::ServerUnreachable, std::move(message)};
}

// Best effort, and cheap when there is nothing to do: a fetch that finds another one deciding does
// not wait for it. The time is stored before the scan and the lock is released, so at most one
// sweep starts per interval and no file work happens under the lock. A folder that cannot be
// opened still uses up the interval.
void sweep_temp_dir(const fs::path& temp_dir) {
  Sweep& sweep = sweep_state();
  std::unique_lock lock(sweep.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  const auto now = std::chrono::steady_clock::now();
  if (sweep.last && now - *sweep.last < kSweepInterval) return;
  sweep.last = now;
  lock.unlock();
  std::error_code error;
  fs::directory_iterator it(temp_dir, error);
  if (error) return;
  const auto wall_now = std::chrono::system_clock::now();
  for (const fs::directory_entry& entry : it) {
    // lstat does not follow links, so symbolic links and folders are left alone.
    struct stat status {};
    if (::lstat(entry.path().c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    const auto modified = std::chrono::system_clock::from_time_t(status.st_mtime);
    // A modification time in the future counts as fresh and the file stays. Finished copies age
    // out just like abandoned partial files.
    if (modified < wall_now && wall_now - modified > kSweepAge) {
      std::error_code ignored;
      fs::remove(entry.path(), ignored);
    }
  }
}

// "<stem>.<fetch>.part": the destination with its extension replaced, and a mark of this
// fetch so that concurrent fetches of one file write apart.
fs::path partial_path(const fs::path& destination) {
  // The process number keeps processes that share the folder apart, the counter the fetches within
  // one process. The first fetch of process 812 for "wsfile_a1_9f.pdf" writes
  // "wsfile_a1_9f.812-0.part". Staying in the destination's folder keeps the later rename within
  // one file system.
  static std::atomic<std::uint64_t> counter{0};
  std::string name = destination.filename().string();
  if (const std::size_t dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
  name += fmt::format(".{}-{}.part", ::getpid(), counter.fetch_add(1));
  return destination.parent_path() / name;
}

std::string errno_text(int error) { return std::strerror(error); }

// `container` and `file` must already be escaped as path segments; they are inserted as they are.
std::string request_path(const DownloadTarget& target, const std::string& container,
                         const std::string& file, std::int64_t start, std::int64_t length) {
  return fmt::format("v1.0/{}/{}/storage/{}/read?start={}&length={}",
                     target.kind == DownloadTarget::Kind::Workspace ? "workspace" : "share",
                     container, file, start, length);
}

// One chunk's answer into `body` (emptied first; one buffer serves every chunk of a fetch, so
// its memory is taken once), or the chunk's failure text. When `most` allows more than the
// range (the whole file), the bytes beyond the range are not held: the body so far and every
// later piece are appended to `fd` as they come, and `spilled` counts what went there.
tl::expected<void, std::string> fetch_chunk(const api::ApiClient& client, std::string_view token,
                                            const DownloadTarget& target, std::int64_t start,
                                            std::int64_t length, std::int64_t most,
                                            const runtime::CancellationToken& cancel, int fd,
                                            std::string& body, std::int64_t& spilled) {
  auto container = api::path_segment(target.container_id);
  if (!container) return tl::unexpected(container.error().message());
  auto file = api::path_segment(target.file_id);
  if (!file) return tl::unexpected(file.error().message());
  api::http::Request request =
      api::get_json_request(client, request_path(target, *container, *file, start, length));
  api::with_bearer_auth(request, token);
  // The header's end is inclusive: start 100 and length 50 give "bytes=100-149". `length` must
  // therefore be positive; both callers skip the request when there is nothing to fetch.
  request.headers.add("Range", fmt::format("bytes={}-{}", start, start + length - 1));
  if (auto stall = extension_environment().download_stall_limit) request.stall_timeout = *stall;
  // A range may be answered with the whole file, streamed to disk for as long as it takes:
  // the stall limit, the reader's cancellation and the sink's own cap bound it.
  request.timeout.reset();
  request.max_body_bytes.reset();

  body.clear();
  body.reserve(static_cast<std::size_t>(length));
  // Reset for each chunk, so that a caller's `body.size() + spilled` counts this answer alone.
  spilled = 0;
  // A refusal by the sink comes back from send() as an ordinary failure; this flag and `unwritten`
  // tell the sink's own refusals from network errors.
  bool too_long = false;
  int unwritten = 0;  // the errno of a failed write
  // Error answers are small; a success longer than `most` is refused as soon as it is.
  const std::size_t cap = static_cast<std::size_t>(std::max<std::int64_t>(most, 64 * 1024));
  const auto range = static_cast<std::size_t>(length);
  // False when the range is all that is allowed; then nothing is written to `fd` here and the
  // caller writes `body`.
  const bool may_spill = most > length;
  std::size_t received = 0;
  const api::http::BodySink sink = [&](std::string_view piece) -> Status {
    // With `most` at 1000 the cap is still 65536, so that an error text fits. A successful answer
    // of 1200 bytes passes here and is refused by the callers' comparison of lengths.
    if (received + piece.size() > cap) {
      too_long = true;
      return fail("the answer is longer than the range asked for");
    }
    received += piece.size();
    // Pieces stay in memory until one would pass the range; from then on all of them go to `fd`.
    // With a range of 100, 90 bytes held and a piece of 20, the 90 are written first, then the 20,
    // and `spilled` is 110 with `body` empty. Writing the held bytes first keeps the file in
    // order.
    if (spilled == 0 && (!may_spill || body.size() + piece.size() <= range)) {
      body.append(piece);
      return ok();
    }
    if (spilled == 0 && !body.empty()) {
      if (!log::write_all_to_fd(fd, body)) {
        // Saved at once, before another call can change errno.
        unwritten = errno;
        return fail("the answer cannot be written");
      }
      spilled = static_cast<std::int64_t>(body.size());
      body.clear();
    }
    if (!log::write_all_to_fd(fd, piece)) {
      unwritten = errno;
      return fail("the answer cannot be written");
    }
    spilled += static_cast<std::int64_t>(piece.size());
    return ok();
  };
  auto response = client.http().send(request, cancel, sink);
  // The sink's own refusals are tested before cancellation and network failure, as each of them
  // ends in a failed send. Only a network failure is logged with its whole chain; the caller gets
  // a short text that depends on whether any bytes had arrived.
  if (!response) {
    if (too_long)
      return tl::unexpected(
          fmt::format("the answer holds more than the {} bytes asked for", length));
    if (unwritten != 0)
      return tl::unexpected(fmt::format("Write full-file chunk failed: {}", errno_text(unwritten)));
    if (cancel.is_cancelled()) return tl::unexpected(std::string("the download was cancelled"));
    extension_log(fmt::format("download request failed: {}", response.error().chain()));
    return tl::unexpected(received == 0 ? std::string("Failed to send file download request")
                                        : std::string("Failed to read response body"));
  }
  if (!response->is_success()) {
    // A 402 answer carries a structured error whose own wording is passed on. If it does not
    // parse, it falls through to the general text with the raw body.
    if (response->status == 402) {
      if (auto parsed = parse_api_error_body(body)) {
        const api::KestroApiError error{parsed->error, static_cast<std::uint16_t>(402)};
        return tl::unexpected(error.display());
      }
    }
    return tl::unexpected(
        fmt::format("File download failed with status {}: {}", response->status_text(), body));
  }
  return {};
}

// Whether `size` bytes fit the free space of the folder's file system (for this user); an
// unknown free space lets the download try.
ExtensionResult<void> check_free_space(const fs::path& dir, std::int64_t size) {
  struct statvfs status {};
  if (::statvfs(dir.c_str(), &status) != 0) return {};
  // Widened before multiplying, so the product does not overflow a narrower type: 1000 free blocks
  // of 4096 bytes give 4096000.
  const auto available = static_cast<unsigned long long>(status.f_bavail) * status.f_frsize;
  // Testing `size` for zero or less first also keeps a negative value from becoming a huge
  // unsigned one.
  if (size <= 0 || static_cast<unsigned long long>(size) <= available) return {};
  return tl::unexpected(ExtensionError{
      ExtensionErrorKind::OutOfSpace,
      fmt::format("Not enough free space for the download: {} bytes needed, {} available in {}",
                  size, available, dir.string())});
}

}  // namespace

// The hash in the name ties a copy to one version of the contents, so a changed file gets a new
// name. Workspace file "a1" with hash "9f" and extension "pdf" becomes "wsfile_a1_9f.pdf".
// stream_download and remove_downloaded_copies find copies by these prefixes, so a change here
// must be made there too.
std::string destination_file_name(DownloadTarget::Kind kind, std::string_view file_id,
                                  std::string_view hash, std::string_view name) {
  std::string out = kind == DownloadTarget::Kind::Workspace ? "wsfile_" : "shfile_";
  out += sanitize_file_component(file_id);
  out += '_';
  out += sanitize_file_component(hash);
  // The extension is sanitised too: a name's last part must not bring a path of its own.
  if (auto extension = name_extension(name)) {
    out += '.';
    out += sanitize_file_component(*extension);
  }
  return out;
}

// Fails both for text that is not JSON and for JSON of another shape; fetch_chunk then shows the
// raw text instead.
Result<api::ApiErrorResponse> parse_api_error_body(std::string_view text) {
  KESTRO_ASSIGN_OR_RETURN(json::Value value, json::parse(text));
  return json::read<api::ApiErrorResponse>(value);
}

// Reads the file anew on each call, so a token renewed on disk is used by the next fetch without a
// restart.
tl::expected<std::string, std::string> read_auth_token() {
  const ExtensionState* state = ensure_initialized();
  if (state == nullptr) return tl::unexpected(std::string("Extension state not initialized"));
  std::string text;
  if (const int error = path::read_file_no_follow(state->container / std::string(kAuthFile), text);
      error != 0)
    return tl::unexpected(fmt::format("Failed to read auth.json: {}", errno_text(error)));
  auto parsed = json::parse(text);
  if (!parsed)
    return tl::unexpected(fmt::format("Failed to parse auth.json: {}", parsed.error().message()));
  const json::Value* token = parsed->is_object() ? parsed->find("auth_token") : nullptr;
  if (token == nullptr || !token->is_string())
    return tl::unexpected(std::string("Missing auth_token in auth.json"));
  // Only a readable time can refuse the token: with `expires_at` absent, not a string or not
  // parseable, the token is handed out and the server decides. `parsed` is known to be an object
  // here, because `token` was found in it.
  if (const json::Value* expires = parsed->find("expires_at");
      expires != nullptr && expires->is_string()) {
    // The margin refuses a token that could run out during the transfer. If it were one minute, a
    // token expiring at 12:00:30 would be refused from 11:59:30 on.
    if (auto at = time::parse_rfc3339(expires->as_string());
        at && *at <= time::system_clock().utc_now() + kTokenMargin) {
      extension_log("read_auth_token: token has expired or is about to expire");
      return tl::unexpected(std::string("Auth token has expired"));
    }
  }
  return token->as_string();
}

// The order matters: the folder must exist before it is swept, a finished copy is looked for
// before anything is fetched, and old versions go before the free space is measured, so that their
// room counts.
ExtensionResult<fs::path> stream_download(const DownloadTarget& target, std::string_view token,
                                          const fs::path& temp_dir, std::string_view hash,
                                          std::string_view name, std::int64_t expected_size,
                                          const runtime::CancellationToken& cancel,
                                          const ContentsArrived& arrived) {
  std::error_code error;
  fs::create_directories(temp_dir, error);
  if (error)
    return tl::unexpected(
        unreachable(fmt::format("Failed to create temp dir: {}", error.message())));
  sweep_temp_dir(temp_dir);

  const fs::path destination =
      temp_dir / destination_file_name(target.kind, target.file_id, hash, name);
  // The name already carries the hash, so an equal size is enough to reuse the copy without a
  // request. A copy of another size is removed and fetched again.
  if (struct stat status{}; ::stat(destination.c_str(), &status) == 0) {
    if (status.st_size == expected_size) return destination;
    std::error_code ignored;
    fs::remove(destination, ignored);
  }
  // Older versions of the same file: their names carry another hash.
  const std::string prefix =
      std::string(target.kind == DownloadTarget::Kind::Workspace ? "wsfile_" : "shfile_") +
      sanitize_file_component(target.file_id) + "_";
  const std::string clean_hash = sanitize_file_component(hash);
  // An empty text is found in any name, so with an empty hash the scan could remove nothing and is
  // skipped.
  if (!clean_hash.empty()) {
    std::error_code list_error;
    fs::directory_iterator it(temp_dir, list_error);
    if (!list_error) {
      for (const fs::directory_entry& entry : it) {
        const std::string entry_name = entry.path().filename().string();
        // For file "a1" with current hash "9f", "wsfile_a1_77.pdf" is removed, while
        // "wsfile_a1_9f.812-0.part" stays, as another fetch of this version may be writing it.
        if (entry_name.starts_with(prefix) && entry_name.find(clean_hash) == std::string::npos) {
          std::error_code ignored;
          fs::remove(entry.path(), ignored);
        }
      }
    }
  }
  if (auto fits = check_free_space(temp_dir, expected_size); !fits)
    return tl::unexpected(fits.error());
  auto downloaded = download_chunks(token, destination, expected_size, target, cancel, arrived);
  if (!downloaded) {
    // Once the token is cancelled, whatever failure came back is reported as Cancelled, so that a
    // stop the reader asked for is not shown as a server problem.
    if (cancel.is_cancelled())
      return tl::unexpected(ExtensionError{ExtensionErrorKind::Cancelled, downloaded.error()});
    return tl::unexpected(unreachable(downloaded.error()));
  }
  return destination;
}

// Fetches the chunks one after another into a partial file and renames it at the end, so the
// destination's name appears only on complete contents. `expected_size` must not be negative; zero
// makes an empty file without any request.
tl::expected<void, std::string> download_chunks(std::string_view token, const fs::path& destination,
                                                std::int64_t expected_size,
                                                const DownloadTarget& target,
                                                const runtime::CancellationToken& cancel,
                                                const ContentsArrived& arrived) {
  const fs::path partial = partial_path(destination);
  // Rounds up: with chunks of 10 bytes, 25 bytes need (25 + 9) / 10 = 3 chunks, 20 bytes need 2,
  // and 0 bytes need none.
  const std::int64_t chunks = (expected_size + kChunkSize - 1) / kChunkSize;
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return tl::unexpected(fmt::format("Create .part failed: {}", errno_text(errno)));
  // For failures while `fd` is open; the rename's failure cleans up by itself because `fd` is
  // closed by then. Callers build the message as the argument, so errno is read before close() can
  // change it.
  auto give_up = [&](std::string message) -> tl::expected<void, std::string> {
    ::close(fd);
    std::error_code ignored;
    fs::remove(partial, ignored);
    return tl::unexpected(std::move(message));
  };
  if (chunks > 0) {
    auto client = shared_api_client();
    if (!client)
      return give_up(
          fmt::format("Chunk 0/{} download failed: {}", chunks, client.error().message()));
    std::string body;
    std::int64_t spilled = 0;
    for (std::int64_t i = 0; i < chunks; ++i) {
      if (cancel.is_cancelled()) return give_up("the download was cancelled");
      const std::int64_t start = i * kChunkSize;
      // The last chunk takes what is left: at 10 bytes a chunk and a size of 25, the third starts
      // at 20 and asks for 5.
      const std::int64_t length = std::min(kChunkSize, expected_size - start);
      // An answer that ignores the range starts at byte 0, which fits the file position only for
      // the first chunk. With a single chunk the range already is the whole file.
      const bool whole_file_allowed = i == 0 && chunks > 1;
      auto fetched =
          fetch_chunk(*client, token, target, start, length,
                      whole_file_allowed ? expected_size : length, cancel, fd, body, spilled);
      const auto got = static_cast<std::int64_t>(body.size()) + spilled;
      const bool whole_file = whole_file_allowed && got == expected_size;
      // A short answer must fail here: chunks are written at the current file position, so a
      // missing byte would shift all that follow it.
      if (fetched && got != length && !whole_file) {
        fetched = tl::unexpected(
            fmt::format("the answer holds {} bytes, {} were asked for", got, length));
      }
      if (!fetched)
        return give_up(fmt::format("Chunk {}/{} download failed: {}", i, chunks, fetched.error()));
      // The whole file has gone to the partial file as it came.
      if (whole_file) break;
      // Reached only when the answer has exactly the range's length, so nothing was spilled and
      // `body` holds all of it.
      if (!log::write_all_to_fd(fd, body))
        return give_up(fmt::format("Write chunk {} failed: {}", i, errno_text(errno)));
      // A reader of the partial file may read this range now (the last one's is the answer).
      if (arrived && i + 1 < chunks) arrived(partial, start + length);
    }
  }
  // Synced before the rename, so that a crash cannot leave the final name on contents that never
  // reached the disk. An interrupted call is repeated.
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return give_up(fmt::format("sync_all failed: {}", errno_text(errno)));
  }
  ::close(fd);
  std::error_code error;
  // Replaces a destination that a concurrent fetch of the same version finished first; both hold
  // the same contents.
  fs::rename(partial, destination, error);
  if (error) {
    std::error_code ignored;
    fs::remove(partial, ignored);
    return tl::unexpected(fmt::format("Rename .part -> final failed: {}", error.message()));
  }
  return {};
}

namespace {

// What a fetch of one file needs: where it is, what it is, its row (for its item) and the
// token; the row lookup's connection is given back before any transfer.
struct FileToFetch {
  DownloadTarget target;
  std::string name;
  std::string hash;
  std::int64_t size = 0;
  std::optional<db::WorkspaceFileRow> workspace_file;
  std::optional<db::ShareFileRow> share_file;
  std::string token;

  // Exactly one of the two rows is set by file_to_fetch; on an object filled otherwise this would
  // read an empty optional.
  objc::Id item() const {
    return workspace_file ? workspace_file_item(*workspace_file) : share_file_item(*share_file);
  }
};

// Checks the identifier, then the token, then the kind, and only then queries the database. A
// folder identifier without a usable token therefore reports the token's failure, not Unsupported.
ExtensionResult<FileToFetch> file_to_fetch(std::string_view identifier,
                                           db::PooledConnection& connection) {
  const ParsedIdentifier parsed = parse_item_identifier(identifier);
  if (parsed.kind == Kind::Unknown) return tl::unexpected(unreachable("Unknown identifier"));
  auto token = read_auth_token();
  if (!token) return tl::unexpected(unreachable(token.error()));
  if (parsed.kind != Kind::WorkspaceFile && parsed.kind != Kind::ShareFile)
    return tl::unexpected(
        ExtensionError{ExtensionErrorKind::Unsupported, "Not a downloadable file"});
  FileToFetch out;
  out.token = std::move(*token);
  if (parsed.kind == Kind::WorkspaceFile) {
    auto row = find_workspace_file(connection.get(), parsed.id);
    if (!row)
      return tl::unexpected(
          ExtensionError{ExtensionErrorKind::NoSuchItem,
                         fmt::format("File not found: {}", row.error().message())});
    out.workspace_file = std::move(*row);
    // Built from `out` and not from `row`, which has just been moved from.
    out.target = {DownloadTarget::Kind::Workspace, out.workspace_file->workspace_id,
                  out.workspace_file->file_id};
    out.name = out.workspace_file->name;
    out.hash = out.workspace_file->hash;
    out.size = out.workspace_file->size;
  } else {
    auto row = find_share_file(connection.get(), parsed.id);
    if (!row)
      return tl::unexpected(
          ExtensionError{ExtensionErrorKind::NoSuchItem,
                         fmt::format("File not found: {}", row.error().message())});
    out.share_file = std::move(*row);
    // The request path names a share by its custom name and not by its identifier, hence this
    // second lookup.
    auto share = from_share_id(connection.get(), out.share_file->share_id);
    if (!share)
      return tl::unexpected(
          ExtensionError{ExtensionErrorKind::NoSuchItem,
                         fmt::format("Share not found: {}", share.error().message())});
    out.target = {DownloadTarget::Kind::Share, share->custom_name, out.share_file->file_id};
    out.name = out.share_file->name;
    out.hash = out.share_file->hash;
    out.size = out.share_file->size;
  }
  // A negative stored size is taken as an empty file; the chunk count, the buffer and the range
  // arithmetic rely on a size of at least zero.
  if (out.size < 0) out.size = 0;
  return out;
}

}  // namespace

// Downloads the whole contents and returns the copy's path with the file's item. `arrived` may be
// empty; otherwise it hears of each finished chunk but the last, whose news is the return itself.
ExtensionResult<std::pair<fs::path, objc::Id>> fetch_contents_task(
    std::string_view identifier, const runtime::CancellationToken& cancel,
    const std::function<void(const objc::Id&, const fs::path&, std::int64_t)>& arrived) {
  const RunningFetch running_fetch(cancel);
  const ExtensionState* state = ensure_initialized();
  if (state == nullptr) return tl::unexpected(unreachable("Extension state not initialized"));
  auto pooled = state->pool.get();
  if (!pooled)
    return tl::unexpected(unreachable(fmt::format("DB error: {}", pooled.error().message())));
  // Held in an optional so that it can be given back midway: a long transfer must not keep a
  // pooled connection from others.
  std::optional<db::PooledConnection> connection(std::move(*pooled));
  auto file = file_to_fetch(identifier, *connection);
  if (!file) return tl::unexpected(file.error());

  // Stays empty when the insert fails; the download then goes on without a history line, and no
  // update is tried at the end.
  std::optional<std::int32_t> history_id;
  if (auto inserted = db::insert_transfer_history_row(
          connection->get(),
          db::build_transfer_history_row(
              "download", "in_progress", file->name, file->size,
              file->workspace_file ? std::optional(file->workspace_file->workspace_id)
                                   : std::nullopt,
              file->share_file ? std::optional(file->share_file->share_id) : std::nullopt,
              std::nullopt, std::nullopt, std::nullopt));
      inserted) {
    history_id = *inserted;
  }
  connection.reset();  // the pooled connection goes back before the transfer

  ContentsArrived partial_arrived;
  if (arrived) {
    // Capturing `arrived` by reference is enough, as download_chunks calls this only while the
    // present call is running. The item is built once and reused for each chunk.
    partial_arrived = [&arrived, item = file->item()](const fs::path& partial, std::int64_t bytes) {
      arrived(item, partial, bytes);
    };
  }
  auto downloaded = stream_download(file->target, file->token, state->temp_dir, file->hash,
                                    file->name, file->size, cancel, partial_arrived);
  // Runs after success and failure alike, before the failure is returned, and on a newly taken
  // connection, since the first one was given back.
  if (history_id) {
    if (auto again = state->pool.get()) {
      // Best effort: a row left "in_progress" only misreports one transfer.
      (void)update_transfer_history_status(
          again->get(), *history_id, downloaded ? "completed" : "failed",
          downloaded ? std::nullopt : std::optional<std::string>(downloaded.error().message));
    }
  }
  if (!downloaded) return tl::unexpected(downloaded.error());
  return std::make_pair(*downloaded, file->item());
}

// The result names the offset and length the file really holds, which can be more than was asked
// for (a whole copy) or less (a range that passes the end). Callers must go by those values, not
// by their own request.
ExtensionResult<FetchedRange> fetch_range_task(std::string_view identifier, std::int64_t start,
                                               std::int64_t length,
                                               const runtime::CancellationToken& cancel) {
  const RunningFetch running_fetch(cancel);
  const ExtensionState* state = ensure_initialized();
  if (state == nullptr) return tl::unexpected(unreachable("Extension state not initialized"));
  if (start < 0 || length < 0) return tl::unexpected(unreachable("A range before the file"));
  std::optional<FileToFetch> file;
  {
    // The inner block gives the connection back before any network work.
    auto pooled = state->pool.get();
    if (!pooled)
      return tl::unexpected(unreachable(fmt::format("DB error: {}", pooled.error().message())));
    auto found = file_to_fetch(identifier, *pooled);
    if (!found) return tl::unexpected(found.error());
    file = std::move(*found);
  }
  std::error_code error;
  fs::create_directories(state->temp_dir, error);
  if (error)
    return tl::unexpected(
        unreachable(fmt::format("Failed to create temp dir: {}", error.message())));
  const fs::path destination =
      state->temp_dir /
      destination_file_name(file->target.kind, file->target.file_id, file->hash, file->name);
  // A whole copy of these contents serves any range.
  if (struct stat status{};
      ::stat(destination.c_str(), &status) == 0 && status.st_size == file->size)
    return FetchedRange{destination, file->item(), 0, file->size};
  // A file whose whole copy would not fit fails here as its whole fetch would, before any
  // request: its reader is told at its open, not after its first bytes.
  if (auto fits = check_free_space(state->temp_dir, file->size); !fits)
    return tl::unexpected(fits.error());
  // Clamps the range to the file. For a size of 100, start 90 and length 30 become 90 and 10;
  // start 150 becomes 100 with a count of 0, which yields an empty file and no request.
  const std::int64_t from = std::min(start, file->size);
  const std::int64_t count = std::min(length, file->size - from);
  // "<stem>.<fetch>.range": the fetch's own file, which the reader removes when done with it
  // (the sweep and the extension's start and end remove what is left).
  fs::path range_file = partial_path(destination);
  // Only the last suffix changes: "wsfile_a1_9f.812-0.part" becomes "wsfile_a1_9f.812-0.range".
  range_file.replace_extension(".range");
  const int fd = ::open(range_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0)
    return tl::unexpected(unreachable(fmt::format("Create .range failed: {}", errno_text(errno))));
  auto give_up = [&](std::string message) -> ExtensionResult<FetchedRange> {
    ::close(fd);
    std::error_code ignored;
    fs::remove(range_file, ignored);
    if (cancel.is_cancelled())
      return tl::unexpected(ExtensionError{ExtensionErrorKind::Cancelled, std::move(message)});
    return tl::unexpected(unreachable(std::move(message)));
  };
  if (count > 0) {
    // The bytes go to their own offset and leave a hole before them, so a reader uses the same
    // positions as in a whole copy.
    if (::lseek(fd, from, SEEK_SET) < 0)
      return give_up(fmt::format("Seek in .range failed: {}", errno_text(errno)));
    auto client = shared_api_client();
    if (!client) return give_up(fmt::format("Range download failed: {}", client.error().message()));
    std::string body;
    std::int64_t spilled = 0;
    // A service that ignores the range sends the whole file: from the start, that is the whole
    // contents, written as they come.
    const bool whole_file_allowed = from == 0 && count < file->size;
    auto fetched = fetch_chunk(*client, file->token, file->target, from, count,
                               whole_file_allowed ? file->size : count, cancel, fd, body, spilled);
    const auto got = static_cast<std::int64_t>(body.size()) + spilled;
    // Accepts exactly the range or, where allowed, the whole file; any other length would be
    // reported to the reader as bytes that are not there.
    if (fetched && got != count && !(whole_file_allowed && got == file->size))
      fetched =
          tl::unexpected(fmt::format("the answer holds {} bytes, {} were asked for", got, count));
    if (!fetched) return give_up(fmt::format("Range download failed: {}", fetched.error()));
    // Spilled bytes are already in the file, written by fetch_chunk; writing again would append to
    // them.
    if (spilled == 0 && !log::write_all_to_fd(fd, body))
      return give_up(fmt::format("Write range failed: {}", errno_text(errno)));
    // Equality implies that the range began at 0, since a later start leaves fewer bytes than the
    // size. The result is then reported as a whole copy even if less was asked for.
    if (got == file->size) {
      ::close(fd);
      return FetchedRange{range_file, file->item(), 0, file->size};
    }
  }
  ::close(fd);
  return FetchedRange{range_file, file->item(), from, count};
}

// Goes by the name's prefix, so finished copies, partial files and range files are removed alike,
// while other files in the folder, links and subfolders stay.
void remove_downloaded_copies(const fs::path& temp_dir) {
  std::error_code error;
  fs::directory_iterator it(temp_dir, error);
  if (error) return;
  std::size_t removed = 0;
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("wsfile_") && !name.starts_with("shfile_")) continue;
    struct stat status {};
    if (::lstat(entry.path().c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    std::error_code ignored;
    // Counts only files this call removed; one that has vanished meanwhile gives false.
    if (fs::remove(entry.path(), ignored)) ++removed;
  }
  if (removed > 0)
    extension_log(fmt::format("Removed {} downloaded file(s) from {}", removed, temp_dir.string()));
}

// Cancels first, then waits, then removes: a fetch still running could otherwise rename a new copy
// into the folder just emptied. If `wait` runs out, the copies are removed all the same.
void end_downloads(std::chrono::milliseconds wait) {
  {
    std::unique_lock lock(running().mutex);
    for (const auto& [id, cancel] : running().fetches) cancel.cancel();
    // wait_for releases the mutex while it sleeps, which the ending fetches need in order to take
    // their entries out.
    if (!running().ended.wait_for(lock, wait, [] { return running().fetches.empty(); }))
      extension_log("end_downloads: downloads still under way are left to end with the process");
  }
  if (const ExtensionState* state = current_extension_state())
    remove_downloaded_copies(state->temp_dir);
}

// Forgets the last sweep, so that the next download sweeps again whatever the interval.
void reset_download_sweep_for_testing() {
  std::lock_guard lock(sweep_state().mutex);
  sweep_state().last.reset();
}

}  // namespace kestro::extension
