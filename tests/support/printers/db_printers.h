// Failure messages name the job tables' status categories ("MutationStatusCategory::Pushed")
// instead of dumping their bytes; include this header in a test that compares them.
#pragma once

#include <ostream>

#include "db/statements/mutation_jobs.h"
#include "db/statements/upload_jobs.h"

namespace kestro::db {

// The overload is chosen by the argument's type. The two categories here share four names and
// differ in the last, `Pushed` for mutations and `Completed` for uploads, so the type's name has
// to be part of the text.
inline void PrintTo(MutationStatusCategory category, std::ostream* os) {
  switch (category) {
    case MutationStatusCategory::Active:
      *os << "MutationStatusCategory::Active";
      return;
    case MutationStatusCategory::Retrying:
      *os << "MutationStatusCategory::Retrying";
      return;
    case MutationStatusCategory::Paused:
      *os << "MutationStatusCategory::Paused";
      return;
    case MutationStatusCategory::Failed:
      *os << "MutationStatusCategory::Failed";
      return;
    case MutationStatusCategory::Pushed:
      *os << "MutationStatusCategory::Pushed";
      return;
  }
  *os << "MutationStatusCategory(" << static_cast<int>(category) << ")";
}

// Kept apart from the mutation overload because the enums are separate types: a category added to
// one needs a case in that one's switch. Until then it still prints, as its number, for example
// "UploadStatusCategory(5)" for a stored 5 that matches no case.
inline void PrintTo(UploadStatusCategory category, std::ostream* os) {
  switch (category) {
    case UploadStatusCategory::Active:
      *os << "UploadStatusCategory::Active";
      return;
    case UploadStatusCategory::Retrying:
      *os << "UploadStatusCategory::Retrying";
      return;
    case UploadStatusCategory::Paused:
      *os << "UploadStatusCategory::Paused";
      return;
    case UploadStatusCategory::Failed:
      *os << "UploadStatusCategory::Failed";
      return;
    case UploadStatusCategory::Completed:
      *os << "UploadStatusCategory::Completed";
      return;
  }
  *os << "UploadStatusCategory(" << static_cast<int>(category) << ")";
}

}  // namespace kestro::db
