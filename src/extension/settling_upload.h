// A new file whose upload has just ended keeps its temporary identifier until the sync takes
// the service's item in, by its place and name (the upload switches it itself only when changes
// of it already waited). A rename, move, deletion or edit arriving in between would move the
// row from that place, or queue a change for an identifier nothing resolves any more: it waits
// for the sync instead, a moment at most, and then finds the temporary item gone (the system
// asks again under the service's identifier) or, when the sync is late, goes on as before.
#pragma once

#include <chrono>
#include <string_view>

#include "db/sqlite/connection.h"

namespace kestro::extension {

inline constexpr std::chrono::milliseconds kSettlingUploadWait{5000};

// Waits while `file_id` names a non-empty temporary file row of the workspace (`workspace`) or
// share whose every creation job has completed, for at most `limit`. The caller loads the row
// afterwards as it would have.
void wait_for_settling_upload(db::Connection& connection, bool workspace,
                              std::string_view file_id,
                              std::chrono::milliseconds limit = kSettlingUploadWait);

}  // namespace kestro::extension
