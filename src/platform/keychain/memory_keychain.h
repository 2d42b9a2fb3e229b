// A keychain held in memory, for tests and for runs without a keyring.
//
// Failures can be injected per operation: each armed failure makes the next calls of that
// operation fail with the given kind until it is disarmed. Any thread (one mutex).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/keychain/keychain.h"

namespace kestro::keychain {

class MemoryKeychain final : public Keychain {
 public:
  Result<std::optional<std::string>> get_password(std::string_view service,
                                                  std::string_view account) override;
  Status set_password(std::string_view service, std::string_view account,
                      std::string_view password) override;
  Status delete_password(std::string_view service, std::string_view account) override;

  // Failure injection; none disarms.
  void fail_get(std::optional<KeychainFailure> kind);
  void fail_set(std::optional<KeychainFailure> kind);
  void fail_delete(std::optional<KeychainFailure> kind);

  // The stored items, (service, account) -> password, for assertions.
  std::map<std::pair<std::string, std::string>, std::string> items() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  std::optional<KeychainFailure> fail_get_;
  std::optional<KeychainFailure> fail_set_;
  std::optional<KeychainFailure> fail_delete_;
};

}  // namespace kestro::keychain
