// The text form of a list of identifiers or names in log fields: each quoted with backslash
// escapes, between square brackets, separated by ", " (`["ws-1", "ws-2"]`, `[]`).
//
// Pure function; any thread.
#pragma once

#include <span>
#include <string>

namespace kestro::sync {

std::string quoted_list(std::span<const std::string> texts);

}  // namespace kestro::sync
