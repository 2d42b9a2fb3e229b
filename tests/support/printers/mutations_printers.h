// Failure messages name the pending-set rule's answers ("ListedNodeAction::KeepLocal")
// instead of dumping their bytes; include this header in a test that compares them.
#pragma once

#include <ostream>

#include "jobs/mutations/pending_set.h"

namespace kestro::mutations {

inline void PrintTo(ListingComparison comparison, std::ostream* os) {
  switch (comparison) {
    case ListingComparison::Confirmed:
      *os << "ListingComparison::Confirmed";
      return;
    case ListingComparison::Conflicted:
      *os << "ListingComparison::Conflicted";
      return;
    case ListingComparison::Unchanged:
      *os << "ListingComparison::Unchanged";
      return;
  }
  *os << "ListingComparison(" << static_cast<int>(comparison) << ")";
}

inline void PrintTo(ListedNodeAction action, std::ostream* os) {
  switch (action) {
    case ListedNodeAction::NotPending:
      *os << "ListedNodeAction::NotPending";
      return;
    case ListedNodeAction::KeepRemoved:
      *os << "ListedNodeAction::KeepRemoved";
      return;
    case ListedNodeAction::TakeService:
      *os << "ListedNodeAction::TakeService";
      return;
    case ListedNodeAction::KeepLocal:
      *os << "ListedNodeAction::KeepLocal";
      return;
  }
  *os << "ListedNodeAction(" << static_cast<int>(action) << ")";
}

}  // namespace kestro::mutations
