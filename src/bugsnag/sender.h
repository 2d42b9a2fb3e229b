// Sending one report to the error-reporting service.
//
// `send_bugsnag_report` POSTs the payload (serialised anew) to the notify endpoint with the
// headers "Content-Type: application/json", "Bugsnag-Api-Key" (the payload's key, a sensitive
// header that is never logged or sent on across a redirect to another host),
// "Bugsnag-Payload-Version: 5" and "Bugsnag-Sent-At" (now, RFC 3339 with "+00:00"). It waits for
// the answer on the calling thread; there is no time limit and no retry.
//
// Failures: "Failed to send Bugsnag report" wrapping the transport error (no connection, TLS,
// an unusable header value); "Bugsnag API returned <status>: <body>" for an answer outside
// 200..299 ("401 Unauthorized"). Any thread; the client is the process-wide one.
#pragma once

#include <string>

#include "bugsnag/payload.h"
#include "core/error/error.h"
#include "core/time/clock.h"
#include "kestro/api/http/client.h"

namespace kestro::bugsnag {

// Where and how reports go: the shared HTTP client and the notify endpoint.
struct ReportTransport {
  api::http::Client client;
  std::string notify_url;
  const time::Clock* clock = &time::system_clock();
};

Status send_bugsnag_report(const ReportTransport& transport, const Payload& payload);

}  // namespace kestro::bugsnag
