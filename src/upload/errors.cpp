/*
 * Decides what becomes of a job whose step failed. The error is tested in a fixed order, and the
 * first kind that settles it ends the handling: billing, authentication, network, permanent
 * service errors, name conflicts, lost sessions, a missing staged copy, then a general retry. The
 * tests use the service's error code where there is one and otherwise search the error text. The
 * job is failed, moved to another state, or left as it is for a later visit; session errors and
 * general retries draw on the same retry budget.
 */
#include "upload/errors.h"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "core/log/log.h"
#include "db/sql/run.h"
#include "db/statements/upload_jobs.h"
#include "kestro/api/error.h"
#include "session/token_refresh.h"
#include "state/billing_error.h"
#include "upload/completion.h"
#include "upload/insert.h"
#include "upload/recovered_files.h"
#include "upload/shared.h"

namespace kestro::upload {
namespace {

// Matched as substrings and with regard to case, which is why "connection refused" is listed in
// two spellings.
constexpr std::array<std::string_view, 10> kNetworkTexts = {
    "connection refused",     "Connection refused", "dns error",    "timed out",    "connect error",
    "network is unreachable", "No route to host",   "os error 101", "os error 111", "os error 113"};
constexpr std::array<std::string_view, 3> kConflictTexts = {"already exists", "duplicate",
                                                            "conflict"};
// Suffixes 1 to 10 are tried; the conflict that would need 11 fails the job.
constexpr std::int32_t kMostConflictRenames = 10;

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}
template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& parts) {
  for (std::string_view part : parts) {
    if (contains(text, part)) return true;
  }
  return false;
}

// The failed end of a job: the transfer record (when one is due) and the state.
void fail_job(const UploadProcessor& processor, const db::UploadJobRow& job, std::string reason,
              std::optional<std::string> record_message) {
  // An absent record_message means that no history entry is written. The contents are set aside
  // after the Failed state is stored, so a job that may still be sent keeps its staged copy.
  if (record_message) record_upload_transfer(processor, job, "failed", std::move(record_message));
  // A failed transition leaves the job as it was; it meets the same error at a later visit.
  if (!transition_upload_job(processor.app, job, Failed{std::move(reason)})) return;
  // The file will never be sent: its contents go where the user can open them.
  (void)keep_unsent_contents(processor, job);
}

// None when the target cannot be parsed; the job then still fails, but no container is marked with
// the billing error.
std::optional<state::ContainerKey> billing_key(const db::UploadJobRow& job) {
  Result<UploadTarget> target = parse_upload_target(job.target_json);
  if (!target) return std::nullopt;
  return state::ContainerKey{
      targets_workspace(*target) ? state::ContainerKind::Workspace : state::ContainerKind::Share,
      target_container_id(*target)};
}

bool is_non_retryable(const api::KestroApiError& api_error) {
  // The final code decides by itself, whatever the HTTP status, so it is tested before the status.
  if (api_error.api_error.code == api::kCodeFinal) return true;
  if (!api_error.http_status) return false;
  const std::uint16_t status = *api_error.http_status;
  // A client error will not go away by repeating the request, apart from 401, 402 and 429. So 404
  // is permanent, while 429 and 503 go on to the later checks.
  return status >= 400 && status <= 499 && status != 401 && status != 402 && status != 429;
}

}  // namespace

// Case matters here. The last test lets other words stand between the two parts, so "session abc
// is not valid" matches too.
bool is_session_error(std::string_view text) {
  return contains(text, "session expired") || contains(text, "session not found") ||
         contains(text, "invalid session") ||
         (contains(text, "session") && contains(text, "not valid"));
}

// Name and suffix number are written by one statement, so the row cannot hold a new name with an
// old number.
Status apply_conflict_rename(db::Connection& connection, std::int32_t job_id,
                             std::string_view new_name, std::int32_t n, const time::Clock& clock) {
  KESTRO_TRY(db::execute(connection, db::update_upload_job_conflict_rename(
                                         new_name, n, upload_job_time(clock), job_id)));
  return ok();
}

void handle_upload_step_error(const UploadProcessor& processor, const db::UploadJobRow& job,
                              const UploadState& state, const Error& error) {
  const app::AppHandle& app = processor.app;
  // The text of the whole chain is searched, so a cause wrapped in outer messages can still be
  // recognised.
  const std::string text = error.chain();
  KESTRO_LOG_WARN(kProcessorTarget, "Upload step error", log::field("job_id", job.id),
                  log::field("state", upload_state_log_text(state)), log::field("error", text));
  const std::optional<api::KestroApiError> api_error = api::find_kestro_api_error(error);

  // Billing.
  if (api_error) {
    if (std::optional<api::BillingErrorKind> kind =
            api::billing_error_kind(api_error->api_error.code)) {
      KESTRO_LOG_WARN(kProcessorTarget, "Upload failed due to billing error",
                      log::field("job_id", job.id), log::field("kind", api::to_string(*kind)));
      if (std::optional<state::ContainerKey> key = billing_key(job)) {
        app.state().container_state().set_container_billing_error(
            *key, state::BillingError{*kind, api_error->api_error.text});
      }
      // The job's state keeps the full error text, the history entry just the service's own
      // message.
      fail_job(processor, job, text, "Billing error: " + api_error->api_error.text);
      return;
    }
  }

  // Authentication.
  if (api_error && api::is_auth_failure_code(api_error->api_error.code)) {
    KESTRO_LOG_WARN(kProcessorTarget, "Upload failed due to auth error, attempting token refresh",
                    log::field("job_id", job.id));
    const std::optional<authorization::StoredAuth> auth = app.state().get_current_auth();
    // Empty when nobody is signed in; the refresh is called all the same and its outcome decides.
    const std::string failing_token = auth ? auth->auth_token : std::string();
    switch (session::refresh_after_unauthorized(app, failing_token)) {
      case session::RefreshOutcome::Refreshed:
      case session::RefreshOutcome::AlreadyRefreshed:
        KESTRO_LOG_INFO(kProcessorTarget, "Token refreshed, upload will retry next cycle",
                        log::field("job_id", job.id));
        // State and retry count stay untouched, so the same step runs again with the new token and
        // a refresh costs nothing from the budget.
        return;
      case session::RefreshOutcome::Rejected:
        if (!app.state().get_current_auth() || app.state().signing_out().load()) {
          // Signed out while the job was under way: it keeps its state and goes on at the
          // user's next sign-in, as the jobs not started yet do (its database is that user's).
          KESTRO_LOG_INFO(kProcessorTarget,
                          "Signed out during the upload, it waits for the next sign-in",
                          log::field("job_id", job.id));
          return;
        }
        // No history entry is due for this end, hence the nullopt.
        fail_job(processor, job, "Authentication expired", std::nullopt);
        return;
      case session::RefreshOutcome::NetworkError:
        // Leaves the switch alone, not the function: the checks below now judge the original
        // error, not the one met by the refresh.
        break;  // goes on with the same error
    }
  }

  // Network.
  if (contains_any(text, kNetworkTexts)) {
    processor.online->store(false);
    processor.resume_needed->store(true);
    // Paused wraps the state that failed, so the job can go on from that step instead of starting
    // over. The retry count is not raised: being offline does not use up the budget.
    Status paused = transition_upload_job(app, job, Paused{box_upload_state(state)});
    if (!paused) {
      KESTRO_LOG_ERROR(kProcessorTarget, "Failed to pause job", log::field("job_id", job.id),
                       log::field("error", paused.error().message()));
    }
    return;
  }

  // Non-retryable service errors.
  if (api_error && is_non_retryable(*api_error)) {
    KESTRO_LOG_WARN(kProcessorTarget, "Upload failed with non-retryable API error",
                    log::field("job_id", job.id),
                    log::field("error_code", api_error->api_error.code));
    fail_job(processor, job, text, "Non-retryable: " + text);
    return;
  }

  // A name already taken.
  if (contains_any(text, kConflictTexts)) {
    const std::int32_t n = job.rename_suffix + 1;
    // A job with rename_suffix 9 gets n = 10 and is renamed once more; with 10 it gets 11 and
    // fails.
    if (n > kMostConflictRenames) {
      KESTRO_LOG_ERROR(kProcessorTarget, "Max rename attempts exceeded",
                       log::field("job_id", job.id));
      fail_job(processor, job, "Max rename attempts exceeded", "Max rename attempts exceeded");
      return;
    }
    // The old suffix is stripped first so that suffixes do not pile up: the second conflict puts
    // number 2 on the original name, not on the name already carrying number 1.
    const std::string new_name = conflict_file_name(strip_conflict_suffix(job.file_name), n);
    KESTRO_LOG_INFO(kProcessorTarget, "Renaming for conflict", log::field("job_id", job.id),
                    log::field("old_name", job.file_name), log::field("new_name", new_name),
                    log::field("suffix", n));
    if (std::optional<db::PooledConnection> connection = app.state().get_pooled_connection()) {
      Status renamed = apply_conflict_rename(**connection, job.id, new_name, n, app.clock());
      if (!renamed) {
        KESTRO_LOG_ERROR(kProcessorTarget, "Failed to update rename", log::field("job_id", job.id),
                         log::field("error", renamed.error().message()));
        // Stops before the transition: a new session opened under the old name would meet the same
        // conflict.
        return;
      }
    }
    (void)transition_upload_job(app, job, CreatingSession{});
    return;
  }

  // An upload session the service no longer knows.
  if ((api_error && api_error->api_error.code == api::kCodeUploadSessionInvalid) ||
      is_session_error(text)) {
    const std::int32_t n = job.retry_count + 1;
    // With max_retries 3, the first and second errors (n = 1 and 2) start a new session and the
    // third fails the job. General retries raise the same count, so both kinds together share this
    // limit.
    if (n < job.max_retries) {
      KESTRO_LOG_WARN(kProcessorTarget, "API session expired, resetting to CreatingSession",
                      log::field("job_id", job.id), log::field("retry_count", n),
                      log::field("max_retries", job.max_retries));
      if (std::optional<db::PooledConnection> connection = app.state().get_pooled_connection()) {
        // Best effort: a failed write leaves the count or the old session behind.
        (void)increment_upload_retry_count(**connection, job.id, app.clock());
        (void)set_upload_session_id(**connection, job.id, "", app.clock());
      }
      (void)transition_upload_job(app, job, CreatingSession{});
      return;
    }
    KESTRO_LOG_ERROR(kProcessorTarget, "Max retries exceeded on session errors, marking as failed",
                     log::field("job_id", job.id), log::field("retries", n));
    std::string reason = "Max retries exceeded (session invalid): " + text;
    fail_job(processor, job, reason, reason);
    return;
  }

  // The staged copy is gone.
  if (contains(text, "Temp file not found")) {
    // Failed at once, whatever budget is left, because a retry would need the same missing file.
    fail_job(processor, job, "Temp file missing", "Temp file missing");
    return;
  }

  // Anything else: a retry after a back-off, within the budget.
  const std::int32_t n = job.retry_count + 1;
  // The same limit as for session errors: a max_retries of 1 allows no retry, since n is already 1
  // at the first error.
  if (n < job.max_retries) {
    if (std::optional<db::PooledConnection> connection = app.state().get_pooled_connection()) {
      (void)increment_upload_retry_count(**connection, job.id, app.clock());  // best effort
    }
    (void)transition_upload_job(app, job, Retrying{box_upload_state(state), n, text});
    return;
  }
  // Reached when the budget is used up; the state and the history entry get the same reason,
  // ending in the last error's text.
  KESTRO_LOG_ERROR(kProcessorTarget, "Max retries exceeded, marking as failed",
                   log::field("job_id", job.id), log::field("retries", n));
  std::string reason = "Max retries exceeded: " + text;
  fail_job(processor, job, reason, reason);
}

}  // namespace kestro::upload
