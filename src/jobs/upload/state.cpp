/*
 * Converts upload states and targets to and from their JSON texts and answers questions about
 * them, such as a target's container or a state's status category. Retrying and Paused own the
 * state they resume through a pointer, so equality and copying are written by hand and recurse
 * through that chain. The remaining alternatives are plain values and need no such care.
 */
#include "jobs/upload/state.h"

#include <type_traits>
#include <utility>

#include "core/time/format.h"

namespace kestro::upload {
namespace {

// Two empty pointers are equal and an empty one differs from a filled one. Otherwise the variants
// are compared, which comes back here when the resumed state is itself Retrying or Paused.
bool same_resumed(const std::unique_ptr<UploadState>& a, const std::unique_ptr<UploadState>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

}  // namespace

bool operator==(const Retrying& a, const Retrying& b) {
  return a.retry_count == b.retry_count && a.last_error == b.last_error &&
         same_resumed(a.resume_from, b.resume_from);
}

bool operator==(const Paused& a, const Paused& b) {
  return same_resumed(a.resume_from, b.resume_from);
}

const std::string& target_container_id(const UploadTarget& target) {
  return std::visit(
      [](const auto& t) -> const std::string& {
        using T = std::decay_t<decltype(t)>;
        // The result refers into the target passed in, so it must not outlive that target.
        if constexpr (std::is_same_v<T, AddToWorkspace> || std::is_same_v<T, ReplaceInWorkspace>) {
          return t.workspace_id;
        } else {
          return t.share_id;
        }
      },
      target);
}

const std::string& target_node_id(const UploadTarget& target) {
  return std::visit(
      [](const auto& t) -> const std::string& {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, AddToWorkspace> || std::is_same_v<T, AddToShare>) {
          return t.parent_folder_id;
        } else {
          return t.file_id;
        }
      },
      target);
}

bool targets_workspace(const UploadTarget& target) {
  return std::holds_alternative<AddToWorkspace>(target) ||
         std::holds_alternative<ReplaceInWorkspace>(target);
}

bool has_unresolved_temp_id(const UploadTarget& target) {
  // Looks at the parent folder for the two adding targets and at the file for the two replacing
  // ones: "temp_12" gives true, "12" false.
  return target_node_id(target).starts_with("temp_");
}

std::string serialize_upload_state(const UploadState& state) { return json::write(state); }

Result<UploadState> deserialize_upload_state(std::string_view text) {
  return json::read_text<UploadState>(text);
}

Result<UploadState> parse_upload_state(std::string_view text) {
  Result<UploadState> state = deserialize_upload_state(text);
  if (state) return state;
  // One message with the reader's text; its typed cause stays findable.
  std::string message = "Failed to parse UploadState: " + state.error().chain();
  // Building a new error from the message alone would lose the typed JSON cause, so it is carried
  // over when there is one.
  if (const auto* cause = state.error().find<json::JsonErrorCause>()) {
    return fail(Error::with_cause(std::move(message), *cause));
  }
  return fail(std::move(message));
}

std::string serialize_upload_target(const UploadTarget& target) { return json::write(target); }

Result<UploadTarget> parse_upload_target(std::string_view text) {
  return json::read_text<UploadTarget>(text);
}

db::UploadStatusCategory upload_status_category(const UploadState& state) {
  if (std::holds_alternative<Retrying>(state)) return db::UploadStatusCategory::Retrying;
  if (std::holds_alternative<Paused>(state)) return db::UploadStatusCategory::Paused;
  if (std::holds_alternative<Failed>(state)) return db::UploadStatusCategory::Failed;
  if (std::holds_alternative<Completed>(state)) return db::UploadStatusCategory::Completed;
  // Pending, Hashing, CreatingSession, Uploading and Completing end here. A newly added state
  // would too, unless it gets its own line above.
  return db::UploadStatusCategory::Active;
}

std::string upload_state_log_text(const UploadState& state) { return json::debug_text(state); }

// Copying Retrying{Paused{Uploading{3}}} calls box_upload_state for each nested state, which calls
// back here, until Uploading is copied as a plain value. The copy shares no pointer with the
// source, and an empty resume_from stays empty.
UploadState clone_upload_state(const UploadState& state) {
  return std::visit(
      [](const auto& s) -> UploadState {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Retrying>) {
          return Retrying{s.resume_from ? box_upload_state(*s.resume_from) : nullptr, s.retry_count,
                          s.last_error};
        } else if constexpr (std::is_same_v<S, Paused>) {
          return Paused{s.resume_from ? box_upload_state(*s.resume_from) : nullptr};
        } else {
          return s;
        }
      },
      state);
}

std::unique_ptr<UploadState> box_upload_state(const UploadState& state) {
  return std::make_unique<UploadState>(clone_upload_state(state));
}

std::string upload_job_time(const time::Clock& clock) {
  return time::format_rfc3339(clock.utc_now());
}

}  // namespace kestro::upload
