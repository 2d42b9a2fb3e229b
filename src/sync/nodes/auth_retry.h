// One new access token for the sync steps that met an authentication error.
//
// `retry_sync_after_auth_error` asks the single-flight token refresh for a new token (one
// request for every caller that failed with the same token) and answers the access token of
// the sign-in that is current afterwards; it runs no sync step itself: the caller runs its
// step once more with the token, or keeps its failed outcome when there is none.
// `current_auth_token` is the access token of the current sign-in, none while nobody is
// signed in.
//
// Log target "kestro_desktop_lib::sync::auth"; no token reaches a log line. Any thread; the
// retry blocks while the refresh runs. Neither fails: every failure is the absent token.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/app_handle.h"

namespace kestro::sync {

std::optional<std::string> current_auth_token(const app::AppHandle& app);

std::optional<std::string> retry_sync_after_auth_error(const app::AppHandle& app,
                                                       std::string_view failing_token);

}  // namespace kestro::sync
