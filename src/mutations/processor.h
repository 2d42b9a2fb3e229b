// The mutation processor: the background task that carries out the queued remote changes of
// `mutation_jobs` (folder creations, renames, moves, deletions, transfers) one after another.
//
// `MutationProcessor::run` waits for the database pool, repairs the jobs an earlier run left
// unfinished (`recover_incomplete_mutation_jobs`), then makes one pass after each wake-up on
// `notify` or after the 5-second poll interval, until `stop` is cancelled. A pass
// (`run_mutation_pass`):
//   - while the service is unreachable (`connectivity` false) only pauses the active jobs;
//   - on the first pass that finds the service reachable again makes the paused jobs active
//     again. `resume_pending` starts true, so jobs that a run paused and that were still paused
//     when it ended are made active on the first online pass of the next run;
//   - skips the batch while a sync cycle runs;
//   - takes the active and retrying jobs in id order and, for at most 20 that the gates let
//     through (container state, the debounce of pending jobs, the back-off of retrying ones),
//     calls `process_mutation_job` (execution.h) and waits for it. Jobs held back take no
//     place, whatever holds them (a gate, a node still to be created, a row changed since it
//     was loaded): the pass reads on past them in pages of 20, so they never stall the jobs
//     behind them. Only a job sent to the service takes a place.
//
// Every change of a job's state goes through `transition_mutation_job`, which keeps
// `state_json` and `status_category` in step; the offline pause and the resume change the
// category alone.
//
// Log target "kestro_desktop_lib::mutations::processor". Threads: the processor runs on one
// task; jobs are processed strictly one at a time. The helpers may be called from any thread.
// Failures of single jobs are logged and never stop the pass or the task.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string_view>

#include "app/app_handle.h"
#include "app/session_hooks.h"
#include "core/error/error.h"
#include "core/runtime/cancellation_token.h"
#include "core/runtime/notify.h"
#include "db/records/job_rows.h"
#include "jobs/mutations/state.h"

namespace kestro::mutations {

inline constexpr std::string_view kProcessorLogTarget = "kestro_desktop_lib::mutations::processor";

inline constexpr std::chrono::seconds kDbWaitStep{2};
inline constexpr std::chrono::seconds kPollInterval{5};
// A pending job is held until its `updated_at` is this old.
inline constexpr std::chrono::seconds kDebounce{5};
inline constexpr std::chrono::seconds kMaxBackoff{300};

struct MutationProcessor {
  app::AppHandle app;
  // The processor's own wake-up; the connectivity monitor signals it when the service is back.
  std::shared_ptr<runtime::Notify> notify;
  // The upload processor's wake-up; only signalled here (after a folder id was resolved).
  std::shared_ptr<runtime::Notify> upload_notify;
  // Whether the service is reachable; cleared here when a job fails for lack of network.
  std::shared_ptr<std::atomic<bool>> connectivity;
  // Ends the task (the application's shutdown); also aborts an API call in flight.
  runtime::CancellationToken stop;
  // Paused jobs are to be made active on the next pass that finds the service reachable.
  bool resume_pending = true;

  static MutationProcessor from_start(const app::AppHandle& app, app::MutationProcessorStart start);

  // The task body; returns once `stop` is cancelled.
  void run();
};

// Resets jobs left `Executing` or `Paused` to `Pending`; logs what it keeps. The jobs left
// `Executing` are marked as sent without a known outcome (unconfirmed_sends.h) before they are
// reset, and the marks of jobs no longer queued are dropped. Answers the marked jobs.
std::set<std::int32_t> recover_incomplete_mutation_jobs(const app::AppHandle& app);

// One pass of the loop (everything after the wait).
void run_mutation_pass(MutationProcessor& processor);

// Every "active" job becomes "paused" / every "paused" job "active"; `state_json` stays.
void pause_active_mutations(const app::AppHandle& app);
void resume_paused_mutations(const app::AppHandle& app);

enum class GateDecision {
  Process,
  HoldContainer,  // the container's state blocks it (paused, billing error)
  HoldDebounce,   // pending, changed less than 5 s ago
  HoldBackoff,    // retrying, its back-off has not passed
};

// The gates in order: container, then debounce or back-off by the job's state. An unreadable
// state or `updated_at` passes the time gates.
GateDecision mutation_job_gate(const app::AppHandle& app, const db::MutationJobRow& job);

// min(5 × 2^n, 300) s, with n read as an unsigned 32-bit number (a negative n gives 300).
std::chrono::seconds mutation_backoff(std::int32_t retry_count);

// Stores `new_state` (and its category and a fresh `updated_at`) on the row of `job.id`. Fails
// with "No DB connection" without a pool, or with the statement's error; a row that no longer
// exists is no error.
Status transition_mutation_job(const app::AppHandle& app, const db::MutationJobRow& job,
                               const MutationState& new_state);

}  // namespace kestro::mutations
