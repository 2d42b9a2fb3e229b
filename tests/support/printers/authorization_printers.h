// Failure messages show a sign-in field by field instead of dumping its bytes; include this
// header in a test that compares sign-ins.
#pragma once

#include <ostream>

#include "authorization/stored_auth.h"

namespace kestro::authorization {

// Tests sign in with made-up tokens, so they are shown in full.
inline void PrintTo(const StoredAuth& auth, std::ostream* os) {
  *os << "StoredAuth{user_id=\"" << auth.user_id << "\", user_email=\"" << auth.user_email
      << "\", auth_token=\"" << auth.auth_token << "\", refresh_token=\"" << auth.refresh_token
      << "\", expires_at=" << auth.expires_at.time_since_epoch().count() << "}";
}

}  // namespace kestro::authorization
