// Failure messages name keychain failures ("KeychainFailure::Access")
// instead of dumping their bytes; include this header in a test that compares them.
#pragma once

#include <ostream>

#include "platform/keychain/keychain.h"

namespace kestro::keychain {

inline void PrintTo(KeychainFailure failure, std::ostream* os) {
  switch (failure) {
    case KeychainFailure::Address:
      *os << "KeychainFailure::Address";
      return;
    case KeychainFailure::Access:
      *os << "KeychainFailure::Access";
      return;
  }
  *os << "KeychainFailure(" << static_cast<int>(failure) << ")";
}

}  // namespace kestro::keychain
