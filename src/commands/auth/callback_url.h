// Reading the sign-in callback ("kestro://callback?code=...&state=..."): the text must be an
// absolute URL (a scheme of a letter followed by letters, digits, "+", "-" or "."; then ":"),
// and its query is read as form-encoded pairs ("+" is a blank, "%XX" a byte; a malformed
// escape stays as written). The fragment is not part of the query.
//
// Errors name what is wrong, for "Failed to parse callback URL: {}". Pure functions; any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error/error.h"

namespace kestro::commands {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

Result<QueryPairs> parse_callback_query(std::string_view url);

// The value of the first pair named `name`, or none.
std::optional<std::string> first_query_value(const QueryPairs& pairs, std::string_view name);

}  // namespace kestro::commands
