/*
 * Builds and sends the requests of an upload session, from opening it to reading it back. The two
 * public opening calls share one helper and differ in the action and the last form member; the
 * other three first turn the session id into a path and return early when that fails. Each answer
 * then goes through one finishing step, which logs an error answer and converts the outcome to a
 * general result. No state is held here between calls: the caller carries the session id from the
 * opening answer to the later calls.
 */
#include "kestro/api/upload/upload_calls.h"

#include <fmt/format.h>

#include <utility>

#include "core/log/log.h"
#include "kestro/api/error.h"
#include "kestro/api/http/request.h"
#include "kestro/api/request.h"
#include "kestro/api/response.h"

namespace kestro::api {
namespace {

// An error answer becomes a general error carrying the `KestroApiError`, after the warning.
template <class T>
Result<T> finish(ApiOutcome<T>&& outcome, std::string_view target, std::string_view warning) {
  // Failures other than an error answer get no record here and go straight to the conversion
  // below.
  if (outcome.is_api_failure()) {
    // The reference points into `outcome`, so the record has to be written before the move below;
    // afterwards the code and text could already be gone.
    const ApiError& error = outcome.api_failure().error;
    KESTRO_LOG(log::Level::Warn, target, warning, log::field("error_code", error.code),
               log::field("error_text", error.text));
  }
  return std::move(outcome).into_result();
}

// Lets calls without a result value share the logging and conversion of `finish`: on success the
// empty `Nothing` is mapped away, and an error passes through the map unchanged.
Status finish_command(ApiOutcome<Nothing>&& outcome, std::string_view target,
                      std::string_view warning) {
  return finish(std::move(outcome), target, warning).map([](Nothing) {});
}

// "v1.0/upload/{id}/{action}/".
Result<std::string> session_path(std::string_view upload_session_id, std::string_view action) {
  KESTRO_ASSIGN_OR_RETURN(const std::string id, path_segment(upload_session_id));
  // Unlike the id, `action` is inserted without encoding, so it must be a plain literal as in the
  // calls below. Id "abc" with "chunk" gives "v1.0/upload/abc/chunk/".
  return fmt::format("{}/{}/{}/", kUploadPath, id, action);
}

// Both opening calls: the same form but for the action and the last member.
Result<CreateUploadResponse> create_upload(const ApiClient& client, std::string_view access_token,
                                           std::string_view span_name, std::string_view action,
                                           std::uint64_t size, std::string_view name,
                                           std::string_view hash, std::string_view hash_algo,
                                           std::string_view instance_id, std::string_view last_name,
                                           std::string_view last_value,
                                           const runtime::CancellationToken& cancel) {
  // The last field is named at run time, so the span shows `folder_id` for a new file and
  // `file_id` for a new version. The token is not among the fields.
  log::Span span(
      log::Level::Info, kUploadCreateTarget, span_name,
      {log::field("endpoint", kUploadPath), log::field("size", size), log::field("name", name),
       log::field("hash", hash), log::field("hash_algo", hash_algo),
       log::field("instance_id", instance_id), log::field(std::string(last_name), last_value)});
  // The members go out in the order listed, with `size` as decimal text. `last_name` becomes a
  // key, so a form holds either `folder_id` or `file_id`, not both.
  http::FormFields form = {
      {"action", std::string(action)},
      {"size", std::to_string(size)},
      {"name", std::string(name)},
      {"hash", std::string(hash)},
      {"hash_algo", std::string(hash_algo)},
      {"instance_id", std::string(instance_id)},
      {std::string(last_name), std::string(last_value)},
  };
  http::Request request = with_bearer_auth(
      post_ordered_form_request(client, kUploadPath, std::move(form)), access_token);
  return finish(send_api_request<CreateUploadResponse>(client, request, cancel),
                kUploadCreateTarget, "Failed to create upload");
}

}  // namespace

Result<CreateUploadResponse> create_upload_with_destination(
    const ApiClient& client, std::string_view access_token, std::uint64_t size,
    std::string_view name, std::string_view hash, std::string_view hash_algo,
    std::string_view instance_id, std::string_view folder_id,
    const runtime::CancellationToken& cancel) {
  // "create" belongs with "folder_id". Most parameters of the helper are string views, so two
  // swapped arguments would still compile.
  return create_upload(client, access_token, "create_upload_with_destination", "create", size, name,
                       hash, hash_algo, instance_id, "folder_id", folder_id, cancel);
}

Result<CreateUploadResponse> create_upload_update(const ApiClient& client,
                                                  std::string_view access_token, std::uint64_t size,
                                                  std::string_view name, std::string_view hash,
                                                  std::string_view hash_algo,
                                                  std::string_view instance_id,
                                                  std::string_view file_id,
                                                  const runtime::CancellationToken& cancel) {
  // "update" belongs with "file_id"; the rest of the form is built as for a new file.
  return create_upload(client, access_token, "create_upload_update", "update", size, name, hash,
                       hash_algo, instance_id, "file_id", file_id, cancel);
}

// `size` and `hash` are sent as given and not compared with `chunk`, so the caller must compute
// both from the same bytes it passes.
Status upload_chunk(const ApiClient& client, std::string_view access_token,
                    std::string_view upload_session_id, std::uint64_t size, std::string_view hash,
                    std::string_view hash_algo, std::int32_t order, std::string chunk,
                    const runtime::CancellationToken& cancel) {
  // Checked first, so an order of 0 or -1 returns before a path, a log record or a span is made.
  if (order < 1) return fail(fmt::format("Chunk order {} is not a chunk number", order));
  KESTRO_ASSIGN_OR_RETURN(const std::string path, session_path(upload_session_id, "chunk"));
  KESTRO_LOG_DEBUG(kUploadTarget, "upload_chunk", log::field("endpoint", path),
                   log::field("upload_session_id", upload_session_id), log::field("size", size),
                   log::field("hash", hash), log::field("hash_algo", hash_algo),
                   log::field("order", order));
  log::Span span(log::Level::Info, kUploadTarget, "upload_chunk",
                 {log::field("endpoint", path), log::field("upload_session_id", upload_session_id),
                  log::field("size", size), log::field("hash", hash),
                  log::field("hash_algo", hash_algo), log::field("order", order)});
  http::Request request = build_api_request(client, http::Method::Post, path);
  // Replaces the timeout for this request alone, which may carry a full chunk of 4194304 bytes (4
  // MiB); the other calls keep what their request builder sets.
  request.timeout = client.limits().upload_time_limit;
  request.headers.set("accept", "application/json");
  http::MultipartBody body;
  // Matches the five parts added below. It only saves reallocations, so the count is not a limit.
  body.parts.reserve(5);
  body.parts.push_back(http::MultipartPart::text("size", std::to_string(size)));
  body.parts.push_back(http::MultipartPart::text("hash", std::string(hash)));
  body.parts.push_back(http::MultipartPart::text("hash_algo", std::string(hash_algo)));
  body.parts.push_back(http::MultipartPart::text("order", std::to_string(order)));
  // The bytes are moved, not copied, so `chunk` must not be read after this. Only this part has a
  // file name and a content type of its own.
  body.parts.push_back(
      http::MultipartPart::data("chunk", std::move(chunk), "chunk", "application/octet-stream"));
  request.body = std::move(body);
  // The token is added to `request` in place, so the returned value is not needed.
  with_bearer_auth(request, access_token);
  return finish_command(send_api_command(client, request, cancel), kUploadTarget,
                        "Failed to upload chunk");
}

// The session id is the only thing that identifies the upload here. Whether the chunks were sent
// is not checked, so the caller must keep the order of calls.
Status upload_complete(const ApiClient& client, std::string_view access_token,
                       std::string_view upload_session_id,
                       const runtime::CancellationToken& cancel) {
  KESTRO_ASSIGN_OR_RETURN(const std::string path, session_path(upload_session_id, "complete"));
  log::Span span(
      log::Level::Info, kUploadTarget, "upload_complete",
      {log::field("endpoint", path), log::field("upload_session_id", upload_session_id)});
  http::Request request = build_api_request(client, http::Method::Post, path);
  request.headers.set("accept", "application/json");
  with_bearer_auth(request, access_token);
  return finish_command(send_api_command(client, request, cancel), kUploadTarget,
                        "Failed to complete upload");
}

Result<UploadStatusResponse> upload_status(const ApiClient& client, std::string_view access_token,
                                           std::string_view upload_session_id,
                                           const runtime::CancellationToken& cancel) {
  KESTRO_ASSIGN_OR_RETURN(const std::string path, session_path(upload_session_id, "details"));
  log::Span span(
      log::Level::Info, kUploadStatusTarget, "upload_status",
      {log::field("endpoint", path), log::field("upload_session_id", upload_session_id)});
  // A GET that changes nothing in the session. The answer wraps it in `session`, whose `chunks`
  // tells a caller which orders the service already holds.
  http::Request request = with_bearer_auth(get_json_request(client, path), access_token);
  return finish(send_api_request<UploadStatusResponse>(client, request, cancel),
                kUploadStatusTarget, "Failed to get upload status");
}

}  // namespace kestro::api
