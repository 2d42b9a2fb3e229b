// Generic passwords addressed by service and account (the platform's keychain).
//
// `Keychain` is the interface the stored sign-in uses; the application backs it with the
// Secret Service, tests with the in-memory backend (memory_keychain.h).
// A failure carries a `KeychainFailure` cause telling an item that cannot be addressed from
// one whose password cannot be read, set or deleted. A missing item is not a failure: `get`
// answers none and `remove` succeeds. Backends may be used from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error/error.h"

namespace kestro::keychain {

enum class KeychainFailure {
  Address,  // the item cannot be addressed (no keyring service, bad name)
  Access,   // the item's password cannot be read, set or deleted
};

class Keychain {
 public:
  virtual ~Keychain() = default;

  virtual Result<std::optional<std::string>> get_password(std::string_view service,
                                                          std::string_view account) = 0;
  virtual Status set_password(std::string_view service, std::string_view account,
                              std::string_view password) = 0;
  virtual Status delete_password(std::string_view service, std::string_view account) = 0;
};

// An error of the given kind (the message never holds a password).
Error keychain_error(KeychainFailure kind, std::string message);

}  // namespace kestro::keychain
