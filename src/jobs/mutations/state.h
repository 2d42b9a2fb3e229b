// The two JSON formats of a mutation job: its progress (`MutationState`, column `state_json`)
// and the change itself (`MutationPayload`, column `payload_json`), plus the status text that
// mirrors the state in `status_category` and the form of the job times.
//
// Both executables write these columns, and the extension finds mergeable jobs by comparing
// `state_json` with the nine characters "Pending" (quotes included), so the writers produce
// exactly one compact text per value. The readers are stricter than plain JSON in the ways the
// job rows need and lenient where other writers may differ (member order, whitespace, `null`
// content of unit variants, the array form of fields).
//
// Plain values and pure functions: any thread. Readers fail with "Failed to parse
// MutationState: " / "Failed to parse MutationPayload: " followed by the JSON reader's text;
// writers cannot fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error/error.h"
#include "core/json/json.h"
#include "core/time/clock.h"
#include "db/statements/mutation_jobs.h"

namespace kestro::mutations {

// --- MutationState ---

struct StatePending {
  friend bool operator==(const StatePending&, const StatePending&) = default;
};
struct StateExecuting {
  friend bool operator==(const StateExecuting&, const StateExecuting&) = default;
};
struct StateRetrying {
  std::string last_error;
  std::int32_t retry_count = 0;  // the count after the failed attempt that led here
  friend bool operator==(const StateRetrying&, const StateRetrying&) = default;
};
struct StatePaused {
  friend bool operator==(const StatePaused&, const StatePaused&) = default;
};
struct StateFailed {
  std::string reason;
  friend bool operator==(const StateFailed&, const StateFailed&) = default;
};
struct StatePushed {
  friend bool operator==(const StatePushed&, const StatePushed&) = default;
};

using MutationState = std::variant<StatePending, StateExecuting, StateRetrying, StatePaused,
                                   StateFailed, StatePushed>;

constexpr auto json_description(json::Type<MutationState>) {
  return json::external_enum<MutationState>(
      "MutationState", json::unit<StatePending>("Pending"), json::unit<StateExecuting>("Executing"),
      json::variant<StateRetrying>("Retrying",
                                   json::field("last_error", &StateRetrying::last_error),
                                   json::field("retry_count", &StateRetrying::retry_count)),
      json::unit<StatePaused>("Paused"),
      json::variant<StateFailed>("Failed", json::field("reason", &StateFailed::reason)),
      json::unit<StatePushed>("Pushed"));
}

// --- MutationPayload ---

struct PayloadMkdir {
  std::string parent_id;  // may itself be temporary while the parent's creation is queued
  std::string name;
  std::string temp_id;  // the folder's temporary identifier; the job's node_id at enqueue
  friend bool operator==(const PayloadMkdir&, const PayloadMkdir&) = default;
};
struct PayloadRename {
  std::string old_name;
  std::string new_name;
  friend bool operator==(const PayloadRename&, const PayloadRename&) = default;
};
struct PayloadMove {
  std::string old_parent_id;
  std::string new_parent_id;
  friend bool operator==(const PayloadMove&, const PayloadMove&) = default;
};
struct PayloadRenameAndMove {
  std::string old_name;
  std::string new_name;
  std::string old_parent_id;
  std::string new_parent_id;
  friend bool operator==(const PayloadRenameAndMove&, const PayloadRenameAndMove&) = default;
};
struct PayloadDelete {
  friend bool operator==(const PayloadDelete&, const PayloadDelete&) = default;
};
struct PayloadTransfer {
  std::string dest_container_type;  // "workspace" or "share"
  std::string dest_container_id;
  std::string dest_parent_id;
  // The node's name when the transfer was queued: a service may answer a transfer with the
  // node under a new id, and a transfer sent again is then found in the destination by its
  // name and kind. Absent in jobs queued without it (and then not written).
  std::optional<std::string> name{};
  // The folder the node leaves, as its row stored it (the container's id at the top): a node
  // found there by its id was not transferred, whatever the destination holds. Absent in jobs
  // queued without it.
  std::optional<std::string> source_parent_id{};
  friend bool operator==(const PayloadTransfer&, const PayloadTransfer&) = default;
};

using MutationPayload = std::variant<PayloadMkdir, PayloadRename, PayloadMove, PayloadRenameAndMove,
                                     PayloadDelete, PayloadTransfer>;

constexpr auto json_description(json::Type<MutationPayload>) {
  // `Delete` has no fields but is not a unit variant: it is written {"Delete":{}} and the bare
  // string is refused.
  return json::external_enum<MutationPayload>(
      "MutationPayload",
      json::variant<PayloadMkdir>("Mkdir", json::field("parent_id", &PayloadMkdir::parent_id),
                                  json::field("name", &PayloadMkdir::name),
                                  json::field("temp_id", &PayloadMkdir::temp_id)),
      json::variant<PayloadRename>("Rename", json::field("old_name", &PayloadRename::old_name),
                                   json::field("new_name", &PayloadRename::new_name)),
      json::variant<PayloadMove>("Move", json::field("old_parent_id", &PayloadMove::old_parent_id),
                                 json::field("new_parent_id", &PayloadMove::new_parent_id)),
      json::variant<PayloadRenameAndMove>(
          "RenameAndMove", json::field("old_name", &PayloadRenameAndMove::old_name),
          json::field("new_name", &PayloadRenameAndMove::new_name),
          json::field("old_parent_id", &PayloadRenameAndMove::old_parent_id),
          json::field("new_parent_id", &PayloadRenameAndMove::new_parent_id)),
      json::variant<PayloadDelete>("Delete"),
      json::variant<PayloadTransfer>(
          "Transfer", json::field("dest_container_type", &PayloadTransfer::dest_container_type),
          json::field("dest_container_id", &PayloadTransfer::dest_container_id),
          json::field("dest_parent_id", &PayloadTransfer::dest_parent_id),
          json::field("name", &PayloadTransfer::name).omit_if_absent().default_if_missing(),
          json::field("source_parent_id", &PayloadTransfer::source_parent_id)
              .omit_if_absent()
              .default_if_missing()));
}

// --- texts ---

std::string serialize_mutation_state(const MutationState& state);
Result<MutationState> parse_mutation_state(std::string_view text);

std::string serialize_mutation_payload(const MutationPayload& payload);
Result<MutationPayload> parse_mutation_payload(std::string_view text);

// The `status_category` that goes with a state: Pending and Executing are active, the others
// are named after themselves. `db::to_text` gives the stored text.
db::MutationStatusCategory mutation_status_category(const MutationState& state);

// The `mutation_type` text of a payload: "mkdir", "rename", "move", "rename_and_move",
// "delete", "transfer".
std::string_view mutation_type_of(const MutationPayload& payload);

// How a state is shown in a log field: `Pending`, `Retrying { last_error: "x", retry_count: 2 }`.
std::string mutation_state_log_text(const MutationState& state);

// The current time in the one form of `created_at` and `updated_at` (RFC 3339, "+00:00",
// 0/3/6/9 fraction digits), so that the job times compare as text.
std::string mutation_job_time(const time::Clock& clock = time::system_clock());

// Whether `id` is a temporary identifier of a node created locally: its first five characters
// are exactly "temp_".
bool is_temporary_identifier(std::string_view id);

}  // namespace kestro::mutations
