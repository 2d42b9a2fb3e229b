// Sending API requests and reading every answer through the service's envelope.
//
// An answer is a JSON object whose boolean member "result" says whether the call succeeded
// (also accepted: an array holding one boolean). `send_api_request<T>` reads the payload `T`
// from the same object (or, for a 2xx answer without an envelope, from the whole value);
// `send_api_command` expects nothing beside "result". "result" false is an API failure
// whatever the HTTP status, "result" true a success whatever the status.
//
// Failures (general errors; the underlying error is the cause of every context message):
//   - transport failure: the HTTP client's error unchanged;
//   - a body that is not JSON (an empty body too):
//     "Failed to parse response as JSON (url={}, status={})";
//   - no envelope and a status outside 2xx (payload calls):
//     "API request failed with status {} (url={})";
//   - no envelope (commands): "Failed to parse JSON response (url={}, status={})";
//   - an error object that does not read: "Failed to parse error JSON response (url={},
//   status={})";
//   - a payload that does not read: the reader's error.
// Statuses are written as number and reason phrase ("404 Not Found"). Answers are parsed
// once, a repeated key counting with its last value, nested at most 128 levels.
//
// Logged answers never carry secrets: members named "password", "access_token" and
// "refresh_token" are redacted at any depth, and nothing of the content of a payload marked
// secret (`static constexpr bool kSecretPayload = true;` in `T`, the token answers) is logged.
// The URL in log events and error texts has the values of the query members "state" and
// "code" (the OAuth state nonce and code) replaced by "[redacted]".
//
// The routines block the calling thread until the whole answer is read or `cancel` is
// cancelled (the transfer is then aborted and a transport failure returned). Any thread; any
// number of calls at once; no lock is held while waiting.
#pragma once

#include <string>
#include <string_view>

#include "core/error/error.h"
#include "core/json/json.h"
#include "core/log/log.h"
#include "core/runtime/cancellation_token.h"
#include "kestro/api/api_client.h"
#include "kestro/api/http/request.h"
#include "kestro/api/outcome.h"

namespace kestro::api {

inline constexpr std::string_view kResponseTarget = "kestro_desktop_lib::kestro::api::response";

// The envelope flag read first from every answer.
struct ApiResponseResult {
  bool result = false;

  static constexpr auto json_description() {
    return json::record<ApiResponseResult>("ApiResponseResult",
                                           json::field("result", &ApiResponseResult::result));
  }
};

template <class T>
concept SecretPayload = requires {
  requires T::kSecretPayload;
};

namespace detail {

// An answer read as text and parsed.
struct ParsedAnswer {
  std::string url;          // the final URL
  int status = 0;           // the numeric status
  std::string status_text;  // "404 Not Found"
  std::string body;         // the body as text
  json::Value value;        // the body parsed
};

// Steps shared by both routines: send, read the body as text, parse it.
Result<ParsedAnswer> fetch_json(const ApiClient& client, const http::Request& request,
                                const runtime::CancellationToken& cancel);

// The parts of `send_api_request` that do not depend on the payload type.
void log_received(const ParsedAnswer& answer, bool secret);
void log_payload_error(std::string_view message, const ParsedAnswer& answer, const Error& error,
                       bool secret);
Error no_envelope_error(const ParsedAnswer& answer);
// Step 9 of a payload call: the error answer read into an API failure, or a failure.
std::variant<ApiFailure, Error> read_error_answer(const ParsedAnswer& answer, bool secret);

}  // namespace detail

template <class T>
ApiOutcome<T> send_api_request(const ApiClient& client, const http::Request& request,
                               const runtime::CancellationToken& cancel = {}) {
  constexpr bool kSecret = SecretPayload<T>;
  Result<detail::ParsedAnswer> answer = detail::fetch_json(client, request, cancel);
  if (!answer) return std::move(answer).error();
  detail::log_received(*answer, kSecret);

  Result<ApiResponseResult> envelope = json::read<ApiResponseResult>(answer->value);
  if (!envelope) {
    if (answer->status < 200 || answer->status > 299) return detail::no_envelope_error(*answer);
    Result<T> payload = json::read<T>(answer->value);
    if (payload) return std::move(*payload);
    detail::log_payload_error("Failed to deserialize API response (non-envelope)", *answer,
                              payload.error(), kSecret);
    return std::move(payload).error();
  }
  if (envelope->result) {
    Result<T> payload = json::read<T>(answer->value);
    if (payload) return std::move(*payload);
    detail::log_payload_error("Failed to deserialize successful API response", *answer,
                              payload.error(), kSecret);
    return std::move(payload).error();
  }
  auto failure = detail::read_error_answer(*answer, kSecret);
  if (auto* api = std::get_if<ApiFailure>(&failure)) return std::move(*api);
  return std::get<Error>(std::move(failure));
}

ApiOutcome<Nothing> send_api_command(const ApiClient& client, const http::Request& request,
                                     const runtime::CancellationToken& cancel = {});

// The logged form of an answer: `raw` when `value` holds no secret member, else the compact
// text of `value` with every secret member's value replaced by "[redacted]".
std::string loggable_body(const json::Value& value, std::string_view raw);

// The logged form of a URL: every query member named "state" or "code" keeps its name, its
// value becomes "[redacted]"; everything else stays as it is.
std::string loggable_url(std::string_view url);

}  // namespace kestro::api
