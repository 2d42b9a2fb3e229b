// Values that several table families bind the same way.
#pragma once

#include <string>
#include <string_view>

namespace kestro::db {

// The membership status of the containers the signed-in user belongs to.
inline constexpr std::string_view kJoinedStatus = "joined";

// Matches rows under a temporary identifier ("temp_" and a UUID). Under SQLite's LIKE the "_"
// matches any one character and ASCII letters match in any case, so this is wider than the
// prefix; callers that need the exact prefix check it themselves.
inline constexpr std::string_view kTempIdPattern = "temp_%";

// The "%text%" pattern of a LIKE that looks for `text` anywhere in a column.
std::string contains_pattern(std::string_view text);

}  // namespace kestro::db
