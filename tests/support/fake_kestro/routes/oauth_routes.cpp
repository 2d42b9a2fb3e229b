/*
 * Plays the sign-in side of the fake service: `authorize` stores a pending request,
 * `approve_auth_request` gives it a code, and the token route trades that code and its PKCE
 * verifier for a token pair, which a later refresh replaces. The steps depend on that order, since
 * a request without approval has no code to exchange. Requests, tokens and the serial behind their
 * names live in the account data, so changes are made inside `account.update`.
 */
#include "support/fake_kestro/routes/oauth_routes.h"

#include <openssl/sha.h>

#include <algorithm>

#include "core/json/value.h"
#include "support/fake_kestro/routes/envelope.h"

namespace kestro::testing {
namespace {

constexpr std::string_view kClientId = "kestro-desktop";

// The first pair with the name wins. Comparing the result with a text also refuses an absent
// member, since an empty optional equals no text.
std::optional<std::string> value_of(const Pairs& pairs, std::string_view name) {
  for (const auto& [key, value] : pairs) {
    if (key == name) return value;
  }
  return std::nullopt;
}

FakeResponse invalid_request(std::string_view text) {
  return envelope_error(kFakeCodeInvalidRequest, text, 400);
}

FakeResponse invalid_grant(std::string_view text) {
  return envelope_error(kFakeCodeInvalidGrant, text, 400);
}

// Issues a new token pair and answers it.
FakeResponse issue_tokens(AccountData& data) {
  // One serial feeds both names and moves on for each pair: at 7 this issues "access-7" and
  // "refresh-7" and leaves 8. Request ids and codes draw on the same counter, so token numbers can
  // have gaps.
  const std::string serial = std::to_string(data.next_serial++);
  std::string access = "access-" + serial;
  std::string refresh = "refresh-" + serial;
  data.issued_access_tokens.push_back(access);
  data.refresh_tokens.push_back(refresh);
  json::Value payload = json::Value::object();
  payload.add("access_token", access);
  payload.add("token_type", "Bearer");
  payload.add("expires_in", data.token_lifetime_seconds);
  payload.add("refresh_token", refresh);
  payload.add("scope", "user");
  return envelope_ok(payload);
}

FakeResponse authorize(FakeAccount& account, const RecordedRequest& request) {
  const Pairs& q = request.query;
  if (value_of(q, "client_id") != kClientId) return invalid_request("Unknown client");
  if (value_of(q, "code_challenge_method") != "S256") return invalid_request("S256 required");
  const auto challenge = value_of(q, "code_challenge");
  const auto state = value_of(q, "state");
  const auto redirect = value_of(q, "redirect_uri");
  if (!challenge || challenge->empty() || !state || !redirect) {
    return invalid_request("Missing authorization members");
  }
  return account.update([&](AccountData& data) {
    FakeAuthRequest pending;
    pending.id = "auth-request-" + std::to_string(data.next_serial++);
    pending.code_challenge = *challenge;
    pending.state = *state;
    pending.redirect_uri = *redirect;
    data.auth_requests.push_back(pending);
    json::Value payload = json::Value::object();
    payload.add("auth_request_id", pending.id);
    payload.add("client_name", "Kestro Desktop");
    payload.add("scope", value_of(q, "scope").value_or(""));
    return envelope_ok(payload);
  });
}

FakeResponse exchange_code(AccountData& data, const Pairs& form) {
  const auto code = value_of(form, "code");
  const auto verifier = value_of(form, "code_verifier");
  // Must come before the search: an unapproved request has an empty `code`, which would compare
  // equal to a missing one.
  if (!code || !verifier) return invalid_request("Missing code or verifier");
  auto it = std::find_if(data.auth_requests.begin(), data.auth_requests.end(),
                         [&](const FakeAuthRequest& r) { return r.code == code; });
  if (it == data.auth_requests.end() || it->code_used) {
    return invalid_grant("Unknown or used code");
  }
  if (value_of(form, "redirect_uri") != it->redirect_uri) {
    return invalid_grant("Redirect URI mismatch");
  }
  if (pkce_s256_challenge(*verifier) != it->code_challenge) {
    return invalid_grant("Code verifier mismatch");
  }
  // Set only once the checks above have passed, so a wrong verifier or redirect URI leaves the
  // code usable for another try.
  it->code_used = true;
  return issue_tokens(data);
}

FakeResponse refresh(AccountData& data, const Pairs& form) {
  const auto token = value_of(form, "refresh_token");
  auto it = token ? std::find(data.refresh_tokens.begin(), data.refresh_tokens.end(), *token)
                  : data.refresh_tokens.end();
  if (it == data.refresh_tokens.end()) return invalid_grant("Unknown refresh token");
  // Erased before the new pair is added: `issue_tokens` appends to this same vector, which may
  // invalidate `it`. The old token is then unknown, so a second refresh with it is refused.
  data.refresh_tokens.erase(it);
  return issue_tokens(data);
}

FakeResponse token(FakeAccount& account, const RecordedRequest& request) {
  const Pairs& form = request.form;
  if (value_of(form, "client_id") != kClientId) return invalid_request("Unknown client");
  const auto grant = value_of(form, "grant_type");
  return account.update([&](AccountData& data) {
    if (grant == "authorization_code") return exchange_code(data, form);
    if (grant == "refresh_token") return refresh(data, form);
    return invalid_request("Unsupported grant type");
  });
}

FakeResponse revoke(FakeAccount& account, const RecordedRequest& request) {
  const auto token = value_of(request.form, "token");
  account.update([&](AccountData& data) {
    if (token) data.revoked_tokens.push_back(*token);
  });
  return envelope_ok();
}

}  // namespace

void install_oauth_routes(FakeKestro& fake) {
  FakeAccount* account = &fake.account();
  fake.on("GET", "/v1.0/oauth/authorize",
          [account](const RecordedRequest& request) { return authorize(*account, request); });
  fake.on("POST", "/v1.0/oauth/token",
          [account](const RecordedRequest& request) { return token(*account, request); });
  fake.on("POST", "/v1.0/oauth/revoke",
          [account](const RecordedRequest& request) { return revoke(*account, request); });
}

std::optional<std::string> approve_auth_request(FakeAccount& account,
                                                std::string_view auth_request_id) {
  return account.update([&](AccountData& data) -> std::optional<std::string> {
    for (FakeAuthRequest& pending : data.auth_requests) {
      if (pending.id != auth_request_id) continue;
      // Approving a request twice returns the first code instead of replacing it, so a code
      // already handed out still belongs to the request.
      if (!pending.code) pending.code = "code-" + std::to_string(data.next_serial++);
      return pending.code;
    }
    return std::nullopt;
  });
}

std::string pkce_s256_challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned int buffer = 0;
  int bits = 0;
  // Base64url by hand: bytes are shifted in and each full group of 6 bits is taken from the top.
  // The 32 digest bytes are 256 bits, which give 42 groups and leave 4 bits. Bits already written
  // stay in `buffer` until they fall off its top, and the mask drops them.
  for (unsigned char byte : digest) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(buffer >> bits) & 0x3F];
    }
  }
  // The 4 left-over bits are filled up with two zero bits to make the 43rd and last character; no
  // "=" follows.
  if (bits > 0) out += kAlphabet[(buffer << (6 - bits)) & 0x3F];
  return out;
}

}  // namespace kestro::testing
