/*
 * Wraps a ready HTTP client with the endpoint and limits, passing a set-up failure on to the
 * caller, and joins paths to the base.
 */
#include "kestro/api/api_client.h"

namespace kestro::api {

ApiClient::ApiClient(http::Client http, std::string base_url, RequestLimits limits)
    : http_(std::move(http)), base_url_(std::move(base_url)), limits_(limits) {}

Result<ApiClient> ApiClient::create(std::string base_url, http::ClientOptions options,
                                    RequestLimits limits) {
  KESTRO_ASSIGN_OR_RETURN(http::Client http, http::Client::create(std::move(options)));
  return ApiClient(std::move(http), std::move(base_url), limits);
}

std::string ApiClient::url_for(std::string_view path) const {
  std::string url = base_url_;
  while (!url.empty() && url.back() == '/') url.pop_back();
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  url += '/';
  url += path;
  return url;
}

}  // namespace kestro::api
