/*
 * Sends a single GET and reduces the answer to a bool, keeping "answered, but not with 200" apart
 * from "no answer", which is an error.
 */
#include "kestro/api/ping.h"

#include "core/error/causes.h"
#include "core/log/log.h"
#include "kestro/api/request.h"

namespace kestro::api {

Result<bool> ping_service(const ApiClient& client, const runtime::CancellationToken& cancel,
                          std::optional<std::chrono::milliseconds> limit) {
  const std::string url = client.url_for(kPingPath);
  log::Span span(log::Level::Info, kApiTarget, "GET ping", {log::field("endpoint", url)});
  http::Request request = client_request(client, http::Method::Get, url);
  // Replaces the time limit that `client_request` took from the client. Without `limit` the
  // client's own one stays in force, and running into it takes the WARN path below.
  if (limit) request.timeout = limit;
  Result<http::Response> response = client.http().send(request, cancel);
  if (!response) {
    // The cause is null when the error holds no `TransportCause`, so it is tested before `kind` is
    // read.
    const auto* cause = response.error().find<TransportCause>();
    if (limit && cause != nullptr && cause->kind == TransportErrorKind::Timeout) {
      return fail(Error::with_cause("Ping timed out", PingTimedOut{}));
    }
    KESTRO_LOG_WARN(kApiTarget, "Ping request failed", log::field("endpoint", url),
                    log::field("error", response.error()));
    return fail(std::move(response).error());
  }
  // A 204 or a 503 gives false and not an error, so a caller has to check both the result and its
  // value.
  const bool success = response->status == 200;
  KESTRO_LOG_DEBUG(kApiTarget, "Ping response received", log::field("endpoint", url),
                   log::field("status_code", response->status_text()),
                   log::field("success", success));
  return success;
}

}  // namespace kestro::api
