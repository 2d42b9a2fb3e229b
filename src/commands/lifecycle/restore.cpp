#include <filesystem>
#include <optional>
#include <system_error>

#include "authorization/store.h"
#include "commands/lifecycle/lifecycle.h"
#include "core/log/log.h"
#include "session/login.h"
#include "vfs/file_provider/registration.h"

namespace kestro::commands {

bool restore_stored_auth_at_startup(const app::AppHandle& app) {
  const authorization::AuthStores stores = app.auth_stores();
  Result<std::optional<authorization::StoredAuth>> loaded = authorization::load_stored_auth(stores);
  if (!loaded) {
    KESTRO_LOG_ERROR(kLifecycleTarget, "Failed to load stored auth",
                     log::field("error", loaded.error()));
    return false;
  }
  if (!*loaded) {
    KESTRO_LOG_DEBUG(kLifecycleTarget, "No stored auth found");
    return false;
  }
  authorization::StoredAuth auth = std::move(**loaded);

  if (auth.expires_at <= app.clock().utc_now() + kRestoreExpiryMargin) {
    KESTRO_LOG_WARN(kLifecycleTarget, "Stored auth has expired, clearing");
    // A sign-in that could not be cleared is found expired again at the next start.
    (void)authorization::clear_stored_auth(stores);
    return false;
  }

  KESTRO_LOG_INFO(kLifecycleTarget, "Restored auth session",
                  log::field("user_email", auth.user_email));
  authorization::write_auth_to_app_group(auth);
  if (const std::optional<std::filesystem::path> container = app.app_group_container()) {
    // The extension offers no file contents until the next full sync writes it again.
    std::error_code ignored;
    std::filesystem::remove(*container / vfs::file_provider::kInitialSyncCompleteFile, ignored);
  }

  Status established = session::establish_session(
      app, std::move(auth.auth_token), auth.expires_at, std::move(auth.user_id),
      std::move(auth.user_email), std::move(auth.refresh_token));
  if (!established) {
    // No message of its own: the session's steps logged what went wrong, and the stored
    // sign-in stays for the next start.
    return false;
  }
  start_token_refresh_timer(app);
  return true;
}

}  // namespace kestro::commands
