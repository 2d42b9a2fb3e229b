// One schema migration: an identifier, the SQL that applies it and the SQL that reverts it.
//
// Plain constant data (the scripts are compiled in), usable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace kestro::db {

struct Migration {
  // Stored and shown as written, e.g. "2026-01-27-223746-0000_create_orgs".
  std::string_view id;
  // One or more statements separated by semicolons, run as one batch.
  std::string_view up;
  std::string_view down;
  // Run the up script and the recording of its version in one transaction.
  bool run_in_transaction = true;
};

// The version of a migration: the identifier's part before the first underscore with every
// hyphen removed ("2026-01-27-223746-0000_create_orgs" gives "202601272237460000"). Versions
// order migrations by plain text comparison. Empty when the identifier has no digits before
// its first underscore.
std::string migration_version(std::string_view id);

}  // namespace kestro::db
