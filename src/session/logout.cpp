#include "session/logout.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include "authorization/store.h"
#include "core/log/log.h"
#include "kestro/api/oauth.h"
#include "timers/timers.h"
#include "vfs/file_provider/registration.h"

namespace kestro::session {

Status logout(const app::AppHandle& app) {
  KESTRO_LOG_INFO(kLogoutTarget, "Handling logout");
  state::AppState& state = app.state();
  state.signing_out().store(true);
  struct SignedOut {
    state::AppState& state;
    ~SignedOut() { state.signing_out().store(false); }
  } signed_out{state};

  if (const std::optional<authorization::StoredAuth> auth = state.get_current_auth()) {
    // The outcome does not matter: the session ends here either way.
    api::revoke_token(app.api(), auth->auth_token, app.shutdown_token());
  }

  if (Status removed = vfs::file_provider::remove_file_provider_domain(app.domain()); !removed) {
    KESTRO_LOG_WARN(kLogoutTarget, "Failed to remove File Provider domain on logout",
                    log::field("error", removed.error()));
  }

  if (const std::optional<std::filesystem::path> container = app.app_group_container()) {
    std::error_code ignored;  // absent already, or not removable: nothing to do about it here
    std::filesystem::remove(*container / vfs::file_provider::kInitialSyncCompleteFile, ignored);
  }

  state.stop_timer(state::TimerId::sync_timer());
  state.stop_timer(state::TimerId::heartbeat_timer());
  state.stop_timer(timers::token_refresh_timer_id());
  state.stop_timer(timers::credit_usage_timer_id());

  state.cancel_long_poll_tasks();
  state.cancel_events_poll();
  state.set_last_event_timestamp(std::nullopt);

  state.clear_credit_usage();
  state.container_state().clear_container_state();

  {
    // A token refresh that ends meanwhile stores its sign-in before this or not at all.
    std::lock_guard stored(state.stored_auth_lock());
    if (Status cleared = authorization::clear_stored_auth(app.auth_stores()); !cleared) {
      // Logging out still succeeds, but a sign-in left in the store would come back at the
      // next start, so say so.
      KESTRO_LOG_WARN(kLogoutTarget, "Failed to clear stored auth on logout",
                      log::field("error", cleared.error()));
    }

    state.clear_db_pool();
    state.clear_auth();
  }

  KESTRO_LOG_INFO(kLogoutTarget, "Logout completed successfully");
  return ok();
}

}  // namespace kestro::session
