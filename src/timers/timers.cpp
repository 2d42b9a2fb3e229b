#include "timers/timers.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "core/log/log.h"

namespace kestro::timers {

state::TimerId token_refresh_timer_id() {
  return state::TimerId::custom(std::string(kTokenRefreshTimerName));
}

state::TimerId credit_usage_timer_id() {
  return state::TimerId::custom(std::string(kCreditUsageTimerName));
}

Status start_timer(const app::AppHandle& app, const state::TimerId& id, std::chrono::seconds period,
                   bool run_at_once, TimerWork work) {
  if (period < std::chrono::seconds(1)) return fail("Timer period must be at least 1 second");
  std::optional<runtime::CancellationToken> token = app.state().try_register_timer(id);
  if (!token) return fail(fmt::format("Timer {} is already running", id.debug_text()));
  Status started =
      app.tasks().spawn(fmt::format("timer {}", id.debug_text()),
                        [app, id, token = *token, period, run_at_once, work = std::move(work)] {
                          run_timer_loop(app, id, token, period, run_at_once, work);
                        });
  if (!started) {
    // Nothing will watch the token: take the entry back out (cancelling our own token).
    token->cancel();
    app.state().stop_timer(id);
    return started;
  }
  return ok();
}

void run_timer_loop(const app::AppHandle& app, const state::TimerId& id,
                    const runtime::CancellationToken& token, std::chrono::seconds period,
                    bool run_at_once, const TimerWork& work) {
  const time::Clock& clock = app.clock();
  auto tick = [&] {
    if (work) work(app);
  };
  if (run_at_once) tick();

  const time::SteadyTime start = clock.steady_now();
  time::SteadyTime next = start + period;
  for (;;) {
    if (clock.sleep_until(next, token) == time::SleepResult::Cancelled) {
      KESTRO_LOG_INFO(kTimersTarget, "Timer cancelled", log::field("timer_id", id.debug_text()));
      break;
    }
    tick();
    // Skip the ticks that fell due while the work ran: the next point of the schedule that is
    // not in the past (one exactly now is due at once).
    const time::SteadyTime now = clock.steady_now();
    next += period;
    if (next < now) {
      next = start + period * ((now - start) / period);
      if (next < now) next += period;
    }
  }
  KESTRO_LOG_INFO(kTimersTarget, "Timer stopped", log::field("timer_id", id.debug_text()));
}

Status start_sync_timer(const app::AppHandle& app, const state::TimerId& id) {
  return start_timer(app, id, kSyncTimerPeriod, /*run_at_once=*/true, [](const app::AppHandle& a) {
    // Without a sync engine wired in, the timer keeps its schedule and does nothing.
    if (a.hooks().sync_cycle) a.hooks().sync_cycle(a);
  });
}

void credit_usage_tick(const app::AppHandle& app) {
  if (app.hooks().sync_credit_usage) app.hooks().sync_credit_usage(app);
}

}  // namespace kestro::timers
