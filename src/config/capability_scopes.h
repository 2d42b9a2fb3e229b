// The argument checks of the plugins whose commands carry scopes, against the entries of an
// allowed call (CapabilityTable::authorize). An argument must match an allow entry and no deny
// entry.
//
// - HTTP bridge ({"url": "https://*.kestro.io"}): the URL's scheme must equal the entry's, its
//   host must equal the entry's host or, for "*.host", be a subdomain of it; its port must be
//   the entry's (the scheme's default when the entry names none); an entry with a path matches
//   the URL's path as a glob pattern, one without matches every path. Refusal text:
//   "url not allowed on the configured scope: <url>".
// - Opener ({"url": "https://*"}): the whole URL against the entry as a glob pattern; refused
//   with the same text.
// - Key-value store ({"path": "settings.json"}): the store file the call names must equal an
//   entry; refused with the ACL text of the call ("Command plugin:store|load not allowed by
//   ACL").
//
// Pure functions, any thread.
#pragma once

#include <string_view>

#include "config/capability_table.h"
#include "core/error/error.h"

namespace kestro::config {

Status check_http_url(const CommandAccess& access, std::string_view url);
Status check_opener_url(const CommandAccess& access, std::string_view url);
Status check_store_path(const CommandAccess& access, std::string_view path);

}  // namespace kestro::config
