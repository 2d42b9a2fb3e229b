// Upload-session routes of the fake service, over the account's uploads and nodes:
// "v1.0/upload" (open a session: action "create" with folder_id, or "update" with file_id),
// "v1.0/upload/{session_id}/chunk/" (multipart size, hash, hash_algo, order, chunk; the size
// and SHA-256 must match the bytes), "v1.0/upload/{session_id}/complete/" (every chunk from 1
// on present and the whole file matching the declared size and hash; the file then appears in
// the tree, or replaces the content of the updated file, and the container's activity poll
// reports storage activity, as the service's does for every client) and
// "v1.0/upload/{session_id}/details/".
// The bearer token is required (401 with code 10008 otherwise).
//
// An unknown, completed or expired session is code 10507 (HTTP 404); a malformed request or a
// chunk that does not match its description 1605 (HTTP 400); a name already taken 1658 (at
// completion with HTTP 409, or already when the session is opened with the status the account's
// `upload_name_taken_status` names).
#pragma once

#include <cstdint>

#include "support/fake_kestro/fake_kestro.h"

namespace kestro::testing {

inline constexpr std::int64_t kFakeCodeUploadSessionInvalid = 10507;

void install_upload_routes(FakeKestro& fake);

}  // namespace kestro::testing
