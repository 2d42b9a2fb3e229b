// Values that several table families bind the same way.
//
// Stored times are UTC text in one of two forms, and a time compared with a column is bound in the
// form of that column, since SQL compares them as text and text order is time order only within
// one form:
// - the offset form, RFC 3339 with "+00:00" and 0, 3, 6 or 9 fraction digits, the fewest that hold
//   the value ("2026-04-02T09:15:07.123+00:00"): the `refreshed` stamps of the mirrored tables
//   and their sweep cutoffs, and the job times `created_at` and `updated_at`;
// - the Z form, six fraction digits and "Z" ("2026-04-02T09:15:07.123000Z"):
//   `last_sync_activity` and the times of the activity events and the transfer history.
//
// Pure values and functions: any thread, never failing.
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
// The temporary ids as a range of the key column: from "temp_" up to, not including, "temp`"
// ("`" is the character after "_"), which is every text that begins with "temp_".
inline constexpr std::string_view kTempIdPrefix = "temp_";
inline constexpr std::string_view kTempIdPrefixEnd = "temp`";

// The "%text%" pattern of a LIKE that looks for `text` anywhere in a column.
std::string contains_pattern(std::string_view text);

}  // namespace kestro::db
