// A browser sign-in that has not come back yet: the PKCE code verifier sent later with the
// code exchange and the state nonce the callback must carry. Plain value; any thread. Both
// fields are secrets: never log them.
#pragma once

#include <string>

namespace kestro::state {

struct PendingOAuthLogin {
  std::string code_verifier;
  std::string state;

  friend bool operator==(const PendingOAuthLogin&, const PendingOAuthLogin&) = default;
};

}  // namespace kestro::state
