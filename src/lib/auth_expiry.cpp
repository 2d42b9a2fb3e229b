#include "lib/auth_expiry.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "authorization/store.h"
#include "core/log/log.h"
#include "lib/tray.h"
#include "session/logout.h"

namespace kestro::lib {

void end_expired_sign_in(const shell::App& app, const app::AppHandle& handle) {
  if (handle.state().get_current_auth()) {
    KESTRO_LOG_WARN(kLibTarget, "Sign-in no longer accepted by the service, signing out");
    if (Status cleared = authorization::clear_stored_auth(handle.auth_stores()); !cleared) {
      KESTRO_LOG_WARN(kLibTarget, "Failed to clear stored auth",
                      log::field("error", cleared.error()));
    }
    (void)session::logout(handle);  // logs its own failures; always ends the session
    // Nobody listening is not a failure here: the page reads the state when it starts.
    (void)handle.emit_event(kAuthExpiredEvent);
  }
  app.post([app] {
    show_main_window(app, "Failed to show window after sign-in expired",
                     "Failed to focus window after sign-in expired");
  });
}

shell::App::ListenerId listen_for_auth_expiry(const shell::App& app, const app::AppHandle& handle) {
  // Holds the application weakly: the listener lives in the application itself.
  auto one_at_a_time = std::make_shared<std::mutex>();
  return app.listen(std::string(kAuthExpiredEvent), [weak = app.weak(), handle,
                                                     one_at_a_time](const std::string&) {
    Status spawned = handle.tasks().spawn("auth-expired", [weak, handle, one_at_a_time] {
      const std::optional<shell::App> live = weak.lock();
      if (!live) return;
      std::lock_guard lock(*one_at_a_time);
      end_expired_sign_in(*live, handle);
    });
    if (!spawned) {
      KESTRO_LOG_ERROR(kLibTarget, "Failed to start background task",
                       log::field("error", spawned.error()));
    }
  });
}

}  // namespace kestro::lib
