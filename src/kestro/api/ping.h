// One ping of the service ("current/ping/"), for the connectivity monitor.
//
// GET without headers of its own and without a token, inside the INFO span "GET ping" (field
// `endpoint`, the whole URL). The body is not read into anything: the ping succeeds exactly
// when the final status is 200. An answer logs DEBUG "Ping response received" (fields
// `endpoint`, `status_code`, `success`); a transport failure logs WARN "Ping request failed"
// (fields `endpoint`, `error`) and comes back as the error.
//
// With a `limit`, a ping that has not been answered in time is abandoned without the WARN and
// returns an error carrying `PingTimedOut`, so the caller can log and count it its own way.
// Blocks until answered, abandoned or cancelled; any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "core/error/error.h"
#include "core/runtime/cancellation_token.h"
#include "kestro/api/api_client.h"

namespace kestro::api {

inline constexpr std::string_view kApiTarget = "kestro_desktop_lib::kestro::api";
inline constexpr std::string_view kPingPath = "current/ping/";

// The cause of a ping abandoned at its time limit.
struct PingTimedOut {};

Result<bool> ping_service(const ApiClient& client, const runtime::CancellationToken& cancel = {},
                          std::optional<std::chrono::milliseconds> limit = std::nullopt);

}  // namespace kestro::api
