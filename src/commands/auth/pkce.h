// The secrets of one browser sign-in (RFC 7636, method S256): a code verifier of 32 random
// bytes, its challenge (the SHA-256 digest of the verifier's characters) and a state nonce of
// 16 random bytes, each in base64url without padding (43, 43 and 22 characters).
//
// The bytes come from OpenSSL's CSPRNG. Pure functions; any thread. `make_pkce` fails only
// when the generator cannot give bytes.
#pragma once

#include <string>
#include <string_view>

#include "core/error/error.h"

namespace kestro::commands {

struct PkceSecrets {
  std::string code_verifier;
  std::string code_challenge;
  std::string state;
};

Result<PkceSecrets> make_pkce();

// base64url (RFC 4648 section 5) without "=" padding.
std::string base64url_encode(std::string_view bytes);

// The S256 challenge of `verifier`.
std::string pkce_challenge(std::string_view verifier);

}  // namespace kestro::commands
