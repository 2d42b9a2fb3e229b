/*
 * Takes the token from the sign-in held in the application state; `expires_at` is not looked at
 * here.
 */
#include "app/auth_token.h"

#include <optional>
#include <utility>

#include "authorization/stored_auth.h"

namespace kestro::app {

Result<std::string> require_auth_token(const AppHandle& app) {
  std::optional<authorization::StoredAuth> auth = app.state().get_current_auth();
  if (!auth) return fail("No auth token available");
  // Moves out of the local `auth`, which is about to go anyway.
  return std::move(auth->auth_token);
}

}  // namespace kestro::app
