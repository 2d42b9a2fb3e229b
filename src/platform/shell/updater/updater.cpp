/*
 * Finds out whether a newer release is offered and, on request, brings it to the installer. check
 * turns the manifest into an optional Update, which the caller passes back to
 * download_and_install; nothing is stored between the two calls. The download goes through a
 * StagedArchive, whose lifetime spans writing, verification and installation, so that each way out
 * of the method also cleans up the file. Errors travel up as Status or Result values, and the
 * first one ends the operation.
 */
#include "platform/shell/updater/updater.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "config/semantic_version.h"
#include "core/json/json.h"
#include "platform/shell/updater/minisign.h"

namespace kestro::shell {
namespace {

// The search resumes behind the inserted text, so a replacement that itself contains the pattern
// is not expanded again. The pattern must not be empty: it would match at each position and the
// loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A value of another type counts as missing, so a number under "notes" is dropped without an
// error, while one under "version" makes check fail as if the key were absent.
std::optional<std::string> optional_text(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string();
}

// The manifest's "size": absent or null, or a byte count.
Result<std::optional<std::uint64_t>> optional_size(const json::Value& object) {
  const json::Value* value = object.find("size");
  if (value == nullptr || value->is_null()) return std::optional<std::uint64_t>();
  if (auto bytes = value->as_u64()) return std::optional<std::uint64_t>(*bytes);
  return fail("The update manifest's size is not a number of bytes");
}

// The archive's file in the staging folder, created afresh for the user alone and removed when
// this goes (after the installer has unpacked it, or after a failure).
class StagedArchive {
 public:
  static Result<StagedArchive> create(const std::filesystem::path& dir) {
    StagedArchive staged(dir / kUpdateArchiveFile);
    // A link put in its place is not followed; a file left by an earlier run is emptied.
    staged.fd_ =
        ::open(staged.path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    // The mode given to open applies only when the file is created; fchmod also narrows a file
    // left by an earlier run with wider permissions.
    if (staged.fd_ < 0 || ::fchmod(staged.fd_, 0600) != 0) {
      return fail(
          fmt::format("Failed to create {}: {}", staged.path_.string(), std::strerror(errno)));
    }
    return staged;
  }
  // The source gives up both the descriptor and the ownership. Otherwise its destructor would
  // close the descriptor and delete the file the new object is still using.
  StagedArchive(StagedArchive&& other) noexcept
      : path_(std::move(other.path_)),
        fd_(std::exchange(other.fd_, -1)),
        owned_(std::exchange(other.owned_, false)) {}
  StagedArchive& operator=(StagedArchive&&) = delete;
  ~StagedArchive() {
    close();
    if (owned_) {
      std::error_code ec;
      std::filesystem::remove(path_, ec);  // nothing more to do when it is already gone
    }
  }

  const std::filesystem::path& path() const { return path_; }

  // write may take fewer bytes than offered, so the loop drops what was taken and offers the rest:
  // of 100 bytes with 60 written, 40 go round again. An interrupted call is repeated.
  Status append(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        return fail(fmt::format("Failed to write {}: {}", path_.string(), std::strerror(errno)));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok();
  }

  // Closing can report a write error that was delayed until then, so it is checked here and not
  // left to the destructor. The descriptor is cleared first, which keeps the destructor from
  // closing it twice; the file itself stays until the object goes.
  Status finish() {
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) {
      return fail(fmt::format("Failed to write {}: {}", path_.string(), std::strerror(errno)));
    }
    return ok();
  }

 private:
  explicit StagedArchive(std::filesystem::path path) : path_(std::move(path)) {}
  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

  std::filesystem::path path_;
  int fd_ = -1;
  bool owned_ = true;
};

}  // namespace

// One leading lower-case "v" is dropped from each side, so "v1.2.0" and "1.2.0" compare as 0. The
// order is that of semantic version precedence, reduced to its sign.
Result<int> compare_versions(std::string_view a, std::string_view b) {
  if (a.starts_with('v')) a.remove_prefix(1);
  if (b.starts_with('v')) b.remove_prefix(1);
  KESTRO_ASSIGN_OR_RETURN(const auto x, config::parse_semantic_version(a));
  KESTRO_ASSIGN_OR_RETURN(const auto y, config::parse_semantic_version(b));
  const auto order = config::compare_precedence(x, y);
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

std::string machine_arch() {
  utsname name{};
  if (::uname(&name) != 0) return "unknown";
  return name.machine;
}

Result<Updater> Updater::create(UpdaterConfig config, api::http::Client client,
                                Installer installer) {
  if (config.public_key.empty() || config.endpoint.empty()) return fail("Updater not available");
  // Comparing the version with itself serves only to parse it: a malformed running version fails
  // here, once, and not at each later check.
  KESTRO_TRY(compare_versions(config.current_version, config.current_version));
  return Updater(std::move(config), std::move(client), std::move(installer));
}

// An error means the check failed, an empty optional that nothing newer is offered. A missing
// signature does not fail here; it becomes an empty string, which download_and_install refuses.
Result<std::optional<Update>> Updater::check() const {
  const std::string url =
      replace_all(replace_all(config_.endpoint, "{{target}}", "linux"), "{{arch}}", machine_arch());
  api::http::Request request(api::http::Method::Get, url);
  request.timeout = kManifestTimeLimit;
  request.stall_timeout = kUpdateStallLimit;
  request.max_body_bytes = kMaxManifestBytes;
  KESTRO_ASSIGN_OR_RETURN(const auto response, client_.send(request));
  if (response.status < 200 || response.status > 299) {
    return fail(fmt::format("Update manifest request failed with status: {}", response.status));
  }
  auto manifest = json::parse(response.body);
  if (!manifest || !manifest->is_object()) return fail("The update manifest is not a JSON object");
  auto version = optional_text(*manifest, "version");
  auto archive = optional_text(*manifest, "url");
  auto signature = optional_text(*manifest, "signature");
  if (!version || !archive) return fail("The update manifest lacks its version or url");
  KESTRO_ASSIGN_OR_RETURN(const auto size, optional_size(*manifest));
  KESTRO_ASSIGN_OR_RETURN(const int order, compare_versions(*version, config_.current_version));
  // With 1.2.0 running, an offered 1.2.0 or 1.1.9 gives no update, so the manifest cannot lead to
  // a downgrade.
  if (order <= 0) return std::optional<Update>();
  return std::optional<Update>(Update{*version, optional_text(*manifest, "notes"),
                                      optional_text(*manifest, "pub_date"), *archive,
                                      signature.value_or(""), size});
}

Status Updater::download_and_install(const Update& update, const Progress& on_chunk,
                                     const std::function<void()>& on_finished) const {
  // The refusals that need only the manifest's data come before any file is created or request
  // sent.
  if (update.signature.empty()) return fail("The update carries no signature");
  const std::uint64_t most = config_.max_archive_bytes;
  if (update.size && *update.size > most) {
    return fail(fmt::format("The update archive of {} bytes is larger than the {} bytes allowed",
                            *update.size, most));
  }
  std::error_code ec;
  const std::filesystem::path dir =
      config_.staging_dir.empty() ? std::filesystem::temp_directory_path(ec) : config_.staging_dir;
  if (ec) return fail(fmt::format("No folder to download the update into: {}", ec.message()));
  // Declared here so that it outlives the request, the verification and the installer call;
  // leaving the method at any later point removes the file.
  KESTRO_ASSIGN_OR_RETURN(StagedArchive staged, StagedArchive::create(dir));

  api::http::Request request(api::http::Method::Get, update.url);
  request.timeout = kArchiveTimeLimit;
  request.stall_timeout = kUpdateStallLimit;
  // The client refuses a longer Content-Length before the body and a longer body as it comes.
  request.max_body_bytes = update.size.value_or(most);
  std::uint64_t received = 0;
  runtime::CancellationToken never;
  // A chunk is counted only after it is written whole, so received equals the bytes stored. The
  // progress callback gets the size of this chunk, not a running sum.
  const auto response = client_.send(request, never, [&](std::string_view chunk) -> Status {
    KESTRO_TRY(staged.append(chunk));
    received += chunk.size();
    if (on_chunk) on_chunk(chunk.size(), update.size);
    return ok();
  });
  if (!response) return fail(response.error());
  if (response->status < 200 || response->status > 299) {
    return fail(fmt::format("Download request failed with status: {}", response->status));
  }
  // The body limit only bounds the length from above; a download that stops at 900 of 1000 bytes
  // is caught here.
  if (update.size && received != *update.size) {
    return fail(fmt::format("The update archive has {} bytes, not the {} its manifest gives",
                            received, *update.size));
  }
  KESTRO_TRY(staged.finish());
  // This reports the end of the download, not its acceptance: the signature has yet to be checked
  // and may still fail.
  if (on_finished) on_finished();
  // Nothing is unpacked before the signature holds; a bad download is removed with its file.
  if (auto verified = verify_minisign_file(staged.path(), update.signature, config_.public_key);
      !verified) {
    return fail(verified.error().context("The downloaded update was refused"));
  }
  // The installer's result becomes this method's result. The file goes as soon as the method
  // returns, so an installer must not keep the path for later work.
  return installer_(staged.path());
}

}  // namespace kestro::shell
