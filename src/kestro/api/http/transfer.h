// One HTTP exchange over libcurl (a single request and its answer, no redirect handling),
// internal to the HTTP client. Runs on the calling thread through a private multi handle so
// that cancellation can wake the wait at once (curl_multi_wakeup from the token's callback).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/error.h"
#include "core/runtime/cancellation_token.h"
#include "kestro/api/http/curl_handles.h"
#include "kestro/api/http/headers.h"
#include "kestro/api/http/request.h"

namespace kestro::api::http::detail {

using BodySink = std::function<Status(std::string_view chunk)>;

struct ExchangeOptions {
  CURLSH* share = nullptr;  // the client's connection, DNS and TLS session cache
  long connect_timeout_ms = 30'000;
  std::optional<long> timeout_ms;     // what is left of the request's overall limit
  std::optional<long> stall_seconds;  // abort when nothing moved for this long
  // The most body bytes taken, in memory or by the sink.
  std::optional<std::uint64_t> max_body_bytes;
  const std::string* user_agent = nullptr;
  const std::string* ca_bundle = nullptr;  // PEM roots in place of the system's
  // A redirect answer that will be followed has its body dropped instead of delivered.
  bool follow_redirects = true;
  // The target is a loopback host: never go through a proxy for it.
  bool loopback = false;
};

struct ExchangeAnswer {
  int status = 0;
  Headers headers;
  std::string body;
};

// Whether the client follows an answer with this status (given a Location header).
bool is_followed_redirect(int status);

// One exchange configured on an easy handle: what libcurl's callbacks write into and what the
// handle points at, kept until the transfer ends. The handle and the exchange are used by one
// thread at a time; the exchange must outlive the transfer.
class Exchange {
 public:
  // Configures `easy` (fresh or reset) for the request. When `sink` is set, the body of a
  // non-redirect answer goes there instead of `ExchangeAnswer::body`; it must outlive the
  // exchange.
  static Result<std::unique_ptr<Exchange>> prepare(CURL* easy, Method method, const CURLU* url,
                                                   const Headers& headers, const Body& body,
                                                   const ExchangeOptions& options,
                                                   const BodySink* sink);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  const std::string& url() const;

  // The answer, or the failure, once libcurl reported the transfer done with `result`.
  Result<ExchangeAnswer> finish(CURLcode result);

 private:
  struct Parts;
  Exchange();
  std::unique_ptr<Parts> parts_;
};

// Sets how many idle connections a multi handle keeps (and, through it, the shared cache it
// returns connections to), and that a connection carries one request at a time.
void limit_kept_connections(CURLM* multi, long connections);

// Sends one request to `url` (a parsed, already checked URL) and reads the answer. When
// `sink` is set, the body of a non-redirect answer goes there instead of `body`.
Result<ExchangeAnswer> run_exchange(Method method, const CURLU* url, const Headers& headers,
                                    const Body& body, const ExchangeOptions& options,
                                    const runtime::CancellationToken& cancel, const BodySink* sink);

}  // namespace kestro::api::http::detail
