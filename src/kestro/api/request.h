// Building the requests of the service's REST API.
//
// Every builder forms the URL from the API base and a path ("v1.0/workspaces/all"), logs the
// TRACE event "Making API Call" (fields `to`, the whole URL, and `request_type`, the method)
// and returns a plain `http::Request`; nothing is sent. A bad URL or header value is reported
// when the request is sent. Requests built here abort when no byte moves for 120 s
// (`kStallTimeout`) and carry the client's `RequestLimits` (an overall time limit and a most
// answer size); a caller with a limit of its own replaces them.
//
// Identifiers that go into a path or a query are encoded as one segment or value
// (`path_segment`, `http::with_query`), so no outside value can change what a request
// addresses.
//
// Pure functions apart from the log event; any thread.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "core/error/error.h"
#include "kestro/api/api_client.h"
#include "kestro/api/http/request.h"

namespace kestro::api {

inline constexpr std::string_view kRequestTarget = "kestro_desktop_lib::kestro::api::request";

// A connection that stalls without failing is ended after this long without a moving byte.
inline constexpr std::chrono::seconds kStallTimeout{120};

// Form members passed as a map; they go out in the map's order, which the service ignores.
using FormMap = std::map<std::string, std::string>;

http::Request build_api_request(const ApiClient& client, http::Method method,
                                std::string_view path);
// GET with "accept: application/json".
http::Request get_json_request(const ApiClient& client, std::string_view path);
// POST with "accept: application/json" and the form URL-encoded (content type
// "application/x-www-form-urlencoded").
http::Request post_form_request(const ApiClient& client, std::string_view path,
                                const FormMap& form);
// The same with the members in the given order (calls whose Parts fix the order).
http::Request post_ordered_form_request(const ApiClient& client, std::string_view path,
                                        http::FormFields form);
// POST of the single member `name`.
http::Request post_name_form_request(const ApiClient& client, std::string_view path,
                                     std::string_view name);
// DELETE with "accept: application/json".
http::Request delete_json_request(const ApiClient& client, std::string_view path);

// Adds "authorization: Bearer <token>", marked sensitive: no rendering of the request shows
// it and the client never carries it to another origin.
http::Request& with_bearer_auth(http::Request& request, std::string_view access_token);
http::Request with_bearer_auth(http::Request&& request, std::string_view access_token);

// A request of `method` for a full URL without headers and without the "Making API Call"
// event (the ping, the events search, the activity poll and the acknowledgement), with the
// same limits.
http::Request client_request(const ApiClient& client, http::Method method, std::string url);

// An identifier as one path segment: percent-encoded (so "/" or "?" stay inside it); an empty
// identifier, "." and ".." are refused because they would change the path.
Result<std::string> path_segment(std::string_view identifier);

}  // namespace kestro::api
