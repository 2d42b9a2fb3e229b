// The keychain backed by the Secret Service (libsecret), for the application.
//
// Items are generic passwords with the attributes "service" and "account" in the default
// collection. Every call runs libsecret's asynchronous API on a private main context of the
// calling thread with a GCancellable and a time limit: a keyring that waits for an unlock
// prompt nobody can answer makes the call fail after `timeout` instead of hanging. No session
// bus or no secret service is `KeychainFailure::Address`; anything else, time-outs included,
// `KeychainFailure::Access`. Error texts carry libsecret's message, never a password.
//
// Any thread; calls block the calling thread for at most about `timeout` plus one second.
#pragma once

#include <chrono>

#include "platform/keychain/keychain.h"

namespace kestro::keychain {

class SecretServiceKeychain final : public Keychain {
 public:
  explicit SecretServiceKeychain(std::chrono::milliseconds timeout = std::chrono::seconds(10))
      : timeout_(timeout) {}

  Result<std::optional<std::string>> get_password(std::string_view service,
                                                  std::string_view account) override;
  Status set_password(std::string_view service, std::string_view account,
                      std::string_view password) override;
  Status delete_password(std::string_view service, std::string_view account) override;

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace kestro::keychain
