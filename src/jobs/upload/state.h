// The two JSON values of an upload job: its progress (`UploadState`, column `state_json`) and
// its destination (`UploadTarget`, column `target_json`), the status text that mirrors the
// state in `status_category`, and the form of the job times.
//
// Both executables write these columns (the extension the first state and the target, the
// main application every later state), so the writers produce one compact text per value:
// a variant without data is the bare string of its name ("Pending"), a variant with data an
// object with one member, the variant's name, holding its fields in declared order
// ({"Uploading":{"next_chunk_order":3}}). A `Retrying` or `Paused` state owns the state it
// resumes, which may itself be any state.
//
// The readers are strict: exactly one value, variant and field names matched exactly, every
// field required and given once (other keys are skipped), integers within 32 bits written
// without fraction or exponent, texts as JSON strings, at most 128 nested levels. They also
// accept the forms the system never writes ({"Pending":null}, fields as an array).
//
// Plain values and pure functions: any thread. A state is moved, not copied (its nested state
// has one owner); `clone_upload_state` makes a deep copy. Readers fail with the reader's text
// ("Failed to parse UploadState: ..." from `parse_upload_state`); writers cannot fail.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "core/error/error.h"
#include "core/json/json.h"
#include "core/time/clock.h"
#include "db/statements/upload_jobs.h"

namespace kestro::upload {

// --- UploadState ---

struct Pending {
  friend bool operator==(const Pending&, const Pending&) = default;
};
struct Hashing {
  friend bool operator==(const Hashing&, const Hashing&) = default;
};
struct CreatingSession {
  friend bool operator==(const CreatingSession&, const CreatingSession&) = default;
};
struct Uploading {
  std::int32_t next_chunk_order = 1;  // the order of the next chunk to send, from 1
  friend bool operator==(const Uploading&, const Uploading&) = default;
};
struct Completing {
  friend bool operator==(const Completing&, const Completing&) = default;
};
struct Completed {
  friend bool operator==(const Completed&, const Completed&) = default;
};
struct Retrying;
struct Paused;
struct Failed {
  std::string reason;
  friend bool operator==(const Failed&, const Failed&) = default;
};

using UploadState = std::variant<Pending, Hashing, CreatingSession, Uploading, Completing,
                                 Completed, Retrying, Paused, Failed>;

// Waiting for its back-off, then going on in `resume_from`.
struct Retrying {
  std::unique_ptr<UploadState> resume_from;  // never empty in a state that was read
  std::int32_t retry_count = 0;
  std::string last_error;
  // Compares the resumed states, not the pointers.
  friend bool operator==(const Retrying& a, const Retrying& b);
};

// Held while the service is unreachable, then going on in `resume_from`.
struct Paused {
  std::unique_ptr<UploadState> resume_from;
  friend bool operator==(const Paused& a, const Paused& b);
};

constexpr auto json_description(json::Type<UploadState> /*unused*/) {
  return json::external_enum<UploadState>(
      "UploadState", json::unit<Pending>("Pending"), json::unit<Hashing>("Hashing"),
      json::unit<CreatingSession>("CreatingSession"),
      json::variant<Uploading>("Uploading",
                               json::field("next_chunk_order", &Uploading::next_chunk_order)),
      json::unit<Completing>("Completing"), json::unit<Completed>("Completed"),
      json::variant<Retrying>("Retrying", json::field("resume_from", &Retrying::resume_from),
                              json::field("retry_count", &Retrying::retry_count),
                              json::field("last_error", &Retrying::last_error)),
      json::variant<Paused>("Paused", json::field("resume_from", &Paused::resume_from)),
      json::variant<Failed>("Failed", json::field("reason", &Failed::reason)));
}

// --- UploadTarget ---

struct AddToWorkspace {
  std::string workspace_id;
  std::string parent_folder_id;  // "temp_..." while the folder exists only locally
  friend bool operator==(const AddToWorkspace&, const AddToWorkspace&) = default;
};
struct ReplaceInWorkspace {
  std::string workspace_id;
  std::string file_id;
  friend bool operator==(const ReplaceInWorkspace&, const ReplaceInWorkspace&) = default;
};
struct AddToShare {
  std::string share_id;
  std::string parent_folder_id;
  friend bool operator==(const AddToShare&, const AddToShare&) = default;
};
struct ReplaceInShare {
  std::string share_id;
  std::string file_id;
  friend bool operator==(const ReplaceInShare&, const ReplaceInShare&) = default;
};

using UploadTarget = std::variant<AddToWorkspace, ReplaceInWorkspace, AddToShare, ReplaceInShare>;

constexpr auto json_description(json::Type<UploadTarget> /*unused*/) {
  return json::external_enum<UploadTarget>(
      "UploadTarget",
      json::variant<AddToWorkspace>(
          "AddToWorkspace", json::field("workspace_id", &AddToWorkspace::workspace_id),
          json::field("parent_folder_id", &AddToWorkspace::parent_folder_id)),
      json::variant<ReplaceInWorkspace>(
          "ReplaceInWorkspace", json::field("workspace_id", &ReplaceInWorkspace::workspace_id),
          json::field("file_id", &ReplaceInWorkspace::file_id)),
      json::variant<AddToShare>("AddToShare", json::field("share_id", &AddToShare::share_id),
                                json::field("parent_folder_id", &AddToShare::parent_folder_id)),
      json::variant<ReplaceInShare>("ReplaceInShare",
                                    json::field("share_id", &ReplaceInShare::share_id),
                                    json::field("file_id", &ReplaceInShare::file_id)));
}

// The target's container (workspace or share id), and its second text (parent folder id or
// file id).
const std::string& target_container_id(const UploadTarget& target);
const std::string& target_node_id(const UploadTarget& target);
// Whether the container is a workspace (else a share).
bool targets_workspace(const UploadTarget& target);
// Whether the target's node is a local folder not yet on the service: its second text starts
// with "temp_".
bool has_unresolved_temp_id(const UploadTarget& target);

// --- texts ---

std::string serialize_upload_state(const UploadState& state);
// The reader's error as it comes; `parse_upload_state` adds the prefix callers show.
Result<UploadState> deserialize_upload_state(std::string_view text);
// "Failed to parse UploadState: <reader's text>" on failure.
Result<UploadState> parse_upload_state(std::string_view text);

std::string serialize_upload_target(const UploadTarget& target);
// The reader's error as it comes (the job steps add "Failed to parse target_json: ").
Result<UploadTarget> parse_upload_target(std::string_view text);

// The category that goes with a state: Pending to Completing are active, the others are named
// after themselves.
db::UploadStatusCategory upload_status_category(const UploadState& state);

// How a state is shown in a log field: `Uploading { next_chunk_order: 3 }`.
std::string upload_state_log_text(const UploadState& state);

// A deep copy; the resumed state of `Retrying` and `Paused` is copied as a state of its own.
UploadState clone_upload_state(const UploadState& state);
// A deep copy in the form a state takes as a `resume_from`.
std::unique_ptr<UploadState> box_upload_state(const UploadState& state);

// The current time in the one form of the job times (RFC 3339, "+00:00", 0/3/6/9 fraction
// digits).
std::string upload_job_time(const time::Clock& clock);

}  // namespace kestro::upload
