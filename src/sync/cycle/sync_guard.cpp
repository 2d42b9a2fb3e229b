/*
 * Ties the syncing mark to one owner: the guard that still holds the handle clears the mark on
 * destruction and then announces it.
 */
#include "sync/cycle/sync_guard.h"

#include <atomic>
#include <utility>

namespace kestro::sync {

std::optional<SyncGuard> SyncGuard::acquire(const app::AppHandle& app) {
  if (!app.state().claim_syncing()) return std::nullopt;
  return SyncGuard(app);
}

SyncGuard SyncGuard::adopt(const app::AppHandle& app) { return SyncGuard(app); }

SyncGuard::SyncGuard(SyncGuard&& other) noexcept : app_(std::move(other.app_)) {
  // Moving from an optional leaves it engaged, so without the reset the moved-from guard would
  // also clear the mark.
  other.app_.reset();
}

SyncGuard::~SyncGuard() {
  if (!app_) return;
  app_->state().is_syncing().store(false, std::memory_order_release);
  (void)app_->emit_event(kSyncStatusChangedEvent);  // dropped: see the header
}

}  // namespace kestro::sync
