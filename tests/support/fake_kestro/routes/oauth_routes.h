// OAuth routes of the fake service: "v1.0/oauth/authorize", "v1.0/oauth/token" (authorization
// code with PKCE S256, refresh) and "v1.0/oauth/revoke", over the account's tokens.
//
// An authorization request waits for the user's approval, which a test gives with
// `approve_auth_request` (what the browser sign-in does at the real service); it returns the
// code the callback would carry. Issued tokens are "access-N" and "refresh-N"; a refresh
// consumes its refresh token. Answers are envelopes; a refused grant is code 1609 (HTTP 400),
// a malformed request 1605 (HTTP 400).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/fake_kestro/fake_kestro.h"

namespace kestro::testing {

void install_oauth_routes(FakeKestro& fake);

// Approves a pending authorization request; its code, or nothing for an unknown request.
std::optional<std::string> approve_auth_request(FakeAccount& account,
                                                std::string_view auth_request_id);

// The S256 challenge of a PKCE verifier: base64url of its SHA-256, without padding.
std::string pkce_s256_challenge(std::string_view verifier);

}  // namespace kestro::testing
