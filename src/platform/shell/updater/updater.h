// The updater: reads the update manifest, compares versions, downloads the offered archive,
// verifies its minisign signature and hands it to the installer hook.
//
// The manifest is a JSON object {"version", "notes"?, "pub_date"?, "url", "signature",
// "size"?} read from the endpoint with "{{target}}" replaced by "linux" and "{{arch}}" by the
// machine's architecture (uname); "size" is the archive's length in bytes. A version newer than
// the running one (semantic versions, a leading "v" allowed) is an `Update`.
//
// `download_and_install` streams the archive into one file in the staging folder
// (`kUpdateArchiveFile`, owner-only, replaced at every download and removed afterwards), never
// into memory. The archive may hold at most `max_archive_bytes`, and exactly the manifest's
// size when it gives one: a larger size in the manifest is refused before anything is sent, a
// larger Content-Length before the body is read, and a body that grows past it while it comes;
// a shorter one is refused at its end. Its signature is then verified from the file, and only a
// verified file reaches the installer. A non-2xx answer of the download fails with "Download
// request failed with status: <status>".
// The manifest itself is bounded too (`kMaxManifestBytes`, a time limit): a host that floods or
// drips it fails the check.
// No public key: `create` fails with "Updater not available".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/error.h"
#include "kestro/api/http/client.h"

namespace kestro::shell {

inline constexpr std::string_view kUpdateArchiveFile = "kestro-update.tar.gz.part";
// The bundle packed is a few tens of MB.
inline constexpr std::uint64_t kDefaultMaxArchiveBytes = 512ULL * 1024 * 1024;
inline constexpr std::uint64_t kMaxManifestBytes = 1024 * 1024;
inline constexpr std::chrono::minutes kManifestTimeLimit{2};
inline constexpr std::chrono::minutes kArchiveTimeLimit{30};
inline constexpr std::chrono::seconds kUpdateStallLimit{120};

// -1, 0 or 1; an error for a text that is not a version.
Result<int> compare_versions(std::string_view a, std::string_view b);

std::string machine_arch();

struct Update {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;
  std::optional<std::uint64_t> size;  // the archive's length, when the manifest gives it
};

struct UpdaterConfig {
  std::string endpoint;    // with "{{target}}" and "{{arch}}"
  std::string public_key;  // minisign public key; empty: no updater
  std::string current_version;
  // Where the archive is downloaded; empty: the system's temporary folder.
  std::filesystem::path staging_dir;
  std::uint64_t max_archive_bytes = kDefaultMaxArchiveBytes;
};

// Receives the verified archive's file (removed after the installer returns).
using Installer = std::function<Status(const std::filesystem::path& archive)>;
using Progress = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;

class Updater {
 public:
  static Result<Updater> create(UpdaterConfig config, api::http::Client client,
                                Installer installer);

  Result<std::optional<Update>> check() const;
  Status download_and_install(const Update& update, const Progress& on_chunk = {},
                              const std::function<void()>& on_finished = {}) const;

 private:
  Updater(UpdaterConfig config, api::http::Client client, Installer installer)
      : config_(std::move(config)), client_(std::move(client)), installer_(std::move(installer)) {}
  UpdaterConfig config_;
  api::http::Client client_;
  Installer installer_;
};

}  // namespace kestro::shell
