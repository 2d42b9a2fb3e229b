// The course of one request through its redirects, internal to the HTTP client: the URL checks
// before anything is sent, the options of each exchange (what is left of the time limit), and
// after each answer either the final response or the next URL under the client's rules
// (client.h: the URL policy, the redirect limit, sensitive headers dropped once the course
// leaves the first origin, 303 and a POST's 301/302 continuing as a GET without a body).
//
// Both ways of sending walk it: `Client::send` exchange by exchange on the calling thread, and a
// `RequestSet` with many courses on its one thread. A course belongs to one thread at a time and
// refers to its request, which must outlive it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/error/error.h"
#include "kestro/api/http/client.h"
#include "kestro/api/http/response.h"
#include "kestro/api/http/transfer.h"
#include "kestro/api/http/url_handle.h"

namespace kestro::api::http::detail {

// What a course needs of its client.
struct CourseSettings {
  const ClientOptions* options = nullptr;
  const std::optional<std::string>* ca_bundle = nullptr;
  CURLSH* share = nullptr;  // none: the connection stays with the sender
};

class RequestCourse {
 public:
  RequestCourse(const Request& request, CourseSettings settings);
  RequestCourse(const RequestCourse&) = delete;
  RequestCourse& operator=(const RequestCourse&) = delete;

  // Parses and checks the request's URL; an error of kind `InvalidRequest` when it is refused.
  Status begin();

  // The options of the next exchange; a `Timeout` error when the request's time limit has
  // already passed. Logs the sending.
  Result<ExchangeOptions> next_exchange();

  // What the next exchange sends.
  Method method() const { return method_; }
  const CURLU* url() const { return url_.get(); }
  const Headers& headers() const { return headers_; }
  const Body& body() const { return *body_; }

  // Takes the outcome of the exchange just made: the final response, a failure, or nothing when
  // the course goes on to a redirect's target (then `next_exchange` again).
  Result<std::optional<Response>> take(Result<ExchangeAnswer> exchanged);

 private:
  using Clock = std::chrono::steady_clock;

  const Request& request_;
  CourseSettings settings_;
  std::optional<Clock::time_point> deadline_;
  UrlPtr url_;
  Method method_;
  Headers headers_;
  const Body* body_;
  UrlOrigin first_origin_;
  bool sensitive_dropped_ = false;
  int redirects_ = 0;
  std::string shown_;  // the current URL as logged
};

}  // namespace kestro::api::http::detail
