// The service's API endpoint together with the one HTTP client of the process.
//
// `ApiClient` is a handle: copies share the HTTP client's connection cache, so connections to
// the service are pooled and reused across every call. The application creates it once at
// start-up and passes it on; every API call takes it. Usable from any thread at the same time.
//
// Every request built for the client (request.h) carries its `RequestLimits`: an overall time
// limit and a most size of the answer kept in memory, beside the 120 s stall limit, so that a
// service that drips or floods an answer ends that one request with an error instead of
// holding its caller or the process's memory. A request with a limit of its own (the activity
// poll's, a download streamed to disk) replaces them. Creation fails only when the HTTP client
// cannot be set up.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error/error.h"
#include "kestro/api/http/client.h"

namespace kestro::api {

struct RequestLimits {
  // The whole exchange, redirects included: one folder whose listing trickles holds its
  // container's sync no longer than this.
  std::chrono::milliseconds time_limit{std::chrono::minutes(3)};
  // The same for a request that sends a chunk of a file (4 MiB), which a slow link takes a
  // while to carry.
  std::chrono::milliseconds upload_time_limit{std::chrono::minutes(15)};
  // The decoded body of one answer; the largest listing page the service sends is a few MB.
  std::uint64_t max_answer_bytes = 32ULL * 1024 * 1024;
};

class ApiClient {
 public:
  // `base_url` is the API endpoint ("https://api.example/" or without the final "/").
  ApiClient(http::Client http, std::string base_url, RequestLimits limits = {});
  static Result<ApiClient> create(std::string base_url, http::ClientOptions options = {},
                                  RequestLimits limits = {});

  const http::Client& http() const { return http_; }
  const std::string& base_url() const { return base_url_; }
  const RequestLimits& limits() const { return limits_; }

  // The base, one "/" and `path` ("v1.0/workspaces/all"); a "/" at the end of the base or the
  // start of the path is not doubled.
  std::string url_for(std::string_view path) const;

 private:
  http::Client http_;
  std::string base_url_;
  RequestLimits limits_;
};

}  // namespace kestro::api
