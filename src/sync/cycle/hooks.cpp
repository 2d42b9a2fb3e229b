#include "sync/cycle/hooks.h"

#include <utility>

#include "app/app_handle.h"
#include "sync/lists/credits.h"

namespace kestro::sync {

void install_sync_hooks(app::SessionHooks& hooks, SyncCycleServices services) {
  hooks.sync_cycle = [services](const app::AppHandle& app) { run_sync_cycle(app, services); };
  hooks.claimed_sync_cycle = [services = std::move(services)](const app::AppHandle& app) {
    run_claimed_sync_cycle(app, services);
  };
  hooks.sync_credit_usage = [](const app::AppHandle& app) { sync_credit_usage(app); };
}

}  // namespace kestro::sync
