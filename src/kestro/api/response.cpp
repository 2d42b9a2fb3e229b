/*
 * Turns one HTTP exchange into a parsed answer, and that answer into a success, an API failure or
 * a general error. fetch_json comes first and fills a ParsedAnswer; the log and error helpers then
 * work from that record alone, so the body is parsed once however often it is read as a different
 * type. Payload calls reach these helpers through the template in the header, while commands run
 * the whole sequence here. No state is kept between calls.
 */
#include "kestro/api/response.h"

#include <fmt/format.h>

#include <array>

#include "core/log/redaction.h"
#include "kestro/api/body_text.h"

namespace kestro::api {
namespace {

// What a log line shows of an answer: its start, secrets redacted, never the whole of a long one.
std::string excerpt(const detail::ParsedAnswer& answer) {
  // Redaction runs before the cut because it works on the parsed value; a shortened text could no
  // longer be parsed.
  return std::string(first_chars(loggable_body(answer.value, answer.body), kLoggedBodyChars));
}

// With status 404 the text "Failed to parse JSON response" becomes "Failed to parse JSON response
// (url=..., status=404 Not Found)".
std::string answer_context(std::string_view text, const detail::ParsedAnswer& answer) {
  return fmt::format("{} (url={}, status={})", text, answer.url, answer.status_text);
}

// The error answer read, or the failure of reading it (logged).
Result<ApiErrorResponse> read_error_body(const detail::ParsedAnswer& answer, bool secret) {
  Result<ApiErrorResponse> parsed = json::read<ApiErrorResponse>(answer.value);
  if (parsed) return parsed;
  // For a secret payload even the size is left out, so only the reader's error, the URL and the
  // status are logged.
  if (secret) {
    KESTRO_LOG_ERROR(kResponseTarget, "Failed to parse error JSON response",
                     log::field("error", parsed.error()), log::field("url", answer.url),
                     log::field("status", answer.status_text));
  } else {
    KESTRO_LOG_ERROR(
        kResponseTarget, "Failed to parse error JSON response", log::field("error", parsed.error()),
        log::field("url", answer.url), log::field("status", answer.status_text),
        log::field("response", excerpt(answer)), log::field("size", answer.body.size()));
  }
  // The error is moved out only here, after the log events have used it; they therefore show the
  // reader's error without this context.
  return fail(std::move(parsed).error().context(
      answer_context("Failed to parse error JSON response", answer)));
}

}  // namespace

// The log's own rules for secrets (core/log/redaction.h).
std::string loggable_url(std::string_view url) { return log::redact_url_query(url); }

std::string loggable_body(const json::Value& value, std::string_view raw) {
  // Redaction edits in place and the caller's value is const, hence the copy. The returned flag
  // picks the form: { "id": 1 } is logged with its spaces as received, while { "password": "x" }
  // comes out rewritten as {"password":"[redacted]"}.
  json::Value copy = value;
  if (!log::redact_secret_members(copy)) return std::string(raw);
  return json::write_value(copy);
}

namespace detail {

// The status is recorded but not judged here: a 500 with a JSON body is returned as an answer for
// the caller to sort out, whereas a 502 with an HTML page ends as a parse failure.
Result<ParsedAnswer> fetch_json(const ApiClient& client, const http::Request& request,
                                const runtime::CancellationToken& cancel) {
  // A transport failure goes back as the HTTP client gave it.
  KESTRO_ASSIGN_OR_RETURN(http::Response response, client.http().send(request, cancel));
  ParsedAnswer answer;
  // Only logs and error texts show the URL, so it is kept in its redacted form.
  answer.url = loggable_url(response.url);
  // URL and status are filled in before parsing because the parse error below quotes them.
  answer.status = response.status;
  answer.status_text = response.status_text();
  // The whole body has been read by the client already, so turning it into text cannot fail:
  // undecodable bytes are replaced.
  const std::optional<std::string> content_type = response.headers.get("content-type");
  // The body is moved out of the response, so response.body must not be read after this line.
  answer.body = decode_owned_body_text(std::move(response.body), content_type);
  // A lone surrogate escape reads as U+FFFD, as undecodable bytes do: one hostile name must
  // not make a whole answer (a listing page and every sibling in it) unreadable.
  Result<json::Value> value = json::parse(
      answer.body,
      json::ParseOptions{json::DuplicateKeys::LastWins, 128, json::LoneSurrogates::Replace});
  if (!value) {
    return fail(std::move(value).error().context(
        answer_context("Failed to parse response as JSON", answer)));
  }
  answer.value = std::move(*value);
  return answer;
}

void log_received(const ParsedAnswer& answer, bool secret) {
  if (secret) {
    KESTRO_LOG_DEBUG(kResponseTarget, "Received API response", log::field("url", answer.url),
                     log::field("status", answer.status_text));
    return;
  }
  KESTRO_LOG_DEBUG(kResponseTarget, "Received API response", log::field("url", answer.url),
                   log::field("status", answer.status_text), log::field("size", answer.body.size()),
                   log::field("response", excerpt(answer)));
}

void log_payload_error(std::string_view message, const ParsedAnswer& answer, const Error& error,
                       bool secret) {
  if (secret) {
    KESTRO_LOG(log::Level::Error, kResponseTarget, message, log::field("error", error),
               log::field("url", answer.url), log::field("status", answer.status_text));
    return;
  }
  KESTRO_LOG(log::Level::Error, kResponseTarget, message, log::field("error", error),
             log::field("url", answer.url), log::field("status", answer.status_text),
             log::field("input", excerpt(answer)), log::field("size", answer.body.size()));
}

// Builds the error without logging it; it has no underlying cause, since the missing envelope is
// judged by the status alone.
Error no_envelope_error(const ParsedAnswer& answer) {
  return Error(
      fmt::format("API request failed with status {} (url={})", answer.status_text, answer.url));
}

std::variant<ApiFailure, Error> read_error_answer(const ParsedAnswer& answer, bool secret) {
  Result<ApiErrorResponse> parsed = read_error_body(answer, secret);
  // An unreadable error object becomes a general Error, so the caller gets no ApiFailure and no
  // error code to act on.
  if (!parsed) return std::move(parsed).error();
  // The check only adds a log event; the caller receives the same ApiFailure either way and must
  // test the code itself.
  if (is_auth_failure_code(parsed->error.code)) {
    KESTRO_LOG_WARN(kResponseTarget, "Authentication failure detected in API response",
                    log::field("url", answer.url), log::field("status", answer.status_text),
                    log::field("error_code", parsed->error.code));
  }
  return ApiFailure{std::move(parsed->error), static_cast<std::uint16_t>(answer.status)};
}

}  // namespace detail

// Stricter than a payload call: there is no fallback for an answer without an envelope, so a 200
// with the body {} is an error here, and an empty body already fails in fetch_json.
ApiOutcome<Nothing> send_api_command(const ApiClient& client, const http::Request& request,
                                     const runtime::CancellationToken& cancel) {
  Result<detail::ParsedAnswer> answer = detail::fetch_json(client, request, cancel);
  if (!answer) return std::move(answer).error();
  KESTRO_LOG_TRACE(kResponseTarget, "Received empty API response", log::field("url", answer->url),
                   log::field("status", answer->status_text),
                   log::field("size", answer->body.size()),
                   log::field("response", excerpt(*answer)));

  Result<ApiResponseResult> envelope = json::read<ApiResponseResult>(answer->value);
  if (!envelope) {
    KESTRO_LOG_ERROR(
        kResponseTarget, "Failed to parse response as JSON", log::field("error", envelope.error()),
        log::field("url", answer->url), log::field("status", answer->status_text),
        log::field("response", excerpt(*answer)), log::field("size", answer->body.size()));
    return std::move(envelope).error().context(
        answer_context("Failed to parse JSON response", *answer));
  }
  if (envelope->result) {
    KESTRO_LOG_DEBUG(kResponseTarget, "API call successful", log::field("url", answer->url));
    return Nothing{};
  }
  // Reads the same parsed value a second time, now for its error object, which the envelope type
  // ignores.
  Result<ApiErrorResponse> parsed = read_error_body(*answer, false);
  if (!parsed) return std::move(parsed).error();
  KESTRO_LOG_WARN(kResponseTarget, "API call returned error", log::field("url", answer->url),
                  log::field("status", answer->status_text),
                  log::field("error_code", parsed->error.code),
                  log::field("error_text", parsed->error.text),
                  log::field("api_response", json::write(*parsed)));
  if (is_auth_failure_code(parsed->error.code)) {
    KESTRO_LOG_WARN(kResponseTarget, "Authentication failure detected in API response",
                    log::field("url", answer->url), log::field("status", answer->status_text));
  }
  // The error is moved last because the events above still read its code and text.
  return ApiFailure{std::move(parsed->error), static_cast<std::uint16_t>(answer->status)};
}

}  // namespace kestro::api
