/*
 * Turns a new sign-in into a working session, in an order where each step needs the ones before
 * it: the sign-in claims the empty auth slot, its user id picks the database path, and the timers
 * start once the pool is in place. A rollback object records the steps done so far and undoes them
 * on any early return until it is committed. Registering the installation runs as a separate task
 * whose result does not affect the sign-in.
 */
#include "session/login.h"

#include <filesystem>
#include <optional>
#include <utility>

#include "authorization/stored_auth.h"
#include "core/log/log.h"
#include "db/pool/database_path.h"
#include "db/pool/open_database.h"
#include "kestro/api/app_install.h"
#include "timers/timers.h"

namespace kestro::session {
namespace {

// Undoes the steps of one `establish_session` that failed after it installed its sign-in.
class SessionRollback {
 public:
  // Keeps a copy of the sign-in this call installed, because the destructor needs it as the
  // expected value of its compare-and-swap.
  SessionRollback(state::AppState& state, authorization::StoredAuth installed)
      : state_(state), installed_(std::move(installed)) {}
  SessionRollback(const SessionRollback&) = delete;
  SessionRollback& operator=(const SessionRollback&) = delete;

  // Call this and the next one only after the step has succeeded; a flag set too early would make
  // the destructor undo something this call did not do.
  void pool_set() { pool_set_ = true; }
  void sync_timer_started() { sync_timer_started_ = true; }
  void commit() { committed_ = true; }

  // Undoes in reverse order, so the timer is stopped before the pool goes, and the auth slot is
  // freed last.
  ~SessionRollback() {
    if (committed_) return;
    if (sync_timer_started_) state_.stop_timer(state::TimerId::sync_timer());
    if (pool_set_) state_.clear_db_pool();
    // Only our own sign-in goes: a logout or another sign-in in between keeps what it did.
    state_.replace_auth_if_unchanged(installed_, std::nullopt);
  }

 private:
  state::AppState& state_;
  authorization::StoredAuth installed_;
  bool pool_set_ = false;
  bool sync_timer_started_ = false;
  bool committed_ = false;
};

}  // namespace

Status establish_session(const app::AppHandle& app, std::string auth_token,
                         time::UtcTime expires_at, std::string user_id, std::string user_email,
                         std::string refresh_token) {
  state::AppState& state = app.state();
  // Only a quick answer for the common case. Two calls can both pass it, and the swap below then
  // decides: the first finds the slot empty, the second finds a sign-in and fails.
  if (state.get_current_auth()) return fail("Already logged in.");

  authorization::StoredAuth auth{std::move(auth_token), expires_at, std::move(user_id),
                                 std::move(user_email), std::move(refresh_token)};
  if (!state.replace_auth_if_unchanged(std::nullopt, auth)) {
    return fail("Multiple login attempts made at same time");
  }
  // Created only after the swap succeeded, since the earlier returns have nothing of their own to
  // undo.
  SessionRollback rollback(state, auth);

  // A pool left from an earlier session goes before the new one exists.
  state.clear_db_pool();

  // Read again because a logout may have emptied the slot since the swap; the database is then not
  // opened.
  const std::optional<authorization::StoredAuth> current = state.get_current_auth();
  if (!current) return fail("Login state unexpectedly changed");
  const std::string current_user = current->user_id;

  const std::optional<std::filesystem::path> container = app.app_group_container();
  if (!container) return fail("App group container not available for DB path");
  KESTRO_ASSIGN_OR_RETURN(const std::filesystem::path db_path,
                          db::database_path(*container, current_user));
  KESTRO_ASSIGN_OR_RETURN(db::DbPool pool, db::open_database(db_path));
  state.set_db_pool(std::move(pool));
  rollback.pool_set();

  KESTRO_TRY(timers::start_sync_timer(app, state::TimerId::sync_timer()));
  rollback.sync_timer_started();

  const std::string version = app.package_version();
  // Opening the database can take a while, so the token is taken from the state again: a refresh
  // may have replaced the one passed in.
  const std::optional<authorization::StoredAuth> now_current = state.get_current_auth();
  if (!now_current) return fail("Login state unexpectedly changed");
  register_app_install_task(app, now_current->auth_token, version);

  // The last step that can fail, which is why the rollback has no flag for the heartbeat timer.
  KESTRO_TRY(timers::start_timer(
      app, state::TimerId::heartbeat_timer(), timers::kHeartbeatTimerPeriod,
      /*run_at_once=*/false, [version](const app::AppHandle& a) {
        // Looks the token up at each call, so a heartbeat uses a refreshed token, and gets none
        // after a logout.
        api::AccessTokenSource current_token = [&a]() -> std::optional<std::string> {
          std::optional<authorization::StoredAuth> signed_in = a.state().get_current_auth();
          if (!signed_in) return std::nullopt;
          return std::move(signed_in->auth_token);
        };
        api::heartbeat_tick(a.api(), current_token, version, a.shutdown_token());
      }));

  rollback.commit();
  return ok();
}

void register_app_install_task(const app::AppHandle& app, std::string access_token,
                               std::string app_version) {
  // The task owns its strings and a copy of the handle, as the caller may have returned before it
  // runs.
  Status spawned = app.tasks().spawn(
      "app install", [app, token = std::move(access_token), version = std::move(app_version)] {
        Status registered = api::register_install(app.api(), token, version, app.shutdown_token());
        if (!registered) {
          KESTRO_LOG_WARN(kLoginTarget, "Failed to register app install",
                          log::field("error", registered.error()));
        }
      });
  if (!spawned) {
    KESTRO_LOG_WARN(kLoginTarget, "Failed to register app install",
                    log::field("error", spawned.error()));
  }
}

}  // namespace kestro::session
