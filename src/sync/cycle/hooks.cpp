/*
 * Binds four session slots to the sync engine; both cycle slots hold their own `services`, so they
 * outlive this call.
 */
#include "sync/cycle/hooks.h"

#include <utility>

#include "app/app_handle.h"
#include "sync/cycle/follow_up.h"
#include "sync/lists/credits.h"
#include "sync/polls/targeted_sync.h"

namespace kestro::sync {

void install_sync_hooks(app::SessionHooks& hooks, SyncCycleServices services) {
  hooks.sync_cycle = [services](const app::AppHandle& app) {
    run_sync_cycle_until_whole(app, services);
  };
  // Moving is right only in this last use: done earlier, it would leave the other cycle a null
  // icon setter.
  hooks.claimed_sync_cycle = [services = std::move(services)](const app::AppHandle& app) {
    run_claimed_sync_cycle(app, services);
  };
  hooks.sync_credit_usage = [](const app::AppHandle& app) { sync_credit_usage(app); };
  hooks.sync_container = [](const app::AppHandle& app, const std::string& type,
                            const std::string& id) {
    // A type other than these two syncs nothing and logs nothing here.
    if (type == "workspace") run_targeted_sync(app, ContainerKind::workspace(id));
    if (type == "share") run_targeted_sync(app, ContainerKind::share(id));
  };
}

}  // namespace kestro::sync
