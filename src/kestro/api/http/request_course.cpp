/*
 * Walks one request through its redirects without doing any network work itself. The caller runs
 * `begin` once, then alternates `next_exchange`, which yields the options for one sending, with
 * `take`, which judges its outcome. The method, headers, body and URL are the course's own working
 * state: `take` rewrites them for the next hop, while the caller's request stays unchanged.
 */
#include "kestro/api/http/request_course.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/log/log.h"
#include "kestro/api/http/transport_error.h"

namespace kestro::api::http::detail {
namespace {

// Request logs carry the method and the URL without query or credentials, never header
// values or bodies: those hold tokens and user data.
constexpr std::string_view kCourseLogTarget = "kestro_desktop_lib::kestro::api::http";

// Whether a redirect turns the request into a GET without a body (what browsers do).
bool becomes_get(int status, Method method) {
  // After a PUT, a 303 gives a GET, while a 302 keeps the PUT and its body. 307 and 308 never
  // change the method.
  if (status == 303) return method != Method::Head;
  return (status == 301 || status == 302) && method == Method::Post;
}

// Static, because `body_` keeps a pointer to it for later hops.
const Body& no_body() {
  static const Body kNoBody;
  return kNoBody;
}

}  // namespace

// The headers are copied since a redirect may remove some; the body is only pointed at. The
// deadline starts counting here, not at the first sending, and covers all hops together.
RequestCourse::RequestCourse(const Request& request, CourseSettings settings)
    : request_(request),
      settings_(settings),
      method_(request.method),
      headers_(request.headers),
      body_(&request.body) {
  if (request.timeout) deadline_ = Clock::now() + *request.timeout;
}

Status RequestCourse::begin() {
  auto parsed = parse_url(request_.url);
  if (!parsed) {
    return fail(transport_error(request_.url, TransportErrorKind::InvalidRequest, 0,
                                parsed.error().message()));
  }
  url_ = std::move(*parsed);
  if (auto allowed = check_policy(url_.get()); !allowed) {
    return fail(transport_error(request_.url, TransportErrorKind::InvalidRequest, 0,
                                allowed.error().message()));
  }
  // Remembered for the whole course: `take` compares each redirect target with this origin, not
  // with the previous hop's.
  first_origin_ = origin_of(url_.get());
  return ok();
}

Result<ExchangeOptions> RequestCourse::next_exchange() {
  const ClientOptions& options = *settings_.options;
  const UrlOrigin origin = origin_of(url_.get());
  ExchangeOptions exchange;
  exchange.share = settings_.share;
  exchange.connect_timeout_ms =
      static_cast<long>(request_.connect_timeout.value_or(options.connect_timeout).count());
  exchange.user_agent = options.user_agent ? &*options.user_agent : nullptr;
  exchange.ca_bundle = *settings_.ca_bundle ? &**settings_.ca_bundle : nullptr;
  exchange.follow_redirects = request_.follow_redirects;
  exchange.loopback = is_loopback_host(origin.host);
  // Each hop gets only what remains: with a 10 s limit and 4 s spent, the next exchange gets about
  // 6000 ms. The cast truncates, so less than 1 ms left counts as expired; passing 0 on would mean
  // no time limit to libcurl.
  if (deadline_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now());
    if (left.count() <= 0) {
      return fail(transport_error(url_text(url_.get()), TransportErrorKind::Timeout, 0,
                                  redirects_ == 0
                                      ? "the request's time limit passed before it was sent"
                                      : "the request's time limit passed during redirects"));
    }
    exchange.timeout_ms = static_cast<long>(left.count());
  }
  if (request_.stall_timeout) {
    // At least 1, because libcurl takes a low-speed time of 0 as no stall check.
    exchange.stall_seconds = std::max<long>(1, static_cast<long>(request_.stall_timeout->count()));
  }
  exchange.max_body_bytes = request_.max_body_bytes;

  shown_ = display_text(url_.get());
  KESTRO_LOG_DEBUG(kCourseLogTarget, "Sending HTTP request",
                   log::field("method", method_name(method_)), log::field("url", shown_));
  return exchange;
}

// An empty optional means the state now describes the next hop; a response or an error ends the
// course.
Result<std::optional<Response>> RequestCourse::take(Result<ExchangeAnswer> exchanged) {
  if (!exchanged) {
    KESTRO_LOG_DEBUG(kCourseLogTarget, "HTTP request failed",
                     log::field("method", method_name(method_)), log::field("url", shown_),
                     log::field("error", exchanged.error().message()));
    return fail(std::move(exchanged).error());
  }
  ExchangeAnswer answer = std::move(*exchanged);
  KESTRO_LOG_DEBUG(kCourseLogTarget, "HTTP response received",
                   log::field("method", method_name(method_)), log::field("url", shown_),
                   log::field("status", status_text(answer.status)));

  // Read before the headers are moved into a response. A redirect status without this field is
  // returned as an ordinary answer.
  std::optional<std::string> location = answer.headers.get("location");
  if (!request_.follow_redirects || !is_followed_redirect(answer.status) || !location) {
    Response response;
    response.status = answer.status;
    response.headers = std::move(answer.headers);
    response.body = std::move(answer.body);
    response.url = url_text(url_.get());
    return std::optional<Response>(std::move(response));
  }

  const ClientOptions& options = *settings_.options;
  const std::string current = url_text(url_.get());
  // `redirects_` counts those already followed: with a limit of 2, the third redirect fails, and
  // with 0 the first does.
  if (redirects_ >= options.max_redirects) {
    return fail(
        transport_error(current, TransportErrorKind::Redirect, 0,
                        fmt::format("too many redirects (more than {})", options.max_redirects)));
  }
  auto next = resolve_url(url_.get(), *location);
  if (!next) {
    return fail(transport_error(current, TransportErrorKind::Redirect, 0, next.error().message()));
  }
  if (auto allowed = check_policy(next->get()); !allowed) {
    return fail(transport_error(current, TransportErrorKind::Redirect, 0,
                                fmt::format("redirect to {} refused: {}", display_text(next->get()),
                                            allowed.error().message())));
  }
  // Credentials belong to the origin they were meant for; once dropped they stay dropped,
  // even if a later redirect comes back.
  if (!sensitive_dropped_ && origin_of(next->get()) != first_origin_) {
    // Names are collected first, since removing fields while iterating over them would disturb the
    // loop.
    std::vector<std::string> names;
    for (const auto& field : headers_.fields()) {
      if (is_sensitive(field)) names.push_back(field.name);
    }
    for (const auto& name : names) headers_.remove(name);
    sensitive_dropped_ = true;
  }
  KESTRO_LOG_DEBUG(kCourseLogTarget, "Following HTTP redirect", log::field("from", shown_),
                   log::field("to", display_text(next->get())),
                   log::field("status", status_text(answer.status)),
                   log::field("credentials_dropped", sensitive_dropped_));
  if (becomes_get(answer.status, method_)) {
    method_ = Method::Get;
    body_ = &no_body();
    // These fields describe the body that was just dropped.
    headers_.remove("content-type");
    headers_.remove("content-length");
    headers_.remove("content-encoding");
  }
  // Replaced only after every check has passed and the old URL has served for resolving and error
  // texts.
  url_ = std::move(*next);
  ++redirects_;
  return std::optional<Response>();
}

}  // namespace kestro::api::http::detail
