/*
 * Turns mutation job states and payloads into the text stored in the job rows and back, and
 * derives the category, type and log texts from the same values. Writing and reading both rest on
 * the JSON descriptions declared beside the variants, so a format change belongs there. Nothing
 * here keeps state between calls. A failed read goes through one helper, which puts the kind of
 * value before the reader's text.
 */
#include "jobs/mutations/state.h"

#include <cstdlib>
#include <type_traits>

#include "core/time/format.h"

namespace kestro::mutations {
namespace {

// The prefix and the reader's text in one message; the reader's cause stays findable, so a
// caller can still tell a syntax fault from a record that did not match.
Error reader_error(std::string_view prefix, const Error& inner) {
  std::string message = std::string(prefix) + inner.chain();
  // Only this cause type is carried over; for an error without one, the new error holds just the
  // text.
  if (const auto* cause = inner.find<json::JsonErrorCause>()) {
    return Error::with_cause(std::move(message), *cause);
  }
  return Error(std::move(message));
}

}  // namespace

std::string serialize_mutation_state(const MutationState& state) {
  // The toolkit's writer has no failure path; "MutationState serialization should never fail"
  // would only be a broken writer.
  return json::write(state);
}

Result<MutationState> parse_mutation_state(std::string_view text) {
  Result<MutationState> state = json::read_text<MutationState>(text);
  if (!state) return fail(reader_error("Failed to parse MutationState: ", state.error()));
  return state;
}

std::string serialize_mutation_payload(const MutationPayload& payload) {
  return json::write(payload);
}

Result<MutationPayload> parse_mutation_payload(std::string_view text) {
  Result<MutationPayload> payload = json::read_text<MutationPayload>(text);
  if (!payload) return fail(reader_error("Failed to parse MutationPayload: ", payload.error()));
  return payload;
}

db::MutationStatusCategory mutation_status_category(const MutationState& state) {
  return std::visit(
      [](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        // An alternative added to the variant without a branch here falls into the last `else` and
        // counts as Active, with no compile error.
        if constexpr (std::is_same_v<S, StateRetrying>) {
          return db::MutationStatusCategory::Retrying;
        } else if constexpr (std::is_same_v<S, StatePaused>) {
          return db::MutationStatusCategory::Paused;
        } else if constexpr (std::is_same_v<S, StateFailed>) {
          return db::MutationStatusCategory::Failed;
        } else if constexpr (std::is_same_v<S, StatePushed>) {
          return db::MutationStatusCategory::Pushed;
        } else {
          return db::MutationStatusCategory::Active;
        }
      },
      state);
}

std::string_view mutation_type_of(const MutationPayload& payload) {
  // The order must follow the alternatives of MutationPayload, because `index()` picks the text:
  // PayloadMove is the third alternative, index 2, and gives "move". The assertion checks the
  // number of entries, not their order.
  static constexpr std::string_view kTypes[] = {"mkdir",           "rename", "move",
                                                "rename_and_move", "delete", "transfer"};
  static_assert(std::size(kTypes) == std::variant_size_v<MutationPayload>);
  return kTypes[payload.index()];
}

std::string mutation_state_log_text(const MutationState& state) { return json::debug_text(state); }

std::string mutation_job_time(const time::Clock& clock) {
  return time::format_rfc3339(clock.utc_now());
}

// Case counts and nothing after the prefix is checked: "temp_" alone passes, "Temp_1" does not.
bool is_temporary_identifier(std::string_view id) { return id.starts_with("temp_"); }

}  // namespace kestro::mutations
