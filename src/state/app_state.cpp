/*
 * Holds the mutable state that the application's tasks share across threads. Each slot has its own
 * mutex and no method here holds two at once, so the slots cannot deadlock against each other, but
 * a change that spans several slots is not atomic. Readers get copies taken under a shared hold,
 * which stay usable after the lock is released. Where dropping or cancelling an old value can run
 * other code, the value is moved or copied out under the lock and dealt with afterwards.
 */
#include "state/app_state.h"

#include <mutex>
#include <utility>
#include <vector>

namespace kestro::state {

// The online flag starts as true, so work is not held back before a first connectivity result. It
// sits behind a shared pointer, as does the activity map.
AppState::AppState(std::shared_ptr<log::ReloadableFilter> log_level_handle,
                   const time::Clock& clock)
    : clock_(clock),
      log_level_handle_(std::move(log_level_handle)),
      online_(std::make_shared<std::atomic<bool>>(true)),
      last_activity_(std::make_shared<LastActivityMap>()) {}

std::optional<authorization::StoredAuth> AppState::get_current_auth() const {
  std::shared_lock lock(auth_mutex_);
  return auth_;
}

// Compare-and-swap on the whole sign-in. An empty `expected` matches only an empty slot, which is
// how a login claims it; an empty `next` signs out. On false the slot is unchanged.
bool AppState::replace_auth_if_unchanged(const std::optional<authorization::StoredAuth>& expected,
                                         std::optional<authorization::StoredAuth> next) {
  std::unique_lock lock(auth_mutex_);
  if (auth_ != expected) return false;
  auth_ = std::move(next);
  return true;
}

// Clears whatever sign-in is present, unlike the conditional swap above.
void AppState::clear_auth() {
  std::unique_lock lock(auth_mutex_);
  auth_.reset();
}

void AppState::set_db_pool(db::DbPool pool) {
  // Declared before the inner block so that it is destroyed after the lock is released.
  std::optional<db::DbPool> previous;
  {
    std::unique_lock lock(db_pool_mutex_);
    previous = std::exchange(db_pool_, std::move(pool));
  }
  // The old handle goes here, outside the hold: dropping the last one stops the pool's threads.
}

void AppState::clear_db_pool() {
  // Outlives the lock for the same reason as in set_db_pool. Clearing an empty slot does nothing.
  std::optional<db::DbPool> previous;
  {
    std::unique_lock lock(db_pool_mutex_);
    previous = std::exchange(db_pool_, std::nullopt);
  }
}

std::optional<db::PooledConnection> AppState::get_pooled_connection() const {
  std::shared_lock lock(db_pool_mutex_);
  if (!db_pool_) return std::nullopt;
  // The shared hold spans the checkout: other readers can go on, but set_db_pool and clear_db_pool
  // wait until it returns.
  auto connection = db_pool_->get();
  // A checkout that timed out reads as "no database" for every caller; nothing to log.
  if (!connection) return std::nullopt;
  return std::move(*connection);
}

// The answer can be outdated as soon as the lock is released; to use the database, call
// get_pooled_connection and handle an empty result.
bool AppState::has_db_pool() const {
  std::shared_lock lock(db_pool_mutex_);
  return db_pool_.has_value();
}

MountState AppState::read_mount_state() const {
  std::shared_lock lock(mount_state_mutex_);
  return mount_state_;
}

void AppState::set_mount_state(MountState value) {
  std::unique_lock lock(mount_state_mutex_);
  mount_state_ = std::move(value);
}

// Takes over the id: a timer already registered under it is cancelled, and the new token is in the
// map before that happens. Use try_register_timer to leave a running timer alone.
runtime::CancellationToken AppState::register_timer(const TimerId& id) {
  runtime::CancellationToken token;
  std::optional<runtime::CancellationToken> replaced;
  {
    std::unique_lock lock(timers_mutex_);
    const auto it = timers_.find(id);
    if (it != timers_.end()) {
      replaced = it->second;
      it->second = token;
    } else {
      timers_.emplace(id, token);
    }
  }
  // Cancelling runs the token's callbacks; do it without the registry's hold.
  if (replaced) replaced->cancel();
  return token;
}

std::optional<runtime::CancellationToken> AppState::try_register_timer(const TimerId& id) {
  runtime::CancellationToken token;
  std::unique_lock lock(timers_mutex_);
  // emplace does not overwrite, so lookup and insertion are one step under the lock, and of two
  // concurrent callers just one gets a token.
  if (!timers_.emplace(id, token).second) return std::nullopt;
  return token;
}

void AppState::stop_timer(const TimerId& id) {
  std::optional<runtime::CancellationToken> token;
  {
    std::unique_lock lock(timers_mutex_);
    const auto it = timers_.find(id);
    if (it == timers_.end()) return;
    token = it->second;
    // Erased before the cancel, so a callback that asks is_timer_running sees false unless the id
    // was registered again. An unknown id has already returned.
    timers_.erase(it);
  }
  // Cancelling runs the token's callbacks; do it without the registry's hold.
  token->cancel();
}

bool AppState::is_timer_running(const TimerId& id) const {
  std::shared_lock lock(timers_mutex_);
  return timers_.contains(id);
}

void AppState::stop_all_timers() {
  std::unordered_map<TimerId, runtime::CancellationToken, TimerIdHash> stopped;
  {
    std::unique_lock lock(timers_mutex_);
    // The swap empties the registry in one step. A timer registered after it lands in the new map
    // and is not cancelled below.
    stopped.swap(timers_);
  }
  for (const auto& [id, token] : stopped) token.cancel();
}

void AppState::set_pending_oauth_login(PendingOAuthLogin pending) {
  std::unique_lock lock(pending_oauth_login_mutex_);
  pending_oauth_login_ = std::move(pending);
}

// Reads and empties the slot under one exclusive hold, so a pending login is handed out at most
// once.
std::optional<PendingOAuthLogin> AppState::take_pending_oauth_login() {
  std::unique_lock lock(pending_oauth_login_mutex_);
  return std::exchange(pending_oauth_login_, std::nullopt);
}

// Works on a copy, so the slot's lock is already released when the callbacks run. The cancelled
// token stays in the slot until renew_long_poll_token puts a fresh one there.
void AppState::cancel_long_poll_tasks() const { long_poll_token().cancel(); }

runtime::CancellationToken AppState::renew_long_poll_token() {
  runtime::CancellationToken fresh;
  runtime::CancellationToken replaced;
  {
    std::unique_lock lock(long_poll_token_mutex_);
    // The fresh token is in place before the old one is cancelled, so a callback that reads the
    // slot does not get the token being cancelled.
    replaced = std::exchange(long_poll_token_, fresh);
  }
  replaced.cancel();  // outside the hold: its callbacks may read the slot
  return fresh;
}

runtime::CancellationToken AppState::long_poll_token() const {
  std::shared_lock lock(long_poll_token_mutex_);
  return long_poll_token_;
}

// As with the long poll, the slot keeps the cancelled token until it is renewed.
void AppState::cancel_events_poll() const { events_poll_token().cancel(); }

runtime::CancellationToken AppState::renew_events_poll_token() {
  runtime::CancellationToken fresh;
  runtime::CancellationToken replaced;
  {
    std::unique_lock lock(events_poll_token_mutex_);
    replaced = std::exchange(events_poll_token_, fresh);
  }
  replaced.cancel();  // outside the hold: its callbacks may read the slot
  return fresh;
}

runtime::CancellationToken AppState::events_poll_token() const {
  std::shared_lock lock(events_poll_token_mutex_);
  return events_poll_token_;
}

std::optional<std::string> AppState::get_last_event_timestamp() const {
  std::shared_lock lock(last_event_timestamp_mutex_);
  return last_event_timestamp_;
}

// An empty value forgets the position, as logout does.
void AppState::set_last_event_timestamp(std::optional<std::string> value) {
  std::unique_lock lock(last_event_timestamp_mutex_);
  last_event_timestamp_ = std::move(value);
}

std::unordered_map<std::string, CreditUsage> AppState::get_credit_usage_map() const {
  std::shared_lock lock(credit_usage_mutex_);
  return credit_usage_;
}

std::optional<CreditUsage> AppState::get_org_credit_usage(std::string_view org_id) const {
  std::shared_lock lock(credit_usage_mutex_);
  const auto it = credit_usage_.find(std::string(org_id));
  if (it == credit_usage_.end()) return std::nullopt;
  return it->second;
}

void AppState::set_org_credit_usage(std::string org_id, CreditUsage usage) {
  std::unique_lock lock(credit_usage_mutex_);
  credit_usage_.insert_or_assign(std::move(org_id), std::move(usage));
}

void AppState::clear_credit_usage() {
  {
    std::unique_lock lock(credit_usage_mutex_);
    credit_usage_.clear();
  }
  // The fetch times go too; otherwise should_refresh_credits could still answer false for an
  // organisation whose usage was just dropped.
  std::unique_lock lock(credit_fetched_at_mutex_);
  credit_fetched_at_.clear();
}

// An organisation without a recorded fetch is due at once, and so is one whose age exactly equals
// the interval. The steady clock keeps changes of the wall clock out of this.
bool AppState::should_refresh_credits(std::string_view org_id) const {
  const time::SteadyTime now = clock_.steady_now();
  std::shared_lock lock(credit_fetched_at_mutex_);
  const auto it = credit_fetched_at_.find(std::string(org_id));
  if (it == credit_fetched_at_.end()) return true;
  return now - it->second >= kCreditRefreshInterval;
}

// Records only the time; the usage itself is stored by set_org_credit_usage.
void AppState::mark_credits_fetched(std::string org_id) {
  const time::SteadyTime now = clock_.steady_now();
  std::unique_lock lock(credit_fetched_at_mutex_);
  credit_fetched_at_.insert_or_assign(std::move(org_id), now);
}

void AppState::set_upload_notify(std::shared_ptr<runtime::Notify> notifier) {
  std::unique_lock lock(upload_notify_mutex_);
  upload_notify_ = std::move(notifier);
}

void AppState::notify_upload_processor() const {
  std::shared_lock lock(upload_notify_mutex_);
  // Without a notifier, as before the background tasks are started, the call does nothing and the
  // wake-up is not remembered.
  if (upload_notify_) upload_notify_->notify_one();
}

}  // namespace kestro::state
