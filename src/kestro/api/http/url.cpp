/*
 * Parses URLs with libcurl and answers what the client needs to know about them: origin,
 * permission to connect, and a form fit for display. The public functions take text, parse it into
 * a handle and pass that to their counterparts in detail, which work on handles alone. Policy
 * checks go through origin_of, so they compare lower-case schemes and hosts. Parsing and resolving
 * do not apply the policy; that takes a separate call to check_policy.
 */
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "kestro/api/http/url_handle.h"

namespace kestro::api::http {

namespace {

std::string to_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// One part of a parsed URL, or "" when it is absent.
std::string url_part(const CURLU* url, CURLUPart what, unsigned flags = 0) {
  char* out = nullptr;
  // The getter takes a non-const handle but does not change it.
  CURLUcode rc = curl_url_get(const_cast<CURLU*>(url), what, &out, flags);
  // A failed lookup and an absent part both become "". The text is copied first because libcurl
  // owns the buffer freed below; curl_free accepts null.
  std::string text = (rc == CURLUE_OK && out != nullptr) ? std::string(out) : std::string();
  curl_free(out);
  return text;
}

}  // namespace

bool is_loopback_host(std::string_view host_in) {
  std::string host = to_lower(std::string(host_in));
  if (host == "localhost") return true;
  // Only a bracketed host is tried as IPv6, so a bare "::1" falls through to the IPv4 parse and is
  // refused. The size test also keeps front() and back() off an empty string.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // An IPv4 loopback address written as IPv4-mapped IPv6 (::ffff:127.x.y.z).
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  in_addr v4{};
  // inet_pton accepts only the dotted-quad form; other spellings are normalised by the URL
  // parser before they get here, and anything it leaves unusual is refused.
  if (inet_pton(AF_INET, host.c_str(), &v4) != 1) return false;
  return (ntohl(v4.s_addr) >> 24) == 127;
}

Result<UrlOrigin> url_origin(std::string_view url) {
  KESTRO_ASSIGN_OR_RETURN(auto handle, detail::parse_url(url));
  return detail::origin_of(handle.get());
}

Status check_url_policy(std::string_view url) {
  KESTRO_ASSIGN_OR_RETURN(auto handle, detail::parse_url(url));
  return detail::check_policy(handle.get());
}

std::string url_for_display(std::string_view url) {
  auto handle = detail::parse_url(url);
  // The raw text is not echoed, since it could hold credentials that cannot be located without a
  // parse.
  if (!handle) return "<invalid url>";
  return detail::display_text(handle->get());
}

namespace detail {

Result<UrlPtr> parse_url(std::string_view url) {
  // c_str() below would end at the first NUL, so a shorter URL than the one given would be parsed.
  if (url.find('\0') != std::string_view::npos) return fail("invalid URL: it contains a NUL byte");
  if (!ensure_curl_initialized()) return fail("invalid URL: libcurl could not be initialised");
  UrlPtr handle(curl_url());
  if (!handle) return fail("invalid URL: out of memory");
  std::string text(url);
  CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_URLENCODE);
  if (rc != CURLUE_OK) return fail(fmt::format("invalid URL: {}", curl_url_strerror(rc)));
  return handle;
}

Result<UrlPtr> resolve_url(const CURLU* base, std::string_view location) {
  if (location.find('\0') != std::string_view::npos) {
    return fail("invalid redirect location: it contains a NUL byte");
  }
  UrlPtr handle(curl_url_dup(const_cast<CURLU*>(base)));
  if (!handle) return fail("invalid redirect location: out of memory");
  std::string text(location);
  CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_URLENCODE);
  if (rc != CURLUE_OK) {
    return fail(fmt::format("invalid redirect location: {}", curl_url_strerror(rc)));
  }
  return handle;
}

std::string url_text(const CURLU* url) { return url_part(url, CURLUPART_URL); }

UrlOrigin origin_of(const CURLU* url) {
  UrlOrigin origin;
  origin.scheme = to_lower(url_part(url, CURLUPART_SCHEME));
  origin.host = to_lower(url_part(url, CURLUPART_HOST));
  std::string port = url_part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  origin.port = port.empty() ? 0 : std::atoi(port.c_str());
  return origin;
}

Status check_policy(const CURLU* url) {
  UrlOrigin origin = origin_of(url);
  if (origin.scheme == "https") return ok();
  if (origin.scheme == "http") {
    if (is_loopback_host(origin.host)) return ok();
    return fail(fmt::format(
        "plain http is refused for host {}: only loopback hosts may be reached without TLS",
        origin.host));
  }
  return fail(fmt::format("URL scheme \"{}\" is not supported (only https, and http to loopback)",
                          origin.scheme));
}

std::string display_text(const CURLU* url) {
  std::string out = url_part(url, CURLUPART_SCHEME);
  out += "://";
  out += url_part(url, CURLUPART_HOST);
  std::string port = url_part(url, CURLUPART_PORT);
  if (!port.empty()) {
    out += ':';
    out += port;
  }
  out += url_part(url, CURLUPART_PATH);
  return out;
}

}  // namespace detail

}  // namespace kestro::api::http
