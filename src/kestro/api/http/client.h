// The HTTP client of the whole process, over libcurl.
//
// `Client` is a handle: copies share one connection cache (connections, DNS answers and TLS
// sessions are reused across requests and threads). Create it once at start-up and pass it
// on. Every member may be called from any thread at the same time; each `send` runs on the
// calling thread and blocks until the answer is read, the time limit passes or the token is
// cancelled (a transfer in flight is aborted at once).
//
// Rules every request follows:
// - TLS peer and host verification are always on; nothing turns them off.
// - https to any host; plain http only to loopback hosts (127.0.0.0/8, ::1, "localhost").
//   Other URLs are refused before any connection is made.
// - Redirects (301, 302, 303, 307, 308) are followed by the client itself, up to
//   `ClientOptions::max_redirects`, under the same URL rules. Sensitive headers
//   (authorization, cookies, fields added with `Headers::add_sensitive`) are dropped as soon
//   as a redirect leaves the request's origin (scheme, host and port) and stay dropped. 303,
//   and 301/302 after a POST, continue as a GET without a body.
// - gzip, brotli, zstd and deflate bodies are decoded. HTTP/2 is used where the server offers
//   it; a connection carries one request at a time and is reused once idle.
// - Connections time out after `ClientOptions::connect_timeout` (or the request's own); there
//   is no other limit unless the request sets one: an overall time limit, a stall limit, and a
//   most size of the body (`Request::max_body_bytes`; a longer answer fails with "the answer is
//   larger than the N bytes allowed" before the rest is read).
// - A request is sent once. When a reused connection dies before any answer arrives, the
//   request fails with a connection error (`TransportErrorKind::Io`) as on a fresh connection;
//   it is never sent again on another one (the service may have acted on it already).
//
// Failures: every answer, whatever its status, is a success of `send`. Errors are transport
// failures only, each with a `kestro::TransportCause` and a text of the form "error sending
// request for url (<url>): <what happened>" (see transport_error.h); a body sink's own error
// comes back wrapped in "error reading response body for url (<url>)".
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/error.h"
#include "core/runtime/cancellation_token.h"
#include "kestro/api/http/request.h"
#include "kestro/api/http/response.h"

namespace kestro::api::http {

class RequestSet;

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{30'000};
  int max_redirects = 10;
  // Sent as "user-agent" unless a request sets its own; none by default.
  std::optional<std::string> user_agent;
  // A PEM file of trusted root certificates used in place of the system's (a private service,
  // tests). Verification itself stays on.
  std::optional<std::filesystem::path> ca_bundle;
};

// Receives the final answer's body in pieces, in order, instead of `Response::body`. An error
// aborts the transfer.
using BodySink = std::function<Status(std::string_view chunk)>;

class Client {
 public:
  // Initialises libcurl for the process (once) and creates the shared connection cache.
  static Result<Client> create(ClientOptions options = {});

  // Sends the request and reads the whole answer.
  Result<Response> send(const Request& request) const;
  Result<Response> send(const Request& request, const runtime::CancellationToken& cancel) const;
  // As above, handing the final answer's body to `sink` piece by piece.
  Result<Response> send(const Request& request, const runtime::CancellationToken& cancel,
                        const BodySink& sink) const;

 private:
  friend class RequestSet;  // sends with the client's options and rules
  struct Shared;
  explicit Client(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  const ClientOptions& options() const;
  const std::optional<std::string>& ca_bundle() const;

  Result<Response> send_impl(const Request& request, const runtime::CancellationToken& cancel,
                             const BodySink* sink) const;

  std::shared_ptr<Shared> shared_;
};

}  // namespace kestro::api::http
