// The one in-memory state record of the main application.
//
// Built once by the shell's setup hook and shared (by reference) by every command handler,
// timer, background task and sync step. There is no global lock: each part sits behind a
// lock of its own or is atomic, and every accessor takes one hold, copies or replaces, and
// releases. No accessor takes two locks of this record at once, so they cannot deadlock
// against each other. The exception to "short holds" is `get_pooled_connection`, which keeps
// its read hold while the pool hands out a connection, so `set_db_pool` / `clear_db_pool` wait
// for such a checkout.
//
// Timers: starters use `try_register_timer`, which checks and registers under one hold, and
// `register_timer` cancels the token of an entry it replaces; so no timer loop can run twice
// under one name or outlive its entry.
//
// Shared handles: `online` and `last_activity` are std::shared_ptr so that the connectivity
// monitor, the processors and the long polls can keep them without keeping the record.
// `token_refresh_lock` serves waiters in arrival order (used only by the token refresh).
//
// Threads: every member may be called from any thread at the same time. Nothing here fails;
// a missing resource (no sign-in, no pool, no notifier) is answered as none.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "authorization/stored_auth.h"
#include "core/log/reloadable_filter.h"
#include "core/runtime/cancellation_token.h"
#include "core/runtime/fifo_mutex.h"
#include "core/runtime/notify.h"
#include "core/time/clock.h"
#include "db/pool/db_pool.h"
#include "state/container_state.h"
#include "state/credit_usage.h"
#include "state/last_activity.h"
#include "state/mount_state.h"
#include "state/pending_oauth_login.h"
#include "state/timer_id.h"

namespace kestro::state {

// How long a credit-usage fetch of one organisation stays fresh.
inline constexpr std::chrono::seconds kCreditRefreshInterval{120};

class AppState {
 public:
  // `log_level_handle` is the filter made when logging was set up; `clock` gives the
  // monotonic time of the credit-fetch throttle and must outlive the record.
  explicit AppState(std::shared_ptr<log::ReloadableFilter> log_level_handle = nullptr,
                    const time::Clock& clock = time::system_clock());
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // --- sign-in ---
  std::optional<authorization::StoredAuth> get_current_auth() const;
  // Compare-and-swap: replaces the sign-in with `next` and answers true when the current one
  // equals `expected` (both none, or all five fields equal); otherwise changes nothing.
  bool replace_auth_if_unchanged(const std::optional<authorization::StoredAuth>& expected,
                                 std::optional<authorization::StoredAuth> next);
  void clear_auth();

  // --- database ---
  void set_db_pool(db::DbPool pool);
  void clear_db_pool();
  // None when there is no pool or when it hands out no connection in time (that error is
  // dropped without a log line).
  std::optional<db::PooledConnection> get_pooled_connection() const;
  bool has_db_pool() const;

  // --- mount state ---
  MountState read_mount_state() const;
  void set_mount_state(MountState value);

  // --- timers ---
  // A fresh token stored under `id`; returns a copy for the timer's loop. An earlier entry of
  // `id` is replaced and its token cancelled, so the loop that watched it ends instead of
  // running on beside the new one where nothing could stop it any more.
  runtime::CancellationToken register_timer(const TimerId& id);
  // The check and the registration of a timer start as one step under the registry's write
  // hold: a fresh token stored under `id` and a copy of it, or none (nothing changed) when `id`
  // has an entry already. Two starts at the same moment therefore never both win.
  std::optional<runtime::CancellationToken> try_register_timer(const TimerId& id);
  // Removes the entry and cancels its token; nothing when absent.
  void stop_timer(const TimerId& id);
  bool is_timer_running(const TimerId& id) const;
  // Empties the registry and cancels every token that was in it.
  void stop_all_timers();

  // --- pending browser sign-in ---
  void set_pending_oauth_login(PendingOAuthLogin pending);
  std::optional<PendingOAuthLogin> take_pending_oauth_login();

  // --- poll tokens ---
  // Cancels the current token; it stays in its slot, cancelled.
  void cancel_long_poll_tasks() const;
  // Stores a fresh token and returns a copy. The token it replaces is cancelled, so the tasks
  // that watched it end instead of running on where nothing could reach them any more.
  runtime::CancellationToken renew_long_poll_token();
  runtime::CancellationToken long_poll_token() const;
  void cancel_events_poll() const;
  // As `renew_long_poll_token`: the replaced token is cancelled.
  runtime::CancellationToken renew_events_poll_token();
  runtime::CancellationToken events_poll_token() const;

  // --- events poll lower bound (database time text form) ---
  std::optional<std::string> get_last_event_timestamp() const;
  void set_last_event_timestamp(std::optional<std::string> value);

  // --- credit usage ---
  std::unordered_map<std::string, CreditUsage> get_credit_usage_map() const;
  std::optional<CreditUsage> get_org_credit_usage(std::string_view org_id) const;
  void set_org_credit_usage(std::string org_id, CreditUsage usage);
  // Empties the usage map, then the fetch-time map (one hold at a time).
  void clear_credit_usage();
  // True when never fetched or fetched `kCreditRefreshInterval` or more ago.
  bool should_refresh_credits(std::string_view org_id) const;
  void mark_credits_fetched(std::string org_id);

  // --- upload processor wake-up ---
  void set_upload_notify(std::shared_ptr<runtime::Notify> notifier);
  void notify_upload_processor() const;

  // --- shared parts ---
  // Whether the service is reachable; only the connectivity monitor writes it. Starts true.
  const std::shared_ptr<std::atomic<bool>>& online() const { return online_; }
  const std::shared_ptr<LastActivityMap>& last_activity() const { return last_activity_; }
  ContainerState& container_state() { return container_state_; }
  const ContainerState& container_state() const { return container_state_; }
  const std::shared_ptr<log::ReloadableFilter>& log_level_handle() const {
    return log_level_handle_;
  }
  runtime::FifoMutex& token_refresh_lock() { return token_refresh_lock_; }
  // Held while the stored sign-in is written for the current one (a refresh) and while logout
  // clears the stored and the current sign-in, so that a refresh that finishes during a logout
  // never writes back a sign-in the logout removed.
  std::mutex& stored_auth_lock() { return stored_auth_lock_; }

  // A full sync cycle is running; whole-value loads and stores only.
  std::atomic<bool>& is_syncing() { return is_syncing_; }
  const std::atomic<bool>& is_syncing() const { return is_syncing_; }
  // Raises `is_syncing` for a cycle about to run: of claims made at the same moment exactly one
  // succeeds; false, with nothing changed, while a cycle holds it.
  bool claim_syncing() {
    bool idle = false;
    return is_syncing_.compare_exchange_strong(idle, true, std::memory_order_acq_rel);
  }
  // The user paused syncing.
  std::atomic<bool>& sync_paused() { return sync_paused_; }
  const std::atomic<bool>& sync_paused() const { return sync_paused_; }
  // Raised by the logout from its start (the token's revocation) to the end of the sign-in:
  // a job refused for its token meanwhile waits for the user's next sign-in instead of
  // failing.
  std::atomic<bool>& signing_out() { return signing_out_; }
  const std::atomic<bool>& signing_out() const { return signing_out_; }

 private:
  const time::Clock& clock_;

  // Declared in the record's release order.
  mutable std::shared_mutex auth_mutex_;
  std::optional<authorization::StoredAuth> auth_;

  mutable std::shared_mutex timers_mutex_;
  std::unordered_map<TimerId, runtime::CancellationToken, TimerIdHash> timers_;

  mutable std::shared_mutex mount_state_mutex_;
  MountState mount_state_ = Unmounted{};

  mutable std::shared_mutex db_pool_mutex_;
  std::optional<db::DbPool> db_pool_;

  std::shared_ptr<log::ReloadableFilter> log_level_handle_;

  mutable std::shared_mutex pending_oauth_login_mutex_;
  std::optional<PendingOAuthLogin> pending_oauth_login_;

  std::shared_ptr<std::atomic<bool>> online_;

  std::shared_ptr<LastActivityMap> last_activity_;

  mutable std::shared_mutex long_poll_token_mutex_;
  runtime::CancellationToken long_poll_token_;

  mutable std::shared_mutex events_poll_token_mutex_;
  runtime::CancellationToken events_poll_token_;

  mutable std::shared_mutex last_event_timestamp_mutex_;
  std::optional<std::string> last_event_timestamp_;

  ContainerState container_state_;

  mutable std::shared_mutex credit_usage_mutex_;
  std::unordered_map<std::string, CreditUsage> credit_usage_;

  mutable std::shared_mutex credit_fetched_at_mutex_;
  std::unordered_map<std::string, time::SteadyTime> credit_fetched_at_;

  mutable std::shared_mutex upload_notify_mutex_;
  std::shared_ptr<runtime::Notify> upload_notify_;

  runtime::FifoMutex token_refresh_lock_;
  std::mutex stored_auth_lock_;

  std::atomic<bool> is_syncing_{false};
  std::atomic<bool> sync_paused_{false};
  std::atomic<bool> signing_out_{false};
};

}  // namespace kestro::state
