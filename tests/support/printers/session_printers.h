// Failure messages name token refresh outcomes ("RefreshOutcome::Rejected") instead of dumping
// their bytes; include this header in a test that compares them.
#pragma once

#include <ostream>

#include "session/token_refresh.h"

namespace kestro::session {

inline void PrintTo(RefreshOutcome outcome, std::ostream* os) {
  switch (outcome) {
    case RefreshOutcome::Refreshed:
      *os << "RefreshOutcome::Refreshed";
      return;
    case RefreshOutcome::AlreadyRefreshed:
      *os << "RefreshOutcome::AlreadyRefreshed";
      return;
    case RefreshOutcome::Rejected:
      *os << "RefreshOutcome::Rejected";
      return;
    case RefreshOutcome::NetworkError:
      *os << "RefreshOutcome::NetworkError";
      return;
  }
  *os << "RefreshOutcome(" << static_cast<int>(outcome) << ")";
}

}  // namespace kestro::session
