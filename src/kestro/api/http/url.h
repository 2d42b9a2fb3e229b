// URL checks of the HTTP client, on libcurl's own URL parser (the transfer uses the same
// parsed handle, so what is checked here is what gets connected to).
//
// Policy: https to any host; plain http only to loopback hosts (127.0.0.0/8, ::1, "localhost");
// every other scheme is refused. Pure functions, usable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error/error.h"

namespace kestro::api::http {

// The parts of an absolute URL the client decides on.
struct UrlOrigin {
  std::string scheme;  // lower case
  std::string host;    // lower case; IPv6 addresses in brackets ("[::1]")
  int port = 0;        // the scheme's default port when the URL names none

  friend bool operator==(const UrlOrigin&, const UrlOrigin&) = default;
};

// Whether a host (as written in a URL, brackets allowed) is a loopback address or "localhost".
bool is_loopback_host(std::string_view host);

// The origin of `url`, or an error when it is not an absolute URL.
Result<UrlOrigin> url_origin(std::string_view url);

// Checks `url` against the policy above. The error says why it is refused.
Status check_url_policy(std::string_view url);

// `url` reduced to what may appear in logs and error texts: scheme, host, port and path,
// without user name, password, query or fragment. Text that does not parse as a URL is
// returned as "<invalid url>".
std::string url_for_display(std::string_view url);

}  // namespace kestro::api::http
