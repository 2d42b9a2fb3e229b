// Parsed URLs as libcurl handles, internal to the HTTP client. The client parses a URL once,
// checks it, and hands the same handle to the transfer (CURLOPT_CURLU).
#pragma once

#include <string>
#include <string_view>

#include "core/error/error.h"
#include "kestro/api/http/curl_handles.h"
#include "kestro/api/http/url.h"

namespace kestro::api::http::detail {

// Parses an absolute URL. Characters a URL may not hold (blanks, non-ASCII bytes) are
// percent-encoded; existing escapes stay. Errors name the parser's reason.
Result<UrlPtr> parse_url(std::string_view url);

// Resolves a redirect target (absolute or relative) against `base`.
Result<UrlPtr> resolve_url(const CURLU* base, std::string_view location);

// The whole URL as text.
std::string url_text(const CURLU* url);

UrlOrigin origin_of(const CURLU* url);

// https anywhere, http only to loopback hosts, nothing else.
Status check_policy(const CURLU* url);

// Scheme, host, port and path only (see url_for_display).
std::string display_text(const CURLU* url);

}  // namespace kestro::api::http::detail
