/*
 * Derives a migration's sortable version text from its identifier; without an underscore the whole
 * identifier is used.
 */
#include "db/migrations/migration.h"

namespace kestro::db {

std::string migration_version(std::string_view id) {
  const std::string_view head = id.substr(0, id.find('_'));
  std::string version;
  version.reserve(head.size());
  for (char c : head) {
    if (c != '-') version += c;
  }
  return version;
}

}  // namespace kestro::db
