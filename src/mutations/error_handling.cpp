/*
 * Decides what becomes of a mutation job whose step failed, and stores that decision as the job's
 * next state. The checks run from the most specific cause to the most general, and the first that
 * matches ends the handling, so their order is part of the behaviour. Service account errors come
 * first and may refresh the token; then the error text, then the API code and HTTP status are
 * examined, and what is left draws on the retry budget. Besides the job's row, the code changes
 * the container's billing error and the online flag shared through the processor.
 */
#include "mutations/error_handling.h"

#include <array>
#include <optional>
#include <string>

#include "core/log/log.h"
#include "db/sql/run.h"
#include "db/statements/mutation_jobs.h"
#include "session/token_refresh.h"
#include "state/billing_error.h"
#include "state/container_state.h"

namespace kestro::mutations {
namespace {

// Matching is by case-sensitive substring, which is why "connection refused" is listed in two
// spellings.
constexpr std::array<std::string_view, 10> kNetworkPatterns = {
    "connection refused",     "Connection refused", "dns error",    "timed out",    "connect error",
    "network is unreachable", "No route to host",   "os error 101", "os error 111", "os error 113"};

// Stores the outcome; a failure to store is deliberately ignored (the job stays `Executing`
// and is processed again on the next pass).
void store(const MutationProcessor& processor, const db::MutationJobRow& job,
           const MutationState& state) {
  (void)transition_mutation_job(processor.app, job, state);
}

// Steps 1-2: true when the failure was a billing or authentication error that is now handled;
// `failed` tells whether the job ended `Failed`.
bool handle_service_account_errors(const MutationProcessor& processor,
                                   const db::MutationJobRow& job,
                                   const std::optional<api::KestroApiError>& api_error,
                                   const std::string& text, bool& failed) {
  // Without an answer from the API there is no code to judge, so a pure transport failure goes
  // straight on to the text patterns.
  if (!api_error) return false;
  const std::int64_t code = api_error->api_error.code;
  if (std::optional<api::BillingErrorKind> kind = api::billing_error_kind(code)) {
    KESTRO_LOG_WARN(kProcessorLogTarget, "Mutation failed due to billing error",
                    log::field("job_id", job.id), log::field("kind", api::to_string(*kind)));
    const state::ContainerKey key{job.container_type == "workspace"
                                      ? state::ContainerKind::Workspace
                                      : state::ContainerKind::Share,
                                  job.container_id};
    processor.app.state().container_state().set_container_billing_error(
        key, state::BillingError{*kind, api_error->api_error.text});
    store(processor, job, StateFailed{text});
    failed = true;
    return true;
  }
  if (!api::is_auth_failure_code(code)) return false;
  KESTRO_LOG_WARN(kProcessorLogTarget,
                  "Mutation failed due to auth error, attempting token refresh",
                  log::field("job_id", job.id));
  const std::optional<authorization::StoredAuth> auth = processor.app.state().get_current_auth();
  const std::string failing_token = auth ? auth->auth_token : std::string();
  switch (session::refresh_after_unauthorized(processor.app, failing_token)) {
    case session::RefreshOutcome::Refreshed:
    // Both outcomes leave a newer token in place, and each step asks for the token again when it
    // runs. The retry count is not raised here.
    case session::RefreshOutcome::AlreadyRefreshed:
      KESTRO_LOG_INFO(kProcessorLogTarget, "Token refreshed, mutation will retry next cycle",
                      log::field("job_id", job.id));
      store(processor, job, StatePending{});
      return true;
    case session::RefreshOutcome::Rejected:
      // Checked before the refusal is taken as final, because a sign-out in progress would
      // otherwise fail a job that can still be sent later.
      if (!processor.app.state().get_current_auth() || processor.app.state().signing_out().load()) {
        // Signed out while the job was under way: it waits for the user's next sign-in, as the
        // jobs not sent yet do (the database it lives in is that user's alone).
        KESTRO_LOG_INFO(kProcessorLogTarget,
                        "Signed out during the mutation, it waits for the next sign-in",
                        log::field("job_id", job.id));
        store(processor, job, StatePending{});
        return true;
      }
      store(processor, job, StateFailed{"Authentication expired"});
      failed = true;
      return true;
    case session::RefreshOutcome::NetworkError:
      // The error text is still that of the original failure, not of the refresh. With HTTP status
      // 401 and no network pattern in the text, the job ends up in the counted retries, since 401
      // is exempt in `is_non_retryable`.
      return false;  // classified further as if it were not an authentication code
  }
  return false;
}

}  // namespace

bool is_network_error_text(std::string_view error_text) {
  for (std::string_view pattern : kNetworkPatterns) {
    if (error_text.find(pattern) != std::string_view::npos) return true;
  }
  return false;
}

bool is_non_retryable(const api::KestroApiError& error) {
  // Tested before the status, so this code is final even with no status or with a 500.
  if (error.api_error.code == api::kCodeFinal) return true;
  if (!error.http_status) return false;
  const std::uint16_t status = *error.http_status;
  // For example 404 gives true, while 429 and 503 give false and leave the job to the retries.
  return status >= 400 && status <= 499 && status != 401 && status != 402 && status != 429;
}

Status increment_mutation_retry_count(db::Connection& connection, std::int32_t job_id,
                                      const time::Clock& clock) {
  KESTRO_TRY(db::execute(connection,
                         db::increment_mutation_job_retry_count(mutation_job_time(clock), job_id)));
  return ok();
}

// True reports the decision, not that it was stored, since `store` drops its error.
// `process_mutation_job` reacts to true by having the job's container listed again.
bool handle_mutation_step_error(const MutationProcessor& processor, const db::MutationJobRow& job,
                                const Error& error) {
  // The whole chain is searched later, so a "timed out" wrapped in outer messages is still found.
  const std::string text = error.chain();
  KESTRO_LOG_WARN(kProcessorLogTarget, "Mutation step error", log::field("job_id", job.id),
                  log::field("error", text));
  const std::optional<api::KestroApiError> api_error = api::find_kestro_api_error(error);
  bool failed = false;
  if (handle_service_account_errors(processor, job, api_error, text, failed)) return failed;

  if (is_network_error_text(text)) {
    // Cleared before the job is paused, so the flag is down even when storing `Paused` fails.
    processor.connectivity->store(false);
    if (Status paused = transition_mutation_job(processor.app, job, StatePaused{}); !paused) {
      KESTRO_LOG_ERROR(kProcessorLogTarget, "Failed to pause mutation job",
                       log::field("job_id", job.id), log::field("error", paused.error()));
    }
    return false;
  }

  if (api_error && is_non_retryable(*api_error)) {
    KESTRO_LOG_WARN(kProcessorLogTarget, "Mutation failed with non-retryable API error",
                    log::field("job_id", job.id),
                    log::field("error_code", api_error->api_error.code));
    store(processor, job, StateFailed{text});
    return true;
  }

  // Counts the failure being handled. With `max_retries` 3, a stored count of 0 or 1 gives attempt
  // 1 or 2 and another try; a count of 2 gives 3, which is not below 3, so the job fails. Widening
  // first keeps the addition from overflowing.
  const std::int64_t attempts = static_cast<std::int64_t>(job.retry_count) + 1;
  if (attempts < job.max_retries) {
    if (std::optional<db::PooledConnection> connection =
            processor.app.state().get_pooled_connection()) {
      // Deliberately ignored: the state below still carries the count the back-off reads.
      (void)increment_mutation_retry_count(**connection, job.id, processor.app.clock());
    }
    store(processor, job, StateRetrying{text, static_cast<std::int32_t>(attempts)});
    return false;
  }
  KESTRO_LOG_ERROR(kProcessorLogTarget, "Max retries exceeded for mutation, marking as failed",
                   log::field("job_id", job.id), log::field("retries", attempts));
  // The row's `retry_count` is not raised on this path, so in that example it stays at 2 while the
  // log says 3.
  store(processor, job, StateFailed{"Max retries exceeded: " + text});
  return true;
}

}  // namespace kestro::mutations
