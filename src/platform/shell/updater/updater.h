// The updater: reads the update manifest, compares versions, downloads the offered archive,
// verifies its minisign signature and hands it to the installer hook.
//
// The manifest is a JSON object {"version", "notes"?, "pub_date"?, "url", "signature"} read
// from the endpoint with "{{target}}" replaced by "linux" and "{{arch}}" by the machine's
// architecture (uname). A version newer than the running one (semantic versions, a leading "v"
// allowed) is an `Update`. `download_and_install` downloads the archive into memory with
// progress, verifies it before anything is written, then calls the installer with the bytes;
// a download whose signature does not verify is dropped and reported. A non-2xx answer of the
// download fails with "Download request failed with status: <status>".
// No public key: `create` fails with "Updater not available".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/error.h"
#include "kestro/api/http/client.h"

namespace kestro::shell {

// -1, 0 or 1; an error for a text that is not a version.
Result<int> compare_versions(std::string_view a, std::string_view b);

std::string machine_arch();

struct Update {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;
};

struct UpdaterConfig {
  std::string endpoint;    // with "{{target}}" and "{{arch}}"
  std::string public_key;  // minisign public key; empty: no updater
  std::string current_version;
};

// Receives the verified archive.
using Installer = std::function<Status(std::string_view archive)>;
using Progress = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;

class Updater {
 public:
  static Result<Updater> create(UpdaterConfig config, api::http::Client client, Installer installer);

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
