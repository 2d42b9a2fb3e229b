/*
 * Drives the queued mutation jobs out of the database: a loop waits for a wake-up, and each pass
 * loads pages of rows, asks the gate about each row it reaches and hands those let through to
 * execution. Rows are snapshots taken at load time; the connection that loaded them is released
 * before a job runs, and each state change takes its own. The shared connectivity flag and
 * `resume_pending` decide together whether a pass pauses, resumes or goes on to the batch.
 * Recovery has to come before the first pass, because it puts rows left executing back to pending.
 */
#include "mutations/processor.h"

#include <climits>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/log/log.h"
#include "core/time/parse.h"
#include "db/records/load.h"
#include "db/sql/run.h"
#include "db/statements/mutation_jobs.h"
#include "mutations/execution.h"
#include "mutations/unconfirmed_sends.h"

namespace kestro::mutations {
namespace {

constexpr std::string_view t = kProcessorLogTarget;
constexpr std::int64_t kBatchSize = db::kMutationBatchSize;

using db::MutationStatusCategory;

// Elapsed time since the job's `updated_at`, or none when the stamp cannot be read.
std::optional<std::chrono::nanoseconds> since_update(const app::AppHandle& app,
                                                     const db::MutationJobRow& job) {
  // A stamp ahead of the clock gives a negative duration, which is below any hold, so the job
  // waits until the clock has passed the stamp by the full hold.
  Result<time::UtcTime> updated = time::parse_rfc3339(job.updated_at);
  if (!updated) return std::nullopt;
  return app.clock().utc_now() - *updated;
}

// `hold` minus the whole seconds of `elapsed` (truncated toward zero).
std::int64_t remaining_secs(std::chrono::seconds hold, std::chrono::nanoseconds elapsed) {
  // With a hold of 5 s and 3.7 s elapsed, the cast gives 3 and the result is 2, so the 1.3 s left
  // are logged rounded up.
  return hold.count() - std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
}

// Moves every job of one category to another; the number of rows changed.
Result<std::int64_t> switch_category(const app::AppHandle& app, MutationStatusCategory to,
                                     MutationStatusCategory from) {
  std::optional<db::PooledConnection> connection = app.state().get_pooled_connection();
  if (!connection) return 0;  // nobody signed in: nothing to switch
  return db::execute(**connection, db::update_mutation_jobs_status_category(
                                       to, mutation_job_time(app.clock()), from));
}

}  // namespace

MutationProcessor MutationProcessor::from_start(const app::AppHandle& app,
                                                app::MutationProcessorStart start) {
  // `start` arrives by value, so the moves empty only this call's copy. The flag and both
  // notifiers stay shared with their other holders, so a change made there is seen by the next
  // pass.
  return MutationProcessor{.app = app,
                           .notify = std::move(start.mutation_notify),
                           .upload_notify = std::move(start.upload_notify),
                           .connectivity = std::move(start.online),
                           .stop = start.stop};
}

void MutationProcessor::run() {
  KESTRO_LOG_INFO(t, "MutationProcessor starting");
  const time::Clock& clock = app.clock();
  // The connection tested here is a temporary that is gone before the sleep, so waiting holds
  // nothing from the pool.
  while (!app.state().get_pooled_connection()) {
    KESTRO_LOG_DEBUG(t, "MutationProcessor waiting for DB pool...");
    if (clock.sleep_for(kDbWaitStep, stop) == time::SleepResult::Cancelled) return;
  }
  (void)recover_incomplete_mutation_jobs(app);  // the marks it answers are kept on disk
  // Each turn waits first, so the first pass after recovery comes with a notification or once the
  // poll interval has passed.
  while (true) {
    switch (clock.wait_for(*notify, kPollInterval, stop)) {
      case runtime::WaitResult::Cancelled:
        return;
      case runtime::WaitResult::Notified:
        KESTRO_LOG_DEBUG(t, "MutationProcessor woken by notify");
        break;
      case runtime::WaitResult::TimedOut:
        KESTRO_LOG_TRACE(t, "MutationProcessor poll interval");
        break;
    }
    // The token may be cancelled just as the wait ends for another reason; without this test a
    // whole pass would still start.
    if (stop.is_cancelled()) return;
    run_mutation_pass(*this);
  }
}

// Works in two rounds over one load: the marks are stored under the loading connection, then that
// connection is released and the rows are reset, each reset taking a connection of its own. `jobs`
// is declared outside the block so that the rows outlive it.
std::set<std::int32_t> recover_incomplete_mutation_jobs(const app::AppHandle& app) {
  KESTRO_LOG_INFO(t, "MutationProcessor: recovering incomplete jobs from previous run");
  std::set<std::int32_t> marked;
  std::vector<db::MutationJobRow> jobs;
  {
    std::optional<db::PooledConnection> connection = app.state().get_pooled_connection();
    if (!connection) {
      KESTRO_LOG_WARN(t, "No DB connection for mutation startup recovery");
      return marked;
    }
    auto loaded = db::load_all_records(**connection, db::select_incomplete_mutation_jobs(),
                                       db::decode_mutation_job_row);
    if (!loaded) {
      KESTRO_LOG_ERROR(t, "Failed to load incomplete mutation jobs for recovery",
                       log::field("error", loaded.error()));
      return marked;
    }
    jobs = std::move(*loaded);
    // Marked before they are reset, so that a run ending in between still finds them.
    std::vector<db::MutationJobRow> interrupted;
    for (const db::MutationJobRow& job : jobs) {
      // A state that cannot be parsed does not count as interrupted; the second loop parses it
      // again and reports it.
      Result<MutationState> state = parse_mutation_state(job.state_json);
      if (state && std::holds_alternative<StateExecuting>(*state)) interrupted.push_back(job);
    }
    Result<std::set<std::int32_t>> kept = keep_unconfirmed_sends(**connection, jobs, interrupted);
    if (kept) {
      marked = std::move(*kept);
    } else {
      // A failure here does not hold back the resets below; the returned set is then empty.
      KESTRO_LOG_ERROR(t, "Failed to keep the marks of mutation jobs sent without an answer",
                       log::field("error", kept.error()));
    }
  }
  for (const db::MutationJobRow& job : jobs) {
    Result<MutationState> state = parse_mutation_state(job.state_json);
    if (!state) {
      KESTRO_LOG_ERROR(t, "Failed to parse mutation state on recovery",
                       log::field("job_id", job.id), log::field("error", state.error()));
      continue;
    }
    // The parsed JSON decides, not the category: a row that the offline pause moved to the paused
    // category with pending JSON would take the last branch and wait for the resume. A reset
    // refreshes `updated_at`, so the debounce starts again for the job.
    if (std::holds_alternative<StateExecuting>(*state) ||
        std::holds_alternative<StatePaused>(*state)) {
      KESTRO_LOG_INFO(t, "Resetting mutation job to Pending on recovery",
                      log::field("job_id", job.id),
                      log::field("state", mutation_state_log_text(*state)));
      // Deliberately ignored: the row keeps its state and the next start tries again.
      (void)transition_mutation_job(app, job, StatePending{});
    } else if (std::holds_alternative<StateRetrying>(*state)) {
      // With the row untouched, its retry count and `updated_at` go on measuring the same back-off
      // across the restart.
      KESTRO_LOG_DEBUG(t, "Retrying mutation job kept as-is on recovery",
                       log::field("job_id", job.id));
    } else if (std::holds_alternative<StatePushed>(*state)) {
      KESTRO_LOG_DEBUG(t, "Pushed mutation job kept as-is on recovery",
                       log::field("job_id", job.id));
    } else {
      KESTRO_LOG_DEBUG(t, "No special recovery needed for mutation job",
                       log::field("job_id", job.id),
                       log::field("state", mutation_state_log_text(*state)));
    }
  }
  return marked;
}

void run_mutation_pass(MutationProcessor& processor) {
  const app::AppHandle& app = processor.app;
  if (!processor.connectivity->load()) {
    // Runs on every offline pass, not just the first, so jobs that became active in the meantime
    // are paused too.
    pause_active_mutations(app);
    processor.resume_pending = true;
    return;
  }
  if (processor.resume_pending) {
    // Comes before the sync check, so paused jobs become active even when this pass then skips its
    // batch.
    resume_paused_mutations(app);
    processor.resume_pending = false;
  }
  if (app.state().is_syncing().load()) {
    KESTRO_LOG_DEBUG(t, "MutationProcessor: skipping batch, sync in progress");
    return;
  }
  // Jobs the gates hold back take no place: the pass pages on past them, so a blocked
  // container or jobs in back-off never stall the jobs behind them.
  std::int64_t places = 0;
  // Lowest id still to be read. Paging by id instead of by offset keeps the position right while
  // jobs change state or leave the selection during the pass.
  std::int32_t from_id = 0;
  while (places < kBatchSize) {
    std::vector<db::MutationJobRow> page;
    {
      // Held only for the load: each job's steps take connections of their own.
      std::optional<db::PooledConnection> connection = app.state().get_pooled_connection();
      if (!connection) {
        KESTRO_LOG_WARN(t, "MutationProcessor: no DB connection");
        return;
      }
      auto loaded = db::load_all_records(
          **connection, db::select_processable_mutation_jobs_from(from_id, kBatchSize),
          db::decode_mutation_job_row);
      if (!loaded) {
        KESTRO_LOG_ERROR(t, "Failed to load processable mutation jobs",
                         log::field("error", loaded.error()));
        return;
      }
      page = std::move(*loaded);
    }
    for (const db::MutationJobRow& job : page) {
      // Tested before each row, so a cancellation or a full batch ends the pass in the middle of a
      // page. Rows not reached keep their state and are left to a later pass.
      if (places >= kBatchSize || processor.stop.is_cancelled()) return;
      if (mutation_job_gate(app, job) != GateDecision::Process) continue;
      Result<JobRun> processed = process_mutation_job(processor, job);
      // Neither an error nor a result other than `Sent` adds to `places`, so one pass may read
      // through many pages.
      if (!processed) {
        KESTRO_LOG_ERROR(t, "Error processing mutation job", log::field("job_id", job.id),
                         log::field("error", processed.error()));
      } else if (*processed == JobRun::Sent) {
        ++places;
      }
    }
    // A short page, an empty one included, means no rows are left; testing the size first keeps
    // `back()` off an empty page. The `INT32_MAX` test keeps the addition below from overflowing.
    // After a full page ending at id 57, the next load starts at 58.
    if (static_cast<std::int64_t>(page.size()) < kBatchSize || page.back().id == INT32_MAX) return;
    from_id = page.back().id + 1;
  }
}

void pause_active_mutations(const app::AppHandle& app) {
  Result<std::int64_t> paused =
      switch_category(app, MutationStatusCategory::Paused, MutationStatusCategory::Active);
  if (!paused) {
    KESTRO_LOG_ERROR(t, "Failed to pause active mutations", log::field("error", paused.error()));
  } else if (*paused > 0) {
    // A repeated offline pass that changes no row logs nothing.
    KESTRO_LOG_INFO(t, "Paused active mutations due to connectivity loss",
                    log::field("count", *paused));
  }
}

void resume_paused_mutations(const app::AppHandle& app) {
  Result<std::int64_t> resumed =
      switch_category(app, MutationStatusCategory::Active, MutationStatusCategory::Paused);
  if (!resumed) {
    KESTRO_LOG_ERROR(t, "Failed to resume paused mutations", log::field("error", resumed.error()));
  } else if (*resumed > 0) {
    KESTRO_LOG_INFO(t, "Resumed paused mutations after connectivity returned",
                    log::field("count", *resumed));
  }
}

std::chrono::seconds mutation_backoff(std::int32_t retry_count) {
  // The cast turns -1 into 4294967295, which takes the cap on the next line, so a negative count
  // never reaches the shift.
  const auto n = static_cast<std::uint32_t>(retry_count);
  if (n >= 6) return kMaxBackoff;  // 5 × 64 already passes the cap
  // Only 0 to 5 arrive here: 0 gives 5 s, 3 gives 5 << 3 = 40 s and 5 gives 160 s.
  return std::min(std::chrono::seconds(5LL << n), kMaxBackoff);
}

GateDecision mutation_job_gate(const app::AppHandle& app, const db::MutationJobRow& job) {
  const state::ContainerState& containers = app.state().container_state();
  const bool allowed =
      job.container_type == "workspace" ? containers.is_workspace_sync_allowed(job.container_id)
      : job.container_type == "share"   ? containers.is_share_sync_allowed(job.container_id)
                                        : true;  // fails in execution with "Unknown container type"
  if (!allowed) {
    KESTRO_LOG_DEBUG(t, "Skipping mutation — container state blocked", log::field("job_id", job.id),
                     log::field("container_type", job.container_type),
                     log::field("container_id", job.container_id));
    return GateDecision::HoldContainer;
  }
  Result<MutationState> state = parse_mutation_state(job.state_json);
  if (!state) return GateDecision::Process;
  if (std::holds_alternative<StatePending>(*state)) {
    std::optional<std::chrono::nanoseconds> elapsed = since_update(app, job);
    // The comparison is strict, so a job exactly 5 s old passes. Any write that refreshes
    // `updated_at` starts the wait again.
    if (elapsed && *elapsed < kDebounce) {
      KESTRO_LOG_TRACE(t, "Mutation job still in debounce period", log::field("job_id", job.id),
                       log::field("remaining_secs", remaining_secs(kDebounce, *elapsed)));
      return GateDecision::HoldDebounce;
    }
  } else if (const auto* retrying = std::get_if<StateRetrying>(&*state)) {
    // The hold is worked out afresh from the stored count at each check, so no timer is kept: a
    // count of 2 holds the job for 20 s after its `updated_at`.
    const std::chrono::seconds hold = mutation_backoff(retrying->retry_count);
    std::optional<std::chrono::nanoseconds> elapsed = since_update(app, job);
    if (elapsed && *elapsed < hold) {
      KESTRO_LOG_TRACE(t, "Mutation job still in backoff", log::field("job_id", job.id),
                       log::field("remaining_secs", remaining_secs(hold, *elapsed)));
      return GateDecision::HoldBackoff;
    }
  }
  // Reached by pending and retrying jobs whose hold is over, and by the other states, which have
  // no time gate.
  return GateDecision::Process;
}

// Only the id of `job` is used. Its loaded state is not compared with the row, and `job` itself
// still shows the old state afterwards, so a caller must not read the new state from it.
Status transition_mutation_job(const app::AppHandle& app, const db::MutationJobRow& job,
                               const MutationState& new_state) {
  std::optional<db::PooledConnection> connection = app.state().get_pooled_connection();
  if (!connection) return fail("No DB connection");
  const std::string state_json = serialize_mutation_state(new_state);
  // Text and category both come from `new_state` and go out in one statement, so neither is stored
  // without the other.
  KESTRO_TRY(db::execute(
      **connection, db::update_mutation_job_state(state_json, mutation_status_category(new_state),
                                                  mutation_job_time(app.clock()), job.id)));
  KESTRO_LOG_DEBUG(t, "Mutation job state transitioned", log::field("job_id", job.id),
                   log::field("new_state", state_json));
  return ok();
}

}  // namespace kestro::mutations
