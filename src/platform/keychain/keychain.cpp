/*
 * Joins a message and its failure kind, stored as the error's cause.
 */
#include "platform/keychain/keychain.h"

#include <utility>

namespace kestro::keychain {

Error keychain_error(KeychainFailure kind, std::string message) {
  return Error::with_cause(std::move(message), kind);
}

}  // namespace kestro::keychain
