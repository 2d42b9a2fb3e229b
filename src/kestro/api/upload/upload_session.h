// The records of the service's upload sessions: the answer of opening a session and the
// session as `upload_status` reads it back.
//
// Read strictly (texts as JSON strings), except `UploadSession::size` (a number or a decimal
// string) and `UploadSession::org` (a number, a decimal string or null). `chunks` maps each
// chunk the service holds (its order as decimal text) to a JSON integer. `target` is tagged by
// its member "action": "create" or "update". Members may come in any order, unknown members
// are ignored, and the array form of each record is accepted (for the target, "action" first).
//
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "core/json/json.h"

namespace kestro::api {

struct CreateUploadResponse {
  std::string id;  // the upload session id

  static constexpr auto json_description() {
    return json::record<CreateUploadResponse>("CreateUploadResponse",
                                              json::field("id", &CreateUploadResponse::id));
  }
};

// Where a finished upload goes: a new file in a folder...
struct UploadTargetCreate {
  std::string instance_id;  // the destination workspace or share
  std::string folder_id;
  std::optional<std::string> relative_path;
  std::optional<std::string> relative_id;

  friend bool operator==(const UploadTargetCreate&, const UploadTargetCreate&) = default;
};

// ...or a new version of an existing file.
struct UploadTargetUpdate {
  std::string instance_id;
  std::string file_id;

  friend bool operator==(const UploadTargetUpdate&, const UploadTargetUpdate&) = default;
};

using UploadSessionTarget = std::variant<UploadTargetCreate, UploadTargetUpdate>;

constexpr auto json_description(json::Type<UploadSessionTarget> /*unused*/) {
  return json::tagged_enum<UploadSessionTarget>(
      "UploadSessionTarget", "action",
      json::variant<UploadTargetCreate>(
          "create", json::field("instance_id", &UploadTargetCreate::instance_id),
          json::field("folder_id", &UploadTargetCreate::folder_id),
          json::field("relative_path", &UploadTargetCreate::relative_path),
          json::field("relative_id", &UploadTargetCreate::relative_id)),
      json::variant<UploadTargetUpdate>(
          "update", json::field("instance_id", &UploadTargetUpdate::instance_id),
          json::field("file_id", &UploadTargetUpdate::file_id)));
}

struct UploadSession {
  std::string status;  // as the service names it; not interpreted here
  std::string id;
  std::string updated;
  std::string created;
  std::uint64_t size = 0;
  std::string hash;
  std::string hash_algo;
  std::string filename;
  std::optional<std::uint64_t> org;
  std::optional<UploadSessionTarget> target;
  // The chunks the service holds, by their order written in decimal. Keys are the service's
  // text: a caller looking for the last chunk held skips keys that are not whole numbers.
  std::map<std::string, std::uint64_t> chunks;

  static constexpr auto json_description() {
    return json::record<UploadSession>(
        "UploadSession", json::field("status", &UploadSession::status),
        json::field("id", &UploadSession::id), json::field("updated", &UploadSession::updated),
        json::field("created", &UploadSession::created),
        json::field("size", &UploadSession::size).read_with(json::number_or_string_u64),
        json::field("hash", &UploadSession::hash),
        json::field("hash_algo", &UploadSession::hash_algo),
        json::field("filename", &UploadSession::filename),
        json::field("org", &UploadSession::org).read_with(json::number_string_or_null_u64),
        json::field("target", &UploadSession::target),
        json::field("chunks", &UploadSession::chunks));
  }
};

struct UploadStatusResponse {
  UploadSession session;

  static constexpr auto json_description() {
    return json::record<UploadStatusResponse>(
        "UploadStatusResponse", json::field("session", &UploadStatusResponse::session));
  }
};

}  // namespace kestro::api
