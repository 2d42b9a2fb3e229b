// The in-progress mark of a full sync cycle.
//
// `SyncGuard::acquire` claims `AppState::is_syncing` (`AppState::claim_syncing`, as the manual
// trigger does), so of two cycles that start at the same moment exactly one gets the guard;
// the other gets none and must not run. Releasing the guard (its destruction, on every way out of
// the cycle, also during stack unwinding) clears the mark and emits "sync-status-changed" (a
// failure to emit is dropped: the frontend re-reads the status on its next event anyway).
//
// Acquiring emits nothing: the cycle announces the raised mark itself, once it has done what
// comes before the announcement.
//
// Move-only; owned by the cycle's thread. The handle it keeps holds the state alive.
#pragma once

#include <optional>
#include <string_view>

#include "app/app_handle.h"

namespace kestro::sync {

inline constexpr std::string_view kSyncStatusChangedEvent = "sync-status-changed";

class SyncGuard {
 public:
  // The guard, or none when a cycle holds the mark already (nothing changed then).
  static std::optional<SyncGuard> acquire(const app::AppHandle& app);
  // The guard of a mark the caller has already raised (a manual trigger claims the mark before
  // it hands the cycle to a task, so that two triggers at once start one cycle).
  static SyncGuard adopt(const app::AppHandle& app);

  SyncGuard(SyncGuard&& other) noexcept;
  SyncGuard& operator=(SyncGuard&&) = delete;
  SyncGuard(const SyncGuard&) = delete;
  SyncGuard& operator=(const SyncGuard&) = delete;
  ~SyncGuard();

 private:
  explicit SyncGuard(app::AppHandle app) : app_(std::move(app)) {}

  std::optional<app::AppHandle> app_;  // none once moved from
};

}  // namespace kestro::sync
