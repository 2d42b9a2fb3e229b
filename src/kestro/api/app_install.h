// This installation at the service: registration, heartbeat, and the heartbeat timer's tick.
//
// `register_install` and `send_heartbeat` send a form in a fixed member order with the bearer
// token; an error answer becomes a general error carrying a `KestroApiError` (with the HTTP
// status), other failures come back unchanged. `heartbeat_tick` registers again when the
// service has lost the installation (code 245439) and swallows every error after logging it.
//
// The calls block until the answer is read or `cancel` is cancelled; any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/error.h"
#include "core/runtime/cancellation_token.h"
#include "kestro/api/api_client.h"

namespace kestro::api {

inline constexpr std::string_view kAppInstallTarget =
    "kestro_desktop_lib::kestro::api::app_install";
// The tick's final warning belongs to the session's sign-in code.
inline constexpr std::string_view kLoginTarget = "kestro_desktop_lib::state::login";

inline constexpr std::string_view kAppId = "desktop1";
// The service's name of the platform family this application belongs to.
inline constexpr std::string_view kInstallPlatform = "macos";

Status register_install(const ApiClient& client, std::string_view access_token,
                        std::string_view app_version,
                        const runtime::CancellationToken& cancel = {});

Status send_heartbeat(const ApiClient& client, std::string_view access_token,
                      std::string_view app_version, const runtime::CancellationToken& cancel = {});

// A copy of the current sign-in's access token, or nothing while nobody is signed in (the
// application state's `get_current_auth`). Called once per tick.
using AccessTokenSource = std::function<std::optional<std::string>()>;

// One tick of the heartbeat timer: nothing without a sign-in; otherwise a heartbeat, and on
// code 245439 one registration and one more heartbeat. A remaining error is logged as WARN
// "Failed to send app heartbeat" (field `error`) and dropped.
void heartbeat_tick(const ApiClient& client, const AccessTokenSource& current_token,
                    std::string_view app_version, const runtime::CancellationToken& cancel = {});

}  // namespace kestro::api
