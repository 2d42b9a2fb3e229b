// The upload-session calls: open a session for a new file or for a new version of an existing
// one, send one chunk, complete the session, and read a session back.
//
//   POST "v1.0/upload"                                form: action, size, name, hash,
//                                                     hash_algo, instance_id, folder_id|file_id
//   POST "v1.0/upload/{upload_session_id}/chunk/"     multipart: size, hash, hash_algo, order,
//                                                     chunk (file name "chunk",
//                                                     application/octet-stream)
//   POST "v1.0/upload/{upload_session_id}/complete/"  no body
//   GET  "v1.0/upload/{upload_session_id}/details/"
//
// Every call carries the bearer token and runs in an INFO span named after it. The session id
// goes into the path as one encoded segment; an empty one is refused before anything is sent.
// No log record carries a chunk's bytes.
//
// Failures (general errors):
//   - an error answer: WARN with the call's message ("Failed to upload chunk", ...) and the
//     fields `error_code` and `error_text`, then an error carrying the `KestroApiError` (the
//     service's error, 10507 for a session that is no longer valid, and the HTTP status);
//   - anything else as the send routine reported it, the HTTP client's error kept as its cause.
//
// Blocks until the answer is read or `cancel` is cancelled; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error/error.h"
#include "core/runtime/cancellation_token.h"
#include "kestro/api/api_client.h"
#include "kestro/api/upload/upload_session.h"

namespace kestro::api {

inline constexpr std::string_view kUploadCreateTarget =
    "kestro_desktop_lib::kestro::api::upload::create";
inline constexpr std::string_view kUploadTarget = "kestro_desktop_lib::kestro::api::upload";
inline constexpr std::string_view kUploadStatusTarget =
    "kestro_desktop_lib::kestro::api::upload::status";

inline constexpr std::string_view kUploadPath = "v1.0/upload";
// Every chunk but the last of a file has this many bytes.
inline constexpr std::uint64_t kUploadChunkSize = 4194304;
inline constexpr std::string_view kUploadHashAlgo = "sha256";

// A session for a new file `name` in the folder `folder_id` of the workspace or share
// `instance_id`; `hash` is the whole file's SHA-256 in lowercase hex.
Result<CreateUploadResponse> create_upload_with_destination(
    const ApiClient& client, std::string_view access_token, std::uint64_t size,
    std::string_view name, std::string_view hash, std::string_view hash_algo,
    std::string_view instance_id, std::string_view folder_id,
    const runtime::CancellationToken& cancel = {});

// A session that replaces the content of the file `file_id`.
Result<CreateUploadResponse> create_upload_update(const ApiClient& client,
                                                  std::string_view access_token, std::uint64_t size,
                                                  std::string_view name, std::string_view hash,
                                                  std::string_view hash_algo,
                                                  std::string_view instance_id,
                                                  std::string_view file_id,
                                                  const runtime::CancellationToken& cancel = {});

// Sends chunk number `order` (from 1) of the session; `size` and `hash` describe `chunk`'s
// bytes, which are moved into the request and sent from memory. An `order` below 1 is refused.
Status upload_chunk(const ApiClient& client, std::string_view access_token,
                    std::string_view upload_session_id, std::uint64_t size, std::string_view hash,
                    std::string_view hash_algo, std::int32_t order, std::string chunk,
                    const runtime::CancellationToken& cancel = {});

Status upload_complete(const ApiClient& client, std::string_view access_token,
                       std::string_view upload_session_id,
                       const runtime::CancellationToken& cancel = {});

Result<UploadStatusResponse> upload_status(const ApiClient& client, std::string_view access_token,
                                           std::string_view upload_session_id,
                                           const runtime::CancellationToken& cancel = {});

}  // namespace kestro::api
