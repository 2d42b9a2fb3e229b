/*
 * Builds the HTTP requests that the API calls send; nothing is sent here. The JSON and form
 * builders all go through `build_api_request`, which resolves the path against the client and sets
 * the limits, and then add their headers and body. The bearer token is put on afterwards as a
 * separate step, so a request without it goes out unauthenticated.
 */
#include "kestro/api/request.h"

#include <fmt/format.h>

#include "core/log/log.h"
#include "kestro/api/http/form_encoding.h"

namespace kestro::api {
namespace {

// Shared by both base builders, so each request made here starts with a stall timeout, a total
// time limit and a body size cap. A caller may still override them on the returned request, as the
// ping does with its own limit.
void apply_limits(const ApiClient& client, http::Request& request) {
  request.stall_timeout = kStallTimeout;
  request.timeout = client.limits().time_limit;
  request.max_body_bytes = client.limits().max_answer_bytes;
}

}  // namespace

http::Request build_api_request(const ApiClient& client, http::Method method,
                                std::string_view path) {
  http::Request request(method, client.url_for(path));
  apply_limits(client, request);
  KESTRO_LOG_TRACE(kRequestTarget, "Making API Call", log::field("to", request.url),
                   log::field("request_type", http::method_name(method)));
  return request;
}

http::Request get_json_request(const ApiClient& client, std::string_view path) {
  http::Request request = build_api_request(client, http::Method::Get, path);
  request.headers.set("accept", "application/json");
  return request;
}

http::Request post_ordered_form_request(const ApiClient& client, std::string_view path,
                                        http::FormFields form) {
  http::Request request = build_api_request(client, http::Method::Post, path);
  request.headers.set("accept", "application/json");
  request.headers.set("content-type", "application/x-www-form-urlencoded");
  request.body = http::FormBody{std::move(form)};
  return request;
}

// The fields go out in the map's iteration order. A call that needs a fixed order uses
// `post_ordered_form_request` directly.
http::Request post_form_request(const ApiClient& client, std::string_view path,
                                const FormMap& form) {
  http::FormFields fields(form.begin(), form.end());
  return post_ordered_form_request(client, path, std::move(fields));
}

http::Request post_name_form_request(const ApiClient& client, std::string_view path,
                                     std::string_view name) {
  return post_ordered_form_request(client, path, {{"name", std::string(name)}});
}

http::Request delete_json_request(const ApiClient& client, std::string_view path) {
  http::Request request = build_api_request(client, http::Method::Delete, path);
  request.headers.set("accept", "application/json");
  return request;
}

http::Request& with_bearer_auth(http::Request& request, std::string_view access_token) {
  // The old header is removed first, so a second call replaces the token and does not leave two
  // authorization headers.
  request.headers.remove("authorization");
  request.headers.add_sensitive("authorization", fmt::format("Bearer {}", access_token));
  return request;
}

// Takes a temporary straight from a builder and returns by value, so no reference to the dead
// temporary is left. Inside, the named `request` is an lvalue, so the call picks the overload
// above and does not recurse.
http::Request with_bearer_auth(http::Request&& request, std::string_view access_token) {
  with_bearer_auth(request, access_token);
  return std::move(request);
}

// Takes a whole URL, not a path, and sets no headers.
http::Request client_request(const ApiClient& client, http::Method method, std::string url) {
  http::Request request(method, std::move(url));
  apply_limits(client, request);
  return request;
}

Result<std::string> path_segment(std::string_view identifier) {
  if (identifier.empty()) return fail("An empty identifier cannot be a path segment");
  // Encoding cannot protect these two, because dots are left as they are in a URL. Normalising
  // would turn "v1.0/org/../billing" into "v1.0/billing", a different endpoint.
  if (identifier == "." || identifier == "..") {
    return fail(fmt::format("The identifier \"{}\" cannot be a path segment", identifier));
  }
  return http::encode_path_segment(identifier);
}

}  // namespace kestro::api
