/*
 * Turns a payload into one HTTP POST and maps the answer to a status. The body is serialised
 * before the request is built, so a serialisation error returns without any network traffic.
 */
#include "bugsnag/sender.h"

#include <fmt/format.h>

#include <chrono>

#include "core/time/format.h"

namespace kestro::bugsnag {

Status send_bugsnag_report(const ReportTransport& transport, const Payload& payload) {
  const std::string sent_at = time::format_rfc3339(transport.clock->utc_now());
  KESTRO_ASSIGN_OR_RETURN(std::string body, serialize_bugsnag_payload(payload));
  api::http::Request request(api::http::Method::Post, transport.notify_url);
  request.headers.set("Content-Type", "application/json");
  request.headers.add_sensitive("Bugsnag-Api-Key", payload.api_key);
  request.headers.set("Bugsnag-Payload-Version", std::string(kPayloadVersion));
  request.headers.set("Bugsnag-Sent-At", sent_at);
  request.body = api::http::RawBody{"application/json", std::move(body)};
  // The service's answer is a few bytes; one that drips or floods fails this send only.
  request.timeout = std::chrono::minutes(2);
  // This limits a stall, while the timeout above bounds the request; both end well before an
  // endless answer could.
  request.stall_timeout = std::chrono::seconds(60);
  request.max_body_bytes = 64 * 1024;
  auto response = transport.client.send(request);
  if (!response) return fail(std::move(response).error().context("Failed to send Bugsnag report"));
  if (response->is_success()) return ok();
  // The service's own text goes into the error, which is why the body limit above also bounds the
  // message's length.
  return fail(fmt::format("Bugsnag API returned {}: {}", response->status_text(), response->body));
}

}  // namespace kestro::bugsnag
