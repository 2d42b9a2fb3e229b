// The service's API endpoint together with the one HTTP client of the process.
//
// `ApiClient` is a handle: copies share the HTTP client's connection cache, so connections to
// the service are pooled and reused across every call. The application creates it once at
// start-up and passes it on; every API call takes it. Usable from any thread at the same time.
//
// The client keeps the HTTP client's defaults (a 30 s connect limit, no overall limit); a
// request that needs a limit sets its own. Creation fails only when the HTTP client cannot be
// set up.
#pragma once

#include <string>
#include <string_view>

#include "core/error/error.h"
#include "kestro/api/http/client.h"

namespace kestro::api {

class ApiClient {
 public:
  // `base_url` is the API endpoint ("https://api.example/" or without the final "/").
  ApiClient(http::Client http, std::string base_url);
  static Result<ApiClient> create(std::string base_url, http::ClientOptions options = {});

  const http::Client& http() const { return http_; }
  const std::string& base_url() const { return base_url_; }

  // The base, one "/" and `path` ("v1.0/workspaces/all"); a "/" at the end of the base or the
  // start of the path is not doubled.
  std::string url_for(std::string_view path) const;

 private:
  http::Client http_;
  std::string base_url_;
};

}  // namespace kestro::api
