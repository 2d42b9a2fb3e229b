/*
 * Decides whether the URL or store path of a call is covered by the scope entries gathered in its
 * CommandAccess. The three public checks differ in how one entry is compared with the argument,
 * and all pass that comparison to allowed_by, which runs it over the allow list and then the deny
 * list. For HTTP the URL is split once into origin and path, while the entries are parsed anew on
 * each check, so no state is kept between calls.
 */
#include "config/capability_scopes.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "config/glob_pattern.h"
#include "kestro/api/http/url.h"

namespace kestro::config {
namespace {

std::string scope_refusal(std::string_view url) {
  return fmt::format("url not allowed on the configured scope: {}", url);
}

// Points into `entry`, so the result must not outlive it. A missing key and a value that is not a
// string both give null, which the callers treat as an entry that matches nothing.
const std::string* member_text(const json::Value& entry, std::string_view key) {
  const json::Value* value = entry.find(key);
  return value != nullptr && value->is_string() ? &value->as_string() : nullptr;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

int default_port(std::string_view scheme) {
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  return 0;
}

// The path of an absolute URL ("/" when it has none), without query or fragment.
std::string url_path(std::string_view url) {
  const std::size_t authority = url.find("://");
  if (authority == std::string_view::npos) return "/";
  const std::size_t slash = url.find_first_of("/?#", authority + 3);
  if (slash == std::string_view::npos || url[slash] != '/') return "/";
  const std::size_t end = url.find_first_of("?#", slash);
  // Without a query or fragment `end` is npos; the count is then larger than what remains and
  // substr stops at the end of the URL.
  return std::string(url.substr(slash, end - slash));
}

// An HTTP scope entry: "<scheme>://<host or *.host>[:port][path glob]".
struct UrlPattern {
  std::string scheme;
  std::string host;
  bool subdomains = false;
  int port = 0;
  std::optional<GlobPattern> path;
};

std::optional<UrlPattern> parse_url_pattern(std::string_view text) {
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  UrlPattern p;
  p.scheme = lower(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) {
    auto path = GlobPattern::parse(rest.substr(slash));
    if (!path) return std::nullopt;
    p.path = std::move(*path);
  }
  p.port = default_port(p.scheme);
  if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    // The whole text after the colon must be a number, so "host:" and "host:80x" reject the entry.
    // Without a colon the scheme's default port set above stays.
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p.port);
    if (ec != std::errc() || end != port.data() + port.size()) return std::nullopt;
    authority = authority.substr(0, colon);
  }
  if (authority.starts_with("*.")) {
    p.subdomains = true;
    authority.remove_prefix(2);
  }
  // A wildcard is accepted just as the leading "*." label, stripped by now; "a.*.io" or a bare "*"
  // is no valid entry.
  if (authority.empty() || authority.find('*') != std::string_view::npos) return std::nullopt;
  p.host = lower(authority);
  return p;
}

bool matches_url_pattern(const json::Value& entry, const api::http::UrlOrigin& origin,
                         const std::string& path) {
  const std::string* text = member_text(entry, "url");
  if (text == nullptr) return false;
  const std::optional<UrlPattern> p = parse_url_pattern(*text);
  if (!p || p->scheme != origin.scheme || p->port != origin.port) return false;
  // The added dot keeps "notkestro.io" from matching "*.kestro.io", and the length test demands
  // something before that dot: "a.kestro.io" (11 characters) exceeds 9 + 1, ".kestro.io" (10) does
  // not. The bare host fails too and needs its own entry.
  const bool host_ok = p->subdomains ? origin.host.size() > p->host.size() + 1 &&
                                           origin.host.ends_with("." + p->host)
                                     : origin.host == p->host;
  return host_ok && (!p->path || p->path->matches(path));
}

bool matches_url_glob(const json::Value& entry, std::string_view url) {
  const std::string* text = member_text(entry, "url");
  if (text == nullptr) return false;
  auto pattern = GlobPattern::parse(*text);
  return pattern && pattern->matches(url);
}

// An empty allow list refuses everything, since any_of over nothing is false. A deny match wins
// over any number of allow matches.
template <class Match>
bool allowed_by(const CommandAccess& access, Match&& match) {
  return std::any_of(access.allow.begin(), access.allow.end(), match) &&
         std::none_of(access.deny.begin(), access.deny.end(), match);
}

}  // namespace

Status check_http_url(const CommandAccess& access, std::string_view url) {
  auto origin = api::http::url_origin(url);
  if (!origin) return fail(scope_refusal(url));
  const std::string path = url_path(url);
  if (!allowed_by(access,
                  [&](const json::Value& e) { return matches_url_pattern(e, *origin, path); })) {
    return fail(scope_refusal(url));
  }
  return ok();
}

Status check_opener_url(const CommandAccess& access, std::string_view url) {
  if (!allowed_by(access, [&](const json::Value& e) { return matches_url_glob(e, url); })) {
    return fail(scope_refusal(url));
  }
  return ok();
}

Status check_store_path(const CommandAccess& access, std::string_view path) {
  // Compares byte for byte with no path normalisation, so "./settings.json" does not match an
  // entry "settings.json".
  const auto same_path = [&](const json::Value& e) {
    const std::string* allowed = member_text(e, "path");
    return allowed != nullptr && *allowed == path;
  };
  if (!allowed_by(access, same_path)) return fail(not_allowed_by_acl(access.key));
  return ok();
}

}  // namespace kestro::config
