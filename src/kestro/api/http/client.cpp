#include "kestro/api/http/client.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "core/log/log.h"
#include "kestro/api/http/curl_handles.h"
#include "kestro/api/http/transfer.h"
#include "kestro/api/http/transport_error.h"
#include "kestro/api/http/url_handle.h"

namespace kestro::api::http {

struct Client::Shared {
  ClientOptions options;
  std::optional<std::string> ca_bundle;
  CURLSH* share = nullptr;
  // One lock per kind of shared data, as libcurl asks.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ~Shared() {
    if (share != nullptr) curl_share_cleanup(share);
  }
};

namespace {

// Request logs carry the method and the URL without query or credentials, never header
// values or bodies: those hold tokens and user data.
constexpr std::string_view kLogTarget = "kestro_desktop_lib::kestro::api::http";

void lock_shared_data(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  auto* locks = static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user);
  (*locks)[static_cast<std::size_t>(data)].lock();
}

void unlock_shared_data(CURL*, curl_lock_data data, void* user) {
  auto* locks = static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user);
  (*locks)[static_cast<std::size_t>(data)].unlock();
}

// Whether a redirect turns the request into a GET without a body (what browsers do).
bool becomes_get(int status, Method method) {
  if (status == 303) return method != Method::Head;
  return (status == 301 || status == 302) && method == Method::Post;
}

}  // namespace

Result<Client> Client::create(ClientOptions options) {
  if (!detail::ensure_curl_initialized()) return fail("cannot initialise libcurl");
  if (options.max_redirects < 0) return fail("max_redirects must not be negative");
  auto shared = std::make_shared<Shared>();
  if (options.ca_bundle) shared->ca_bundle = options.ca_bundle->string();
  shared->options = std::move(options);
  shared->share = curl_share_init();
  if (shared->share == nullptr) return fail("cannot create the HTTP connection cache");
  CURLSH* share = shared->share;
  bool configured =
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &lock_shared_data) == CURLSHE_OK &&
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &unlock_shared_data) == CURLSHE_OK &&
      curl_share_setopt(share, CURLSHOPT_USERDATA, &shared->locks) == CURLSHE_OK &&
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
  if (!configured) return fail("cannot configure the HTTP connection cache");
  return Client(std::move(shared));
}

Result<Response> Client::send(const Request& request) const {
  return send_impl(request, runtime::CancellationToken(), nullptr);
}

Result<Response> Client::send(const Request& request,
                              const runtime::CancellationToken& cancel) const {
  return send_impl(request, cancel, nullptr);
}

Result<Response> Client::send(const Request& request, const runtime::CancellationToken& cancel,
                              const BodySink& sink) const {
  return send_impl(request, cancel, sink ? &sink : nullptr);
}

Result<Response> Client::send_impl(const Request& request, const runtime::CancellationToken& cancel,
                                   const BodySink* sink) const {
  using Clock = std::chrono::steady_clock;
  const ClientOptions& options = shared_->options;
  std::optional<Clock::time_point> deadline;
  if (request.timeout) deadline = Clock::now() + *request.timeout;

  auto parsed = detail::parse_url(request.url);
  if (!parsed) {
    return fail(transport_error(request.url, TransportErrorKind::InvalidRequest, 0,
                                parsed.error().message()));
  }
  detail::UrlPtr url = std::move(*parsed);
  if (auto allowed = detail::check_policy(url.get()); !allowed) {
    return fail(transport_error(request.url, TransportErrorKind::InvalidRequest, 0,
                                allowed.error().message()));
  }

  static const Body kNoBody;
  Method method = request.method;
  Headers headers = request.headers;
  const Body* body = &request.body;
  const UrlOrigin first_origin = detail::origin_of(url.get());
  bool sensitive_dropped = false;

  for (int redirects = 0;; ++redirects) {
    const UrlOrigin origin = detail::origin_of(url.get());
    detail::ExchangeOptions exchange;
    exchange.share = request.connection_of_thread ? nullptr : shared_->share;
    exchange.connect_timeout_ms =
        static_cast<long>(request.connect_timeout.value_or(options.connect_timeout).count());
    exchange.user_agent = options.user_agent ? &*options.user_agent : nullptr;
    exchange.ca_bundle = shared_->ca_bundle ? &*shared_->ca_bundle : nullptr;
    exchange.follow_redirects = request.follow_redirects;
    exchange.loopback = is_loopback_host(origin.host);
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) {
        return fail(transport_error(detail::url_text(url.get()), TransportErrorKind::Timeout, 0,
                                    redirects == 0
                                        ? "the request's time limit passed before it was sent"
                                        : "the request's time limit passed during redirects"));
      }
      exchange.timeout_ms = static_cast<long>(left.count());
    }
    if (request.stall_timeout) {
      exchange.stall_seconds = std::max<long>(1, static_cast<long>(request.stall_timeout->count()));
    }
    exchange.max_body_bytes = request.max_body_bytes;

    const std::string shown = detail::display_text(url.get());
    KESTRO_LOG_DEBUG(kLogTarget, "Sending HTTP request", log::field("method", method_name(method)),
                     log::field("url", shown));
    auto exchanged =
        detail::run_exchange(method, url.get(), headers, *body, exchange, cancel, sink);
    if (!exchanged) {
      KESTRO_LOG_DEBUG(kLogTarget, "HTTP request failed", log::field("method", method_name(method)),
                       log::field("url", shown), log::field("error", exchanged.error().message()));
      return fail(std::move(exchanged).error());
    }
    detail::ExchangeAnswer answer = std::move(*exchanged);
    KESTRO_LOG_DEBUG(kLogTarget, "HTTP response received",
                     log::field("method", method_name(method)), log::field("url", shown),
                     log::field("status", status_text(answer.status)));

    std::optional<std::string> location = answer.headers.get("location");
    if (!request.follow_redirects || !detail::is_followed_redirect(answer.status) || !location) {
      Response response;
      response.status = answer.status;
      response.headers = std::move(answer.headers);
      response.body = std::move(answer.body);
      response.url = detail::url_text(url.get());
      return response;
    }

    const std::string current = detail::url_text(url.get());
    if (redirects >= options.max_redirects) {
      return fail(
          transport_error(current, TransportErrorKind::Redirect, 0,
                          fmt::format("too many redirects (more than {})", options.max_redirects)));
    }
    auto next = detail::resolve_url(url.get(), *location);
    if (!next) {
      return fail(
          transport_error(current, TransportErrorKind::Redirect, 0, next.error().message()));
    }
    if (auto allowed = detail::check_policy(next->get()); !allowed) {
      return fail(transport_error(
          current, TransportErrorKind::Redirect, 0,
          fmt::format("redirect to {} refused: {}", detail::display_text(next->get()),
                      allowed.error().message())));
    }
    // Credentials belong to the origin they were meant for; once dropped they stay dropped,
    // even if a later redirect comes back.
    if (!sensitive_dropped && detail::origin_of(next->get()) != first_origin) {
      std::vector<std::string> names;
      for (const auto& field : headers.fields()) {
        if (is_sensitive(field)) names.push_back(field.name);
      }
      for (const auto& name : names) headers.remove(name);
      sensitive_dropped = true;
    }
    KESTRO_LOG_DEBUG(kLogTarget, "Following HTTP redirect", log::field("from", shown),
                     log::field("to", detail::display_text(next->get())),
                     log::field("status", status_text(answer.status)),
                     log::field("credentials_dropped", sensitive_dropped));
    if (becomes_get(answer.status, method)) {
      method = Method::Get;
      body = &kNoBody;
      headers.remove("content-type");
      headers.remove("content-length");
      headers.remove("content-encoding");
    }
    url = std::move(*next);
  }
}

}  // namespace kestro::api::http
