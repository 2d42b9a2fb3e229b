// The work of later subsystems that the session and the timers start but do not own.
//
// The application assembly fills these slots: the sync engine gives the sync cycle and the
// credit-usage refresh, the mutation queue and the upload pipeline give their processors'
// loops. A slot left empty does nothing where it would be called (the timer still ticks, the
// processor is simply not started), so the session runs without the subsystem instead of
// with a stand-in that pretends to work.
//
// Plain value, read-only once the handle is built; the functions are called from timer and
// processor threads, possibly several at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/runtime/cancellation_token.h"
#include "core/runtime/notify.h"

namespace kestro::app {

class AppHandle;

// What the mutation processor is started with.
struct MutationProcessorStart {
  std::shared_ptr<runtime::Notify> mutation_notify;
  // Woken after a temporary folder id was resolved, so waiting uploads go at once.
  std::shared_ptr<runtime::Notify> upload_notify;
  std::shared_ptr<std::atomic<bool>> online;
  // The processor's loop ends when this is cancelled (the application's shutdown).
  runtime::CancellationToken stop;
};

// What the upload processor is started with.
struct UploadProcessorStart {
  std::shared_ptr<runtime::Notify> upload_notify;
  std::shared_ptr<std::atomic<bool>> online;
  std::size_t batch_size = 4;
  runtime::CancellationToken stop;
};

struct SessionHooks {
  // One sync cycle of the signed-in user; the SyncTimer's work. Returns when the cycle ended.
  std::function<void(const AppHandle&)> sync_cycle;
  // The same cycle for a caller that has already raised the in-progress flag (the manual
  // trigger); the cycle takes the flag over and clears it when it ends or is skipped.
  std::function<void(const AppHandle&)> claimed_sync_cycle;
  // A sync of one container ("workspace" or "share", and its id) outside the cycle: its tree is
  // listed again, so that its rows show what the service holds (after the service refused a
  // change made to them locally). Returns when it ended.
  std::function<void(const AppHandle&, const std::string& container_type,
                     const std::string& container_id)>
      sync_container;
  // One refresh of every organisation's credit usage; the CreditUsageTimer's work.
  std::function<void(const AppHandle&)> sync_credit_usage;
  // The processors' loops; each runs on a task of its own until its `stop` is cancelled.
  std::function<void(const AppHandle&, MutationProcessorStart)> run_mutation_processor;
  std::function<void(const AppHandle&, UploadProcessorStart)> run_upload_processor;
};

}  // namespace kestro::app
