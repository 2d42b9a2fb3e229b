/*
 * Builds the JSON envelopes for the routes and decides whether a request's bearer token is
 * accepted. The two rejection helpers go through envelope_error, so a change to the error form
 * reaches them as well.
 */
#include "support/fake_kestro/routes/envelope.h"

#include <algorithm>

#include "core/json/writer.h"

namespace kestro::testing {

FakeResponse envelope_ok(json::Value payload, int status) {
  json::Value body = json::Value::object();
  body.add("result", true);
  if (payload.is_object()) {
    // `payload` is this function's own value, so its members can be moved out. A payload that is
    // not an object adds nothing.
    for (json::Member& m : payload.as_object()) body.add(std::move(m.key), std::move(m.value));
  }
  return FakeResponse::json(json::write_value(body), status);
}

FakeResponse envelope_error(std::int64_t code, std::string_view text, int status) {
  json::Value error = json::Value::object();
  error.add("code", code);
  error.add("text", std::string(text));
  json::Value body = json::Value::object();
  body.add("result", false);
  body.add("error", std::move(error));
  return FakeResponse::json(json::write_value(body), status);
}

std::optional<std::string> accepted_bearer(const RecordedRequest& request,
                                           const AccountData& data) {
  const std::optional<std::string> header = request.header("authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  // Searching from position 0 matches at the start alone; the prefix is case-sensitive.
  if (!header || header->rfind(kPrefix, 0) != 0) return std::nullopt;
  std::string token = header->substr(kPrefix.size());
  // Without this check an empty token would match an account whose access_token is empty.
  if (token.empty()) return std::nullopt;
  const auto has = [&](const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), token) != list.end();
  };
  // Checked first, so a revoked token is refused even while it is still the account's
  // access_token.
  if (has(data.revoked_tokens)) return std::nullopt;
  if (token == data.access_token || has(data.issued_access_tokens)) return token;
  return std::nullopt;
}

FakeResponse token_rejected() {
  return envelope_error(kFakeCodeTokenRejected, "The access token is not valid", 401);
}

FakeResponse bad_request(std::string_view text) {
  return envelope_error(kFakeCodeInvalidRequest, text, 400);
}

}  // namespace kestro::testing
