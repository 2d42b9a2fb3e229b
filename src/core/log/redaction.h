// The log's rules for secrets, in one place: what the service API client applies to the
// answers and URLs it logs, and what the crash reporter applies to log lines it attaches to a
// report (so that a line written before a rule existed, or by a careless caller, still does not
// carry a secret out of the machine).
//
//   - JSON members named "password", "access_token" or "refresh_token" (at any depth) have their
//     value replaced by "[redacted]";
//   - in a URL, the values of the query members "state" and "code" (the OAuth state nonce and
//     authorization code) are replaced by "[redacted]";
//   - in a free text (a log line's message or field value), the same query members, and the
//     secret member names used as query or form members ("refresh_token=..."), have their
//     values replaced up to the next "&", "#", quote or white space, and a bearer credential
//     ("Bearer <token>") keeps only the word "Bearer".
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/json/value.h"

namespace kestro::log {

bool is_secret_member_name(std::string_view key);
bool is_secret_query_name(std::string_view name);

// Replaces the value of every secret member, at any depth; true when one was found.
bool redact_secret_members(json::Value& value);

// The URL with the values of its "state" and "code" query members redacted.
std::string redact_url_query(std::string_view url);

// The text rules above.
std::string redact_text(std::string_view text);

// One written log line: a JSON line has its secret members redacted and every text value in it
// passed through `redact_text` (and through the member rule when the text is itself a JSON
// document, such as a logged answer); any other line is passed through `redact_text`.
std::string redact_log_line(std::string_view line);

}  // namespace kestro::log
