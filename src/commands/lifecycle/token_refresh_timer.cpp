#include <cstdint>
#include <optional>
#include <string>

#include "commands/lifecycle/lifecycle.h"
#include "core/log/log.h"
#include "session/token_refresh.h"
#include "timers/timers.h"

namespace kestro::commands {

void token_refresh_tick(const app::AppHandle& app) {
  state::AppState& state = app.state();
  std::optional<authorization::StoredAuth> auth = state.get_current_auth();
  if (!auth) return;
  if (auth->expires_at > app.clock().utc_now() + kRefreshWindow) return;

  KESTRO_LOG_INFO(kLifecycleTarget, "Token expiring soon, attempting refresh via coordinator");
  std::uint32_t attempts = 0;
  std::optional<std::string> expiring;
  for (;;) {
    auth = state.get_current_auth();
    if (!auth) return;
    // Every attempt names the token that was found expiring. Once another task has replaced
    // it, the coordinator answers "already refreshed" without a request; passing the new
    // token instead would refresh a token that was just issued.
    if (!expiring) expiring = auth->auth_token;
    switch (session::refresh_after_unauthorized(app, *expiring)) {
      case session::RefreshOutcome::Refreshed:
        KESTRO_LOG_INFO(kLifecycleTarget, "Timer-triggered token refresh succeeded");
        return;
      case session::RefreshOutcome::AlreadyRefreshed:
        KESTRO_LOG_DEBUG(kLifecycleTarget, "Token was already refreshed by another task");
        return;
      case session::RefreshOutcome::Rejected:
        KESTRO_LOG_WARN(kLifecycleTarget, "Refresh token rejected, stopping refresh timer");
        state.stop_timer(timers::token_refresh_timer_id());
        return;
      case session::RefreshOutcome::NetworkError:
        break;
    }
    ++attempts;
    KESTRO_LOG_WARN(kLifecycleTarget, "Timer-triggered token refresh failed (transient error)",
                    log::field("attempt", attempts), log::field("max", kMaxRefreshAttempts));
    if (attempts >= kMaxRefreshAttempts) {
      KESTRO_LOG_ERROR(kLifecycleTarget,
                       "Token refresh retries exhausted, will try again next timer tick");
      // Nobody listening is not the tick's failure; the next tick tries again anyway.
      (void)app.emit_event("token-refresh-failing");
      return;
    }
    // The application's end cuts the wait short; a timer stop does not (it is seen after
    // the tick, at the loop's next wait).
    if (app.clock().sleep_for(kRefreshRetryWait, app.shutdown_token()) ==
        time::SleepResult::Cancelled) {
      return;
    }
  }
}

void start_token_refresh_timer(const app::AppHandle& app) {
  Status started =
      timers::start_timer(app, timers::token_refresh_timer_id(), timers::kTokenRefreshTimerPeriod,
                          /*run_at_once=*/false, token_refresh_tick);
  if (!started) {
    KESTRO_LOG_WARN(kLifecycleTarget, "Failed to start token refresh timer",
                    log::field("error", started.error()));
  }
}

}  // namespace kestro::commands
